#pragma once
// The console on the controlling terminal through ncurses.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "console/console.h"

namespace kv {

// A key as the PC keyboard reports it: its character code, or code 0 and the
// scan code that follows it for a key without a character.
struct pc_key {
    std::uint8_t code = 0;
    std::uint8_t scan = 0;
    bool operator==(const pc_key&) const = default;
};

// The PC key for an ncurses key (a wgetch result); nullopt for keys the
// console ignores.
std::optional<pc_key> pc_key_of(int curses_key);

// Opens /dev/tty for the console. On failure returns nullptr with a one-line
// `error` (no terminal, or one without cursor addressing).
std::unique_ptr<console_device> open_terminal(std::string& error);

} // namespace kv
