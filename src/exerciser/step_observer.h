// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a run did, step by step, for whoever follows it (the step log, an
// audio capture, the bench page). Every time is on the trace's clock:
// nanoseconds since program start, the origin of --trace and --vcd.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "catalog/catalog.h"

namespace kv {

enum class step_action : std::uint8_t { toggle, pulse, burst, set, init, wait };

// The step log's word for `a`.
constexpr const char* step_action_name(step_action a) {
    switch (a) {
    case step_action::toggle: return "toggle";
    case step_action::pulse: return "pulse";
    case step_action::burst: return "burst";
    case step_action::set: return "set";
    case step_action::init: return "init";
    case step_action::wait: return "wait";
    }
    return "?";
}

struct step_record {
    int board = -1;                      // index in `boards`
    const char* board_name = nullptr;    // the catalog's name
    std::optional<std::uint16_t> sound;  // index in the board's list; none for init and wait
    char key = 0;                        // the sound's key ('0'-'9'); 0 without a sound
    const char* sound_name = nullptr;    // the catalog's name; nullptr without a sound
    step_action action = step_action::wait;
    // Logical value sent: toggle the new value, pulse and burst 1, set the
    // value, init and wait 0.
    std::uint16_t value = 0;
    std::uint64_t wait_ns = 0;           // wait: the length asked for
    std::uint64_t t_start_ns = 0;        // the step began
    std::uint64_t t_end_ns = 0;          // the step ended (a pulse's off sent, a wait over)
    // The step's first parallel-port write; none when it wrote nothing (a
    // wait, or a send that found nothing changed).
    std::optional<std::uint64_t> t_first_write_ns;
    // Pulse and burst: the write that switched the input on (a burst's first
    // edge) and the one that switched it back off for good, as the board
    // takes them (direct write, strobe rising, latch enable falling).
    std::optional<std::uint64_t> t_on_ns, t_off_ns;
    // A pulse or burst the output timed itself (on an adapter's own clock):
    // the host's readings, when it began handing the sequence over and when
    // the output's answer said it was done. t_on_ns and t_off_ns are then
    // the output's edges placed on the host's clock.
    std::optional<std::uint64_t> t_submit_ns, t_done_ns;
};

// What the bench shows: the board, each of its inputs' value, the data
// lines' byte.
struct bench_state {
    int board = -1;                                  // index in `boards`; -1 before a pick
    std::uint16_t count = 0;                         // the board's inputs; `values` holds that many
    std::array<std::uint16_t, MAX_SOUNDS> values{};  // logical value of each input, as on the screen
    std::uint8_t line_byte = 0;                      // the byte last written to D0-D7
};

enum class run_end : std::uint8_t { done, stopped };

struct run_status {
    run_end end = run_end::done;
    int exit_code = 0; // the program's exit status: 0, 128 + signal, 1 for a lost terminal or output
    int signal = 0;    // the signal that stopped the run; 0 for ESC or a lost terminal
    std::string why;   // stopped: "SIGTERM" (or another stop signal), "ESC", "lost terminal", "lost output"
};

// Told about a run as it happens. Called on the run's own thread between
// port writes, never inside a send or a hold: a member must not block for
// long (the next step waits for it) and must not write to the port.
class step_observer {
public:
    virtual ~step_observer() = default;
    // Once, before the run's first write.
    virtual void run_started(std::uint64_t t_ns) = 0;
    // After each step, its writes done (a stopped step is reported too, with
    // what it sent).
    virtual void step_done(const step_record& r) = 0;
    // Once, after the last step or at a stop, before the closing reset of the board.
    virtual void run_ended(std::uint64_t t_ns, const run_status& s) = 0;
    // After each change of what the bench shows (a pick, a send, a reset),
    // during a step too (a pulse's on before its hold).
    virtual void state_changed(const bench_state&) {}
};

} // namespace kv
