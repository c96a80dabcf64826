// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstring>

#include "exerciser/exerciser.h"
#include "channel/channel.h"
#include "console/console.h"

namespace kv {

// Resets a board, then draws its title and sounds at the places sound_pos gives.
send_report init_board(const board_rec& board, send_stamps stamps) {
    const send_report r = reset_board(board, stamps);
    draw_board(board);
    return r;
}

void draw_board(const board_rec& board) {
    const int len = static_cast<int>(std::strlen(board.name));
    // With a space between letters, n letters span 2n - 1 columns: 10 take 19 and start at column
    // 30.
    con_goto((80 - (2 * len - 1)) / 2, 2);
    for (const char* p = board.name; *p != 0; ++p) {
        const char c = *p;
        con_putc(to_upper(c));
        con_putc(' ');
    }
    for (std::uint16_t i = 0; i < board.count; ++i) {
        const screen_pos p = sound_pos(i);
        con_goto(p.col, p.row);
        con_printf("%c) [   0] %s", index_label(i), board.sounds[i].name);
    }
}

// Index 13 lands at column 43, row 7; index 20 would overlap index 10.
screen_pos sound_pos(std::uint16_t i) { return {i < 10 ? 3 : 43, (i % 10) + 4}; }

} // namespace kv
