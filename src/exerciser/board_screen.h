// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the screen phases draw: the frame, the board screen and its prompts.
#include <cstdint>

#include "catalog/catalog.h"
#include "channel/channel.h"
#include "port/output_port.h"

namespace kv {

// The frame every screen phase draws on (title, version, the ESC line).
void draw_frame();

struct screen_pos {
    int col;
    int row;
};
// Resets the board (reset_board) on `bank` and draws it; the reset's report.
send_report init_board(channel_bank& bank, const board_rec& board, send_stamps stamps = send_stamps::none);
void draw_board(const board_rec& board);
screen_pos sound_pos(std::uint16_t i);

int prompt_row(const board_rec& board);
// The command prompt, with the value-entry row below it cleared.
void draw_prompt(const board_rec& board);
// The sub-prompt of 'T' (`action` ACT_TOGGLE) or 'S' (ACT_SET) over the prompt.
void draw_sub_prompt(const board_rec& board, std::uint16_t action);
// "Enter new value: " on the row below the prompt, the cursor after it.
void draw_value_prompt(const board_rec& board);

} // namespace kv
