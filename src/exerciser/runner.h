// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Unattended runs: a checked script, or the sweep, step by step, each step as
// its key would run it (same sends, holds and screen updates).
#include <cstdint>
#include <optional>
#include <vector>

#include "exerciser/executor.h"
#include "exerciser/script.h"
#include "exerciser/step_observer.h"

namespace kv {

struct sweep_timing {
    std::uint64_t dwell_ns = SWEEP_DEFAULT_NS;
    std::uint64_t pause_ns = SWEEP_DEFAULT_NS;
    std::uint32_t repeat = 1; // passes; 0 until stopped
};

struct unattended_run {
    std::vector<script_step> steps; // checked by parse_script
    // Set: the board is picked from the menu and its sweep replaces `steps`.
    std::optional<sweep_timing> sweep_from_menu;
    std::uint32_t times = 1;        // runs of the steps; 0 until stopped
    bool progress = false;          // a sweep: its step, the time left and "ESC stops" on the screen
    // Listening's lead-in and tail: a wait step of this length after the
    // board's first reset and after the last step of a run that was not
    // stopped; 0 for none.
    std::uint64_t lead_in_ns = 0;
    std::vector<step_observer*> observers;
};

// The screen phase of an unattended run: timer, frame, the steps, then the
// observers' run_ended and the quit path (board reset, status 0). ESC, a
// stop request or a lost terminal end it at once through the same path with
// the stop's status. Returns the exit status once the quit path has run.
// The steps run on `exec`, the run's observers added to its own.
int run_unattended(executor& exec, const unattended_run& run);
// The same with an executor of its own.
int run_unattended(run_context& state, const unattended_run& run);

} // namespace kv
