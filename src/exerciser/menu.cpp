// SPDX-License-Identifier: GPL-3.0-or-later
#include "exerciser/menu.h"

#include "exerciser/board_screen.h"
#include "exerciser/commands.h"
#include "exerciser/executor.h"
#include "console/console.h"
#include "process/signals.h"
#include "process/stop.h"
#include "time/timer.h"

namespace kv {

int quit_program(run_context& run, int code) {
    // From here on a further signal changes nothing; held, it cannot cut the
    // terminal's restore short.
    hold_stop_signals();
    // A stop from outside ends through here too, with its own status.
    if (stop_code() != 0) code = stop_code();
    if (run.cur_board != nullptr) init_board(run.bank, *run.cur_board);
    con_goto(1, 25);
    const bool screen = con_has_screen();
    con_end();
    if (screen) con_line_feed();
    timer_restore();
    return code;
}

std::optional<std::uint16_t> pick_board_from_menu(operator_keys& keys) {
    con_goto(19, 2);
    con_puts("S O U N D   B O A R D   S E L E C T I O N");
    for (std::uint16_t i = 0; i < boards.size(); ++i) {
        // Boards fill the rows from 4 down, and the question stands on row 13, which leaves room
        // for nine.
        con_goto(3, i + 4);
        con_printf("%c) %s", index_label(i), boards[i].name);
    }
    con_goto(3, 13);
    con_puts("Choose a sound board: ");
    return pick_index(keys, static_cast<std::uint16_t>(boards.size()));
}

int run_exerciser(executor& exec) {
    run_context& run = exec.run_context_of();
    timer_start();
    con_clear();
    draw_frame();
    operator_keys keys;
    if (const std::optional<std::uint16_t> b = pick_board_from_menu(keys))
        if (exec.run(command::pick(*b))) run_commands(keys, exec);
    return quit_program(run, 0);
}

int run_exerciser(run_context& run) {
    executor exec(run);
    return run_exerciser(exec);
}

} // namespace kv
