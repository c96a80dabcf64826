// SPDX-License-Identifier: GPL-3.0-or-later
#include "exerciser/runner.h"

#include <utility>

#include "console/console.h"
#include "exerciser/executor.h"
#include "exerciser/progress.h"
#include "exerciser/board_screen.h"
#include "exerciser/menu.h"
#include "process/signals.h"
#include "process/stop.h"
#include "time/timer.h"

namespace kv {

namespace {

// Script steps as the commands their keys make.
class runner {
public:
    runner(executor& exec, std::uint64_t lead_in_ns) : exec_(exec), lead_in_ns_(lead_in_ns) {}

    // False once the run has to end.
    bool steps(const std::vector<script_step>& list) {
        for (const script_step& s : list)
            if (!step(s)) return false;
        return true;
    }

private:
    bool step(const script_step& s) {
        switch (s.kind) {
        case step_kind::repeat:
            for (std::uint32_t n = 0; s.count == 0 || n < s.count; ++n)
                if (!steps(s.body)) return false;
            return true;
        case step_kind::board: return exec_.run(command::pick(s.board)) && lead_in();
        case step_kind::init: return exec_.run(command::initialise()) && lead_in();
        case step_kind::wait: return exec_.run(command::wait(s.wait_ns));
        case step_kind::toggle: return exec_.run(command::toggle(s.sound));
        case step_kind::set: return exec_.run(command::set(s.sound, s.value));
        case step_kind::fire: return exec_.run(command::key(s.sound, s.value));
        }
        return false;
    }

    // The quiet after the board's first reset (a pick resets it too), a step of its own.
    bool lead_in() { return lead_in_ns_ == 0 || exec_.run(command::wait(std::exchange(lead_in_ns_, 0))); }

    executor& exec_;
    std::uint64_t lead_in_ns_; // until the first reset
};

// The board the steps pick first, nullptr when none does.
const board_rec* first_board(const std::vector<script_step>& steps) {
    for (const script_step& s : steps) {
        if (s.kind == step_kind::board) return &boards[static_cast<std::size_t>(s.board)];
        if (s.kind == step_kind::repeat)
            if (const board_rec* b = first_board(s.body)) return b;
    }
    return nullptr;
}

run_status end_status(const run_context& state) {
    run_status st;
    const int code = stop_code();
    if (code == 0 && !state.watch.escape_seen()) return st;
    st.end = run_end::stopped;
    st.exit_code = code;
    if (code > 128) {
        st.signal = code - 128;
        st.why = stop_signal_name(st.signal);
    } else if (code != 0) {
        // Status 1 comes from a device that went away: the terminal or the output.
        st.why = con_hung_up() && !state.output.lost() ? "lost terminal" : "lost output";
    } else {
        st.why = "ESC";
    }
    return st;
}

} // namespace

int run_unattended(executor& exec, const unattended_run& run) {
    run_context& state = exec.run_context_of();
    // Keys typed ahead mean something again once the run is over (tests run
    // the key loop in the same process).
    const escape_watch watching(state.watch);
    timer_start();
    con_clear();
    draw_frame();
    runner r(exec, run.lead_in_ns);
    std::vector<script_step> swept;
    const std::vector<script_step>* steps = &run.steps;
    if (run.sweep_from_menu) {
        operator_keys keys;
        const std::optional<std::uint16_t> board = pick_board_from_menu(keys);
        if (!board) return quit_program(state, 0);
        swept = sweep_steps(*board, run.sweep_from_menu->dwell_ns, run.sweep_from_menu->pause_ns, run.sweep_from_menu->repeat);
        steps = &swept;
    }
    // The progress line first: a board step clears the screen. The lead-in
    // and the tail count as the steps they are.
    std::optional<run_progress> progress;
    if (run.progress && con_has_screen()) {
        std::vector<script_step> counted = *steps;
        script_step wait;
        wait.kind = step_kind::wait;
        wait.wait_ns = run.lead_in_ns;
        if (run.lead_in_ns != 0) counted.insert(counted.end(), 2, wait);
        progress.emplace(counted);
        exec.add_observer(*progress);
    }
    for (step_observer* o : run.observers) exec.add_observer(*o);
    exec.start();
    bool completed = false;
    if (stop_code() == 0) {
        std::uint32_t n = 0;
        while ((run.times == 0 || n < run.times) && r.steps(*steps)) ++n;
        completed = n == run.times;
    }
    // The last step's sound fades out in the tail.
    if (completed && run.lead_in_ns != 0) exec.run(command::wait(run.lead_in_ns));
    exec.end(end_status(state));
    // Stopped before its first step: the outputs are open, so the board the
    // run is for gets its reset all the same.
    if (state.cur_board == nullptr) state.cur_board = first_board(*steps);
    return quit_program(state, 0);
}

int run_unattended(run_context& state, const unattended_run& run) {
    executor exec(state);
    return run_unattended(exec, run);
}

} // namespace kv
