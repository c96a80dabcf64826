// SPDX-License-Identifier: GPL-3.0-or-later
#include "exerciser/operator_keys.h"

#include "console/console.h"

namespace kv {

// Only the low byte is tested, so the high byte cannot hide an ESC; other keys are returned whole.
std::optional<std::uint16_t> operator_keys::take(std::uint16_t key) {
    if ((key & 0xFF) != KEY_ESC) return key;
    quit_ = true;
    return std::nullopt;
}

std::optional<std::uint16_t> operator_keys::next() {
    if (quit_) return std::nullopt;
    return take(con_getkey());
}

std::optional<std::uint16_t> operator_keys::last_typed() {
    if (quit_) return std::nullopt;
    // The first read may block for a key; the loop then takes only what is already waiting.
    std::uint16_t k = con_getkey();
    while (con_key_ready()) k = con_getkey();
    return take(k);
}

std::uint16_t key_to_index(std::uint16_t key) {
    const char c = to_upper(static_cast<char>(key & 0xFF));
    if (c >= '0' && c <= '9') return static_cast<std::uint16_t>(c - '0');
    // Letters follow the digits: 'b' becomes 'B', giving 1 + 10 = 11.
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint16_t>(c - 'A' + 10);
    return NO_INDEX;
}

std::optional<std::uint16_t> pick_index(operator_keys& keys, std::uint16_t limit) {
    while (const std::optional<std::uint16_t> k = keys.next()) {
        const std::uint16_t i = key_to_index(*k);
        // NO_INDEX, 0xFFFF, is below no 16-bit limit, so keys without an index are skipped here
        // too.
        if (i < limit) return i;
    }
    return std::nullopt;
}

// Undoes key_to_index for 0 to 35 (11 gives 'B'); larger values are not checked.
char index_label(std::uint16_t i) { return static_cast<char>(i < 10 ? '0' + i : 'A' + (i - 10)); }

} // namespace kv
