// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The console on the controlling terminal through ncurses.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/keys.h"

namespace kv {

// Opens /dev/tty for the console. On failure returns nullptr with a one-line
// `error` (no terminal, or one without cursor addressing).
std::unique_ptr<console_device> open_terminal(std::string& error);

// The key strings the console takes from the description of terminal type
// `term` (see key_caps); nullopt for a type the terminfo database lacks.
// Kept on purpose for the tests, which check the keys of each terminal type.
std::optional<std::vector<key_string>> terminal_keys(const char* term);

} // namespace kv
