// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The interactive program's screen phases: board menu, board screen, quit path.
#include <cstdint>
#include <optional>

#include "exerciser/operator_keys.h"
#include "exerciser/run_context.h"

namespace kv {

class executor;

// Draws the board menu (on the frame) and returns the board index picked;
// nothing for ESC.
std::optional<std::uint16_t> pick_board_from_menu(operator_keys& keys);

// Silences the picked board (if any), gives the terminal back and the timer
// its mode; returns the exit status, `code` unless a stop asked for another.
int quit_program(run_context& run, int code);

// The screen phases, from the key wait on: timer, board menu, board screen,
// command loop, until ESC or a stop; returns the exit status once the quit
// path has run. The operator's keys become commands for `exec`.
int run_exerciser(executor& exec);
// The same with an executor of its own.
int run_exerciser(run_context& run);

} // namespace kv
