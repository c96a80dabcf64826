// SPDX-License-Identifier: GPL-3.0-or-later
#include "exerciser/board_screen.h"

#include <cstring>

#include "exerciser/operator_keys.h"
#include "channel/channel.h"
#include "console/console.h"

namespace kv {

// Text sits at fixed cells of an 80-column screen, from row 18 down, clear of the prompt rows,
// which reach 16 at most.
void draw_frame() {
    con_goto(27, 25);
    con_puts("Press <ESC> to exit to DOS");
    con_goto(22, 18);
    con_puts("Kestrelvision Sound Board Exercisor");
    con_goto(34, 20);
    con_puts("Version 0.1");
    con_goto(29, 22);
    con_puts("Written by Orvelle");
}

send_report init_board(channel_bank& bank, const board_rec& board, send_stamps stamps) {
    const send_report r = reset_board(bank, board, stamps);
    draw_board(board);
    return r;
}

void draw_board(const board_rec& board) {
    const int len = static_cast<int>(std::strlen(board.name));
    // Spaced letters take 2 * len - 1 columns, the last space not counted: 5 letters take 9 and
    // start at column 35.
    con_goto((80 - (2 * len - 1)) / 2, 2);
    for (const char* p = board.name; *p != 0; ++p) {
        const char c = *p;
        con_putc(to_upper(c));
        con_putc(' ');
    }
    for (std::uint16_t i = 0; i < board.count; ++i) {
        const screen_pos p = sound_pos(i);
        con_goto(p.col, p.row);
        // The number must fill the four cells from p.col + 4, where show_value later overwrites
        // it.
        con_printf("%c) [   0] %s", index_label(i), board.sounds[i].name);
    }
}

// Ten sounds per column: index 13 lands at column 43, row 7. Index 20 would overlap index 10.
screen_pos sound_pos(std::uint16_t i) { return {i < 10 ? 3 : 43, (i % 10) + 4}; }

// Leaves one blank row under the longest column: 7 sounds end at row 10, prompt at 12.
int prompt_row(const board_rec& board) { return board.count < 10 ? board.count + 5 : 15; }

void draw_prompt(const board_rec& board) {
    const int row = prompt_row(board);
    con_goto(3, row + 1);
    con_clear_eol();
    con_goto(3, row);
    // The backspace puts the cursor on the second trailing space, which has just blanked that
    // cell.
    con_puts("Choose sound, or 'T' to Toggle, 'S' to Set, or 'I' to Initialize:  \b");
}

void draw_sub_prompt(const board_rec& board, std::uint16_t action) {
    con_goto(3, prompt_row(board));
    // The sub-prompt is shorter than the prompt it replaces.
    con_clear_eol();
    con_puts(action == ACT_TOGGLE ? "Toggle sound: " : "Set sound: ");
}

void draw_value_prompt(const board_rec& board) {
    con_goto(3, prompt_row(board) + 1);
    // read_value starts its field wherever this leaves the cursor.
    con_puts("Enter new value: ");
}

} // namespace kv
