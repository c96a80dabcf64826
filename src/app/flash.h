// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// --flash-bridge: the bridge firmware this kvbench ships, written to an
// Arduino through its bootloader by Debian's avrdude.
#include <string>

namespace kv {

// How avrdude reaches one kind of board's bootloader, and what it writes.
struct bridge_board_kind {
    const char* name;       // as --bridge-board takes it
    const char* title;      // for messages
    const char* bootloader; // what answering as it tells
    const char* programmer; // avrdude -c
    const char* part;       // avrdude -p
    int baud;               // avrdude -b
    const char* hex;        // the firmware file
};

// The kind --bridge-board names; nullptr for none.
const bridge_board_kind* find_bridge_board(const std::string& name);

// `--flash-bridge DEVICE [--bridge-board BOARD]`: 0 once avrdude wrote and
// verified the firmware; 1 with a one-line error naming the fix.
int flash_bridge(const std::string& device, const std::string& board);

} // namespace kv
