// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The one place commands run: whichever front they came from (keys, a
// script, the bench page), the same sends, holds, screen updates and step
// reports.
#include <cstdint>
#include <vector>

#include "exerciser/command.h"
#include "exerciser/run_context.h"
#include "exerciser/step_observer.h"

namespace kv {

// What the prompt waits for after the last command.
enum class awaiting : std::uint8_t {
    command,  // the prompt: a sound key, 'T', 'S', 'I'
    key,      // a sound key for the 'T' or 'S' sub-prompt shown
    value,    // the value of the set whose value prompt is shown
};

// Runs commands on the main thread, one at a time, and tells the observers
// (the screen is drawn here; the step log, listening and the bench page
// observe) each step and each change of state.
class executor {
public:
    explicit executor(run_context& run);
    executor(const executor&) = delete;
    executor& operator=(const executor&) = delete;

    // Main thread, between commands. Observers are told in the order added.
    void add_observer(step_observer& o);

    // Tells the observers the run starts (run_started), before its first write.
    void start();
    // Runs `c`: its echo at the prompt, its sends and holds, its step report.
    // A command the board or the prompt cannot take (a sound key beyond the
    // board's, a value with no set waiting) is ignored. False once the run
    // has to end: quit, ESC seen during a wait, or a stop.
    bool run(const command& c);
    // Tells the observers the run ended (run_ended) with `s`; the quit path
    // (the board silenced) follows.
    void end(const run_status& s);

    // Draws the command prompt (the key loop, before it reads a command).
    void prompt();
    // What the prompt waits for now.
    awaiting waiting_for() const { return awaiting_; }
    // The sound whose value is asked for (awaiting::value).
    std::uint16_t pending_sound() const { return pending_sound_; }

    // The watcher of the waits and holds of the commands run from now on
    // (the run's watch unless set): a front that can end a wait of its own
    // (the bench page's stop of a sweep) gives one that also asks the run's.
    void watch_waits(wait_watcher& w) { waits_ = &w; }

    // The board being driven; nullptr before a pick.
    const board_rec* board() const { return run_.cur_board; }
    // The run it drives.
    run_context& run_context_of() { return run_; }

private:
    // Now on the trace's clock (nanoseconds since program start).
    std::uint64_t now() const;
    bool chosen(std::uint16_t i, std::uint16_t action, const command& c);
    void done_prompting();
    int board_index() const;
    step_record begin_step(int board);
    bool finish_step(step_record& r);
    void pick(int board, step_record& r);
    void act(std::uint16_t i, std::uint16_t action, std::uint16_t value, step_record& r);
    void read_state();
    // What the sends report: their times only for someone to tell them to.
    send_stamps stamps() const { return observers_.empty() ? send_stamps::none : send_stamps::all; }
    void update_state();

    run_context& run_;
    std::vector<step_observer*> observers_;
    bench_state state_;
    awaiting awaiting_ = awaiting::command;
    bool prompt_up_ = false; // the command prompt is drawn and nothing since
    bool quit_ = false;
    std::uint16_t pending_action_ = 0;
    std::uint16_t pending_sound_ = NO_SOUND;
    wait_watcher* waits_;
};

} // namespace kv
