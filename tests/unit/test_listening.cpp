// SPDX-License-Identifier: GPL-3.0-or-later
// A listened run on a clock of virtual time: the lead-in after the board's
// first reset and the tail after the last step are wait steps the run makes
// (the listener only observes), the first sound one lead-in after a file's
// first sample however long the capture took to start, and a stop's reset
// with nothing of the capture's before it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exerciser/run_context.h"
#include "exerciser/runner.h"
#include "exerciser/script.h"
#include "listen/listener.h"
#include "process/stop.h"
#include "support/fakes.h"

namespace {

using namespace kv;
using kv::test::hook_clock;

// An input that takes `start_ns` of the bound clock to start, and whose stop
// and finish are seen on that clock.
class slow_input final : public audio_input {
public:
    slow_input(hook_clock& clock, bool file, std::uint64_t start_ns) : clock_(clock), file_(file), start_ns_(start_ns) {}
    capture_format format() const override { return {CAPTURE_RATE, 1, "S16_LE"}; }
    bool from_file() const override { return file_; }
    bool start(std::uint64_t, std::string&) override {
        clock_.advance(start_ns_);
        started_at = clock_.t;
        return true;
    }
    void stop() override { stopped_at = clock_.t; }
    audio_take finish() override {
        finished = true;
        return so_far();
    }
    audio_take so_far() const override {
        audio_take t;
        t.rate = CAPTURE_RATE;
        return t;
    }
    std::uint64_t started_at = 0, stopped_at = 0;
    bool finished = false;

private:
    hook_clock& clock_;
    bool file_;
    std::uint64_t start_ns_;
};

struct steps_seen final : step_observer {
    std::vector<step_record> steps;
    void run_started(std::uint64_t) override {}
    void step_done(const step_record& r) override { steps.push_back(r); }
    void run_ended(std::uint64_t, const run_status&) override {}
};

struct rig {
    hook_clock clock{1};
    test::recording_port port{0x278};
    test::scripted_console console;
    rig() { clear_stop(); }
    ~rig() { clear_stop(); }
};

constexpr std::uint64_t LEAD_IN_NS = 1'000'000'000, START_NS = 50'000'000;

TEST(Listener, TheLeadInAndTheTailAreStepsOfTheRunAfterAFilesFirstSample) {
    for (const bool file : {true, false}) {
        SCOPED_TRACE(file ? "a file, started at the board's reset" : "a device, started with the run");
        rig r;
        const std::uint64_t origin = r.clock.t;
        auto in = std::make_unique<slow_input>(r.clock, file, START_NS);
        slow_input* input = in.get();
        listen_settings s;
        s.input = file ? "wav:take.wav" : "default";
        s.lead_in_ns = LEAD_IN_NS;
        std::string error;
        std::unique_ptr<listener> l = listener::open(s, std::move(in), origin, {}, error);
        ASSERT_NE(l, nullptr) << error;
        steps_seen seen;
        unattended_run run;
        run.steps = *parse_script("board 0\nfire 3\nwait 200ms\n", "t", error);
        run.lead_in_ns = LEAD_IN_NS;
        run.observers = {l.get(), &seen};
        run_context state(r.port, r.clock, r.console, nullptr, origin);
        EXPECT_EQ(run_unattended(state, run), 0);
        // The pick (the board's reset), the lead-in, the pulse, the wait, the tail.
        ASSERT_EQ(seen.steps.size(), 5u);
        EXPECT_EQ(seen.steps[0].action, step_action::init);
        for (const std::size_t i : {std::size_t{1}, std::size_t{4}}) {
            EXPECT_EQ(seen.steps[i].action, step_action::wait) << i;
            EXPECT_EQ(seen.steps[i].wait_ns, LEAD_IN_NS) << i;
        }
        EXPECT_EQ(seen.steps[2].action, step_action::pulse);
        // The first sound comes one lead-in after the capture's first sample:
        // a few of the hook clock's 1 ns readings late, no more.
        ASSERT_TRUE(seen.steps[2].t_first_write_ns);
        const double after_start = static_cast<double>(origin + *seen.steps[2].t_first_write_ns) - static_cast<double>(input->started_at);
        if (file) {
            EXPECT_NEAR(after_start, static_cast<double>(LEAD_IN_NS), 1000.0);
        }
        EXPECT_GE(after_start, static_cast<double>(LEAD_IN_NS));
        // Stopped at the run's end, handed over only when analysed.
        EXPECT_GE(input->stopped_at, origin + seen.steps[4].t_end_ns);
        EXPECT_FALSE(input->finished);
        l->analyse();
        EXPECT_TRUE(input->finished);
    }
}

// A stopped run has no tail, and the reset that follows the stop comes with
// the capture only stopped: its handing over and analysis wait for analyse().
TEST(Listener, AStoppedRunHasNoTailAndItsCaptureIsHandedOverAfterTheReset) {
    rig r;
    const std::uint64_t origin = r.clock.t;
    auto in = std::make_unique<slow_input>(r.clock, true, 0);
    slow_input* input = in.get();
    listen_settings s;
    s.input = "wav:take.wav";
    std::string error;
    std::unique_ptr<listener> l = listener::open(s, std::move(in), origin, {}, error);
    ASSERT_NE(l, nullptr) << error;
    struct stopper final : step_observer {
        void run_started(std::uint64_t) override {}
        void step_done(const step_record& r) override {
            if (r.action == step_action::pulse) request_stop(128 + 15);
        }
        void run_ended(std::uint64_t, const run_status&) override {}
    } stop;
    steps_seen seen;
    unattended_run run;
    run.steps = *parse_script("board 0\nfire 3\nwait 10s\n", "t", error);
    run.lead_in_ns = LEAD_IN_NS;
    run.observers = {l.get(), &stop, &seen};
    run_context state(r.port, r.clock, r.console, nullptr, origin);
    const std::size_t writes_before = r.port.writes.size();
    EXPECT_EQ(run_unattended(state, run), 143);
    ASSERT_EQ(seen.steps.size(), 3u); // the pick, the lead-in, the pulse
    EXPECT_NE(input->stopped_at, 0u);
    EXPECT_FALSE(input->finished);
    // The reset went out after the capture stopped.
    ASSERT_GT(r.port.writes.size(), writes_before);
    EXPECT_GE(r.port.writes.back().t_ns, input->stopped_at);
    l->analyse();
    EXPECT_TRUE(input->finished);
}

} // namespace
