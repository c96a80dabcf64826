// SPDX-License-Identifier: GPL-3.0-or-later
#include <optional>

#include "exerciser/exerciser.h"
#include "console/console.h"

namespace kv {

namespace {

// What the operator chose at the prompt.
struct command {
    enum class kind { quit, initialise, sound } what;
    std::uint16_t sound = NO_INDEX; // index on the board, for kind::sound
    std::uint16_t action = ACT_SET; // the sound's own kind, or the one its 'T'/'S' mode forces
};

// Sub-prompt of 'T' and 'S': a sound key of the board. Returns the key; nothing for ESC.
std::optional<std::uint16_t> pick_sound(operator_keys& keys, const board_rec& board, std::uint16_t action) {
    draw_sub_prompt(board, action);
    while (const std::optional<std::uint16_t> k = keys.next())
        if (key_to_index(*k) < board.count) return k;
    return std::nullopt;
}

// Reads keys at the prompt until they make a command, and echoes its key.
command read_command(operator_keys& keys, const board_rec& board) {
    for (;;) {
        // Only the last key of any type-ahead counts.
        const std::optional<std::uint16_t> typed = keys.last_typed();
        if (!typed) return {command::kind::quit};
        const char c = to_upper(static_cast<char>(*typed & 0xFF));
        std::optional<std::uint16_t> k = static_cast<std::uint16_t>((*typed & 0xFF00) | static_cast<unsigned char>(c));
        std::optional<std::uint16_t> forced;
        if (c == 'T' || c == 'S') {
            forced = c == 'T' ? ACT_TOGGLE : ACT_SET;
            k = pick_sound(keys, board, *forced);
            if (!k) return {command::kind::quit};
        } else if (c != 'I' && key_to_index(*k) >= board.count) {
            continue; // ignored; the prompt stays as it is
        }
        con_putc(static_cast<char>(*k & 0xFF));
        if (c == 'I') return {command::kind::initialise};
        const std::uint16_t n = key_to_index(*k);
        return {command::kind::sound, n, forced.value_or(board.sounds[n].kind)};
    }
}

} // namespace

int prompt_row(const board_rec& board) { return board.count < 10 ? board.count + 5 : 15; }

void draw_prompt(const board_rec& board) {
    const int row = prompt_row(board);
    con_goto(3, row + 1);
    con_clear_eol();
    con_goto(3, row);
    con_puts("Choose sound, or 'T' to Toggle, 'S' to Set, or 'I' to Initialize:  \b");
}

void draw_sub_prompt(const board_rec& board, std::uint16_t action) {
    con_goto(3, prompt_row(board));
    con_clear_eol();
    con_puts(action == ACT_TOGGLE ? "Toggle sound: " : "Set sound: ");
}

void draw_value_prompt(const board_rec& board) {
    con_goto(3, prompt_row(board) + 1);
    con_puts("Enter new value: ");
}

void run_commands(operator_keys& keys, const board_rec& board) {
    for (;;) {
        draw_prompt(board);
        const command cmd = read_command(keys, board);
        if (cmd.what == command::kind::quit) return;
        if (cmd.what == command::kind::initialise) {
            init_board(board);
            continue;
        }
        std::uint16_t v = 0;
        if (cmd.action == ACT_SET) {
            draw_value_prompt(board);
            const std::optional<std::uint16_t> entered = read_value(keys, board.sounds[cmd.sound].mask);
            if (keys.quit()) return;
            if (!entered) continue; // cancelled: no action
            v = *entered;
        }
        do_action(cmd.sound, cmd.action, v, board.sounds);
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
