// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The wiring sheet: which data lines and register bits carry each sound input,
// from the channel table and the catalog.
#include <string>

namespace kv {

// The sheet of board `board`, or of every board when `board` is -1; lines of
// at most 80 columns, each ending in a line feed.
std::string wiring_sheet(int board);

// A hold in milliseconds: `hold` delay units of the timer (time/units.h).
double hold_ms(unsigned hold);

} // namespace kv
