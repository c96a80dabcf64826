// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The page's address as a QR code drawn with block characters, so a phone's
// camera can open it from the terminal.
#include <string>

namespace kv {

// Light modules as blocks and dark ones as blanks, two rows of modules a
// line (upper and lower half blocks), with the four-module quiet zone; for a
// terminal with light text on a dark ground, as most are. Empty when the
// text does not fit a QR code.
std::string qr_text(const std::string& text);

} // namespace kv
