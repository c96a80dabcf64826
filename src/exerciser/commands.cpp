// SPDX-License-Identifier: GPL-3.0-or-later
#include "exerciser/commands.h"

#include "exerciser/board_screen.h"
#include "exerciser/executor.h"
#include "console/console.h"

namespace kv {

namespace {

// Sub-prompt of 'T' and 'S': a sound key of the board. Returns its index;
// nothing for ESC.
std::optional<std::uint16_t> pick_sound(operator_keys& keys, const board_rec& board) {
    while (const std::optional<std::uint16_t> k = keys.next())
        if (const std::uint16_t n = key_to_index(*k); n < board.count) return n;
    return std::nullopt;
}

// Reads keys at the prompt until they make a command; nothing for ESC.
// 'T' and 'S' show their sub-prompt (through `exec`) before the key is read.
std::optional<command> read_command(operator_keys& keys, executor& exec, const board_rec& board) {
    for (;;) {
        // Only the last key of any type-ahead counts.
        const std::optional<std::uint16_t> typed = keys.last_typed();
        if (!typed) return std::nullopt;
        const char c = to_upper(static_cast<char>(*typed & 0xFF));
        if (c == 'T' || c == 'S') {
            exec.run(c == 'T' ? command::toggle(NO_SOUND) : command::set(NO_SOUND));
            const std::optional<std::uint16_t> n = pick_sound(keys, board);
            if (!n) return std::nullopt;
            return c == 'T' ? command::toggle(*n) : command::set(*n);
        }
        if (c == 'I') return command::initialise();
        const std::uint16_t n = key_to_index(static_cast<std::uint16_t>((*typed & 0xFF00) | static_cast<unsigned char>(c)));
        if (n < board.count) return command::key(n);
        // Anything else is ignored; the prompt stays as it is.
    }
}

} // namespace

void run_commands(operator_keys& keys, executor& exec) {
    for (;;) {
        const board_rec* const board = exec.board();
        if (board == nullptr) return;
        exec.prompt();
        const std::optional<command> cmd = read_command(keys, exec, *board);
        if (!cmd) return;
        if (!exec.run(*cmd)) return;
        if (exec.waiting_for() != awaiting::value) continue;
        // The value of a set, edited where its prompt stands.
        const std::optional<std::uint16_t> entered = read_value(keys, board->sounds[exec.pending_sound()].mask);
        if (keys.quit()) return;
        if (!exec.run(entered ? command::entered(*entered) : command::cancelled())) return;
    }
}

std::optional<std::uint16_t> read_value(operator_keys& keys, std::uint16_t max) {
    const int x0 = con_col();
    const int y0 = con_row();
    if (max < 10) {
        while (const std::optional<std::uint16_t> key = keys.next()) {
            if ((*key & 0xFF) == KEY_ENTER) return std::nullopt;
            const std::uint16_t n = key_to_index(*key);
            if (n > max) continue;
            con_putc(static_cast<char>(*key & 0xFF));
            return n;
        }
        return std::nullopt;
    }
    std::uint16_t value = 0;
    bool entered = false; // the value shows: a typed 0 is a value, nothing typed is none
    while (const std::optional<std::uint16_t> key = keys.next()) {
        const char c = static_cast<char>(*key & 0xFF);
        if (c == KEY_ENTER) {
            if (entered) return value;
            return std::nullopt;
        }
        if (c == KEY_BS) {
            value = static_cast<std::uint16_t>(value / 10);
            // Leading zeros never show, so a digit is left exactly when the value is not 0.
            entered = value != 0;
        } else if (c >= '0' && c <= '9') {
            const std::uint32_t t = std::uint32_t{value} * 10u + static_cast<std::uint32_t>(c - '0');
            if (t <= max) {
                value = static_cast<std::uint16_t>(t);
                entered = true;
            }
        }
        con_goto(x0, y0);
        if (entered) con_printf("%u", static_cast<unsigned>(value));
        con_clear_eol();
    }
    return std::nullopt;
}

} // namespace kv
