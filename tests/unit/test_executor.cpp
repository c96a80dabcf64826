// SPDX-License-Identifier: GPL-3.0-or-later
// The executor as the fronts and the bench page see it: the steps and the
// state told to an observer, the times the sends report without a
// recording, the timing of bursts and what a lost output leaves recorded.
#include <gtest/gtest.h>

#include <vector>

#include "exerciser/executor.h"
#include "support/bench_rig.h"
#include "time/units.h"

namespace kv::test {
namespace {

struct watcher final : step_observer {
    std::vector<step_record> steps;
    std::vector<bench_state> states;
    void run_started(std::uint64_t) override {}
    void step_done(const step_record& r) override { steps.push_back(r); }
    void run_ended(std::uint64_t, const run_status&) override {}
    void state_changed(const bench_state& s) override { states.push_back(s); }
};

// Without a recording the sends still report their times: the step of a
// pulse has its on and off at the writes the board takes them with, a hold apart.
TEST(Executor, StepTimesComeFromTheSendsWithoutARecording) {
    rig r;
    executor exec(r.state);
    watcher w;
    exec.add_observer(w);
    ASSERT_EQ(active_recorder(), nullptr);
    r.console.type("03");
    EXPECT_EQ(run_exerciser(exec), 0);
    ASSERT_EQ(w.steps.size(), 2u);
    const step_record& pulse = w.steps[1];
    EXPECT_EQ(pulse.action, step_action::pulse);
    ASSERT_TRUE(pulse.t_on_ns && pulse.t_off_ns && pulse.t_first_write_ns);
    // The fake stamps each write with a clock reading of its own, the one after the loop's.
    const auto& writes = r.port.writes;
    constexpr std::size_t RESET = 27, SEND = 26;
    ASSERT_GE(writes.size(), RESET + 2 * SEND);
    EXPECT_EQ(writes[RESET].t_ns, *pulse.t_first_write_ns + r.clock.step);
    EXPECT_EQ(writes[RESET + SEND - 2].t_ns, *pulse.t_on_ns + r.clock.step) << "the strobe rising";
    EXPECT_EQ(writes[RESET + 2 * SEND - 2].t_ns, *pulse.t_off_ns + r.clock.step);
    EXPECT_GE(*pulse.t_off_ns - *pulse.t_on_ns, DELAY_UNIT_NS);
    EXPECT_LE(pulse.t_first_write_ns, pulse.t_on_ns);
    EXPECT_GE(pulse.t_end_ns, *pulse.t_off_ns);
}

// The observer sees the board, each input's value and the line byte after
// each change, a pulse's input on through its hold.
TEST(Executor, StateFollowsEverySend) {
    rig r;
    executor exec(r.state);
    watcher w;
    exec.add_observer(w);
    r.console.type("0003");
    EXPECT_EQ(run_exerciser(exec), 0);
    ASSERT_EQ(w.states.size(), 5u); // pick, toggle, toggle, pulse on, pulse off
    for (const bench_state& s : w.states) {
        EXPECT_EQ(s.board, 0);
        EXPECT_EQ(s.count, boards[0].count);
    }
    EXPECT_EQ(w.states[1].values[0], 1u);
    EXPECT_EQ(w.states[2].values[0], 0u);
    EXPECT_EQ(w.states[3].values[3], 1u);
    EXPECT_EQ(w.states[4].values[3], 0u);
    // Tank Enable is D1, active-low: on clears it.
    EXPECT_EQ(w.states[1].line_byte & 0x02, 0);
    EXPECT_EQ(w.states[2].line_byte & 0x02, 0x02);
    EXPECT_EQ(w.states[4].line_byte, r.port.writes[27 + 2 * 26 - 1].byte);
}

// A burst edge that goes out late does not shorten the on-phase after it:
// each edge is timed from the one before, as a pulse's off is from its on.
TEST(Executor, ALateBurstEdgeShortensNoPhase) {
    rig r;
    bool late = false;
    // The second edge's sleep wakes 5 ms late.
    int waits = 0;
    r.clock.on_wait = [&](std::uint64_t until) {
        if (++waits == 2 && !late) {
            late = true;
            r.clock.t = until + 5'000'000;
        }
    };
    ASSERT_EQ(r.run("72"), 0); // Laser: burst, hold 4
    ASSERT_TRUE(late);
    const auto& w = r.port.writes;
    constexpr std::size_t RESET = 24, SEND = 3;
    ASSERT_GE(w.size(), RESET + 6 * SEND);
    // The latch takes each edge as its enable falls: the second write of the send.
    std::vector<std::uint64_t> edge;
    for (std::size_t n = 0; n < 6; ++n) edge.push_back(w[RESET + n * SEND + 1].t_ns);
    for (std::size_t n = 1; n < 5; ++n) EXPECT_GE(edge[n + 1] - edge[n], DELAY_UNIT_NS) << "phase " << n;
    EXPECT_GE(edge[5] - edge[4], 5 * DELAY_UNIT_NS) << "the last on-phase and the hold";
}

// A lost output ends the recording with the last send that reached it: the
// failed send and the closing reset are not in it, a note is where they were.
TEST(Executor, ARecordingHoldsOnlyWhatReachedTheOutput) {
    struct keep_sink final : event_sink {
        std::vector<port_event> events;
        void take(const port_event* e, std::size_t n) override { events.insert(events.end(), e, e + n); }
        void finish() override {}
    } sink;
    port_recorder recorder(0);
    recorder.add_sink(sink);
    hook_clock clock{50};
    recording_port port;
    scripted_console console;
    constexpr std::size_t RESET = 27, SEND = 26;
    port.fail_at = RESET + SEND + 3; // inside the pulse's off send
    int status = 0;
    {
        run_context state(port, clock, console, &recorder);
        clear_stop();
        console.type("03");
        status = run_exerciser(state);
    }
    clear_stop();
    EXPECT_EQ(status, 1);
    std::vector<std::uint8_t> recorded;
    std::size_t notes = 0, after_note = 0;
    for (const port_event& e : sink.events) {
        if (e.bus == port_bus::note) {
            ++notes;
            EXPECT_EQ(e.byte, static_cast<std::uint8_t>(port_note::output_lost));
        } else if (e.bus == port_bus::lpt) {
            recorded.push_back(e.byte);
            if (notes > 0) ++after_note;
        }
    }
    EXPECT_EQ(notes, 1u);
    EXPECT_EQ(after_note, 0u);
    // The reset and the on send reached the port; nothing of the off send is recorded.
    const std::vector<std::uint8_t> reached = port.bytes();
    ASSERT_EQ(reached.size(), RESET + SEND + 3);
    EXPECT_EQ(recorded, std::vector<std::uint8_t>(reached.begin(), reached.begin() + RESET + SEND));
}

} // namespace
} // namespace kv::test
