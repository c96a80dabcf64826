// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Terminal input bytes to keys as the PC keyboard reported them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// A key as the PC keyboard reports it: its character code, or code 0 and the
// scan code that follows it for a key without a character.
struct pc_key {
    std::uint8_t code = 0;
    std::uint8_t scan = 0;
    bool operator==(const pc_key&) const = default;
};

// What an escape sequence nobody knows, and Alt with a key, give: code 0 and
// a scan code that no prompt, menu or value entry takes.
inline constexpr pc_key UNUSED_KEY{0, 0};

// One key string of a terminal description and the PC key it stands for.
struct key_string {
    std::string bytes; // starts with ESC
    pc_key key;
};

// A terminal description's key capability (terminfo name) and its PC key.
struct key_cap {
    const char* name;
    pc_key key;
};
// The capabilities a key_reader's table is made of: the cursor and editing
// keys (plain and shifted), keypad Enter, Shift+Tab and F1-F12.
std::span<const key_cap> key_caps();

// Decodes a byte stream. Sequences of the terminal description come first;
// the standard forms (xterm, VT220, the Linux console, in both keypad and
// cursor modes, with modifiers) next; any other sequence is read whole as
// ECMA-48 frames it (CSI, SS3, the string forms, ESC + one byte) and gives
// UNUSED_KEY.
class key_reader {
public:
    // `table`: the terminal description's strings (see key_caps). Those that
    // are the keypad's digit and operator keys in application mode (some
    // descriptions call ESC O t to y F5-F10) are not taken: the PC gave digits.
    explicit key_reader(std::vector<key_string> table = {});

    // Appends bytes read from the terminal.
    void feed(std::string_view bytes);
    // The next key of what was fed, or nullopt when nothing is complete.
    // `timed_out`: the escape delay has passed since the last byte, so an
    // incomplete sequence ends here (a lone ESC is ESC).
    std::optional<pc_key> next(bool timed_out);
    // After next() gave nullopt: true when bytes of an incomplete sequence
    // wait for more (the escape delay runs only then).
    bool incomplete() const { return !buf_.empty(); }

private:
    std::vector<key_string> table_;
    std::string buf_;
};

} // namespace kv
