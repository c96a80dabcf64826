#pragma once
// The console on the controlling terminal through ncurses.
#include <memory>
#include <string>

#include "platform/console.h"

namespace kv {

// Opens /dev/tty for the console. On failure returns nullptr with a one-line
// `error` (no terminal, or one without cursor addressing).
std::unique_ptr<console_device> open_terminal(std::string& error);

} // namespace kv
