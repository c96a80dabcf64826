// SPDX-License-Identifier: GPL-3.0-or-later
// A listened run on a clock of virtual time: the lead-in after the board's
// first reset and the tail after the last step are wait steps the run makes
// (the listener only observes), the first sound one lead-in after a file's
// first sample however long the capture took to start, and a stop's reset
// with nothing of the capture's before it.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exerciser/run_context.h"
#include "exerciser/runner.h"
#include "exerciser/script.h"
#include "listen/listener.h"
#include "process/stop.h"
#include "support/fakes.h"

#include <nlohmann/json.hpp>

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
    // Silence from the start for `seconds`.
    audio_take so_far() const override {
        audio_take t;
        t.source = "slow";
        t.rate = CAPTURE_RATE;
        if (started_at == 0) return t;
        t.anchors.push_back({0, started_at - origin});
        t.samples.assign(static_cast<std::size_t>(seconds * CAPTURE_RATE), 0);
        return t;
    }
    std::uint64_t origin = 0;
    double seconds = 0;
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

// The rows as the run goes: however far the rows' thread fell behind (here
// the whole run passes in no time), every closed window's row is passed on
// before the analysis, so the pages have them before the final report.
TEST(Listener, EveryClosedWindowsRowIsPassedOnBeforeTheAnalysis) {
    rig r;
    const std::uint64_t origin = r.clock.t;
    auto in = std::make_unique<slow_input>(r.clock, true, 0);
    in->origin = origin;
    in->seconds = 5;
    listen_settings s;
    s.input = "wav:take.wav";
    s.lead_in_ns = 100'000'000;
    std::mutex m;
    std::vector<std::size_t> rows_seen;
    std::string error;
    std::unique_ptr<listener> l = listener::open(
        s, std::move(in), origin,
        [&](std::string report) {
            const std::lock_guard<std::mutex> lock(m);
            rows_seen.push_back(nlohmann::json::parse(report)["steps"].size());
        },
        error);
    ASSERT_NE(l, nullptr) << error;
    unattended_run run;
    run.steps = *parse_script("board 0\nfire 3\nwait 100ms\nfire 4\nwait 100ms\nfire 5\nwait 100ms\n", "t", error);
    run.lead_in_ns = s.lead_in_ns;
    run.observers = {l.get()};
    run_context state(r.port, r.clock, r.console, nullptr, origin);
    EXPECT_EQ(run_unattended(state, run), 0);
    l->analyse();
    const std::lock_guard<std::mutex> lock(m);
    // The board's reset and two pulses have closed windows; the last pulse's closes with the report.
    ASSERT_FALSE(rows_seen.empty());
    EXPECT_EQ(rows_seen.back(), 3u);
    EXPECT_TRUE(std::is_sorted(rows_seen.begin(), rows_seen.end()));
}

// A replayed file stands for a board only while the run keeps to its
// schedule: a run held up between steps (a stopped or starved process) is
// named, with the step from which the file's sounds are off; a stall inside
// a wait, which the wait's deadline absorbs, is not; nor anything on a
// device, whose board follows the writes.
TEST(Listener, ARunHeldUpOffAReplayedFilesScheduleIsNamed) {
    struct held_case {
        const char* name;
        bool file;
        bool between; // the stall: between two steps, or inside a wait
        bool named;
    } cases[] = {
        {"a file, stalled between steps", true, true, true},
        {"a file, stalled inside a wait", true, false, false},
        {"a device, stalled between steps", false, true, false},
    };
    constexpr std::uint64_t STALL_NS = 80'000'000;
    for (const held_case& c : cases) {
        SCOPED_TRACE(c.name);
        rig r;
        const std::uint64_t origin = r.clock.t;
        auto in = std::make_unique<slow_input>(r.clock, c.file, 0);
        in->origin = origin;
        in->seconds = 5;
        listen_settings s;
        s.input = c.file ? "wav:take.wav" : "default";
        s.lead_in_ns = 100'000'000;
        std::string error;
        std::unique_ptr<listener> l = listener::open(s, std::move(in), origin, {}, error);
        ASSERT_NE(l, nullptr) << error;
        // After the first pulse: the process held up before the wait that follows.
        struct staller final : step_observer {
            hook_clock* clock;
            bool between;
            bool done = false;
            void run_started(std::uint64_t) override {}
            void step_done(const step_record& rec) override {
                if (done || rec.action != step_action::pulse) return;
                done = true;
                if (between) {
                    clock->advance(STALL_NS);
                } else {
                    clock->on_wait = [this](std::uint64_t) {
                        clock->on_wait = nullptr;
                        clock->advance(STALL_NS);
                    };
                }
            }
            void run_ended(std::uint64_t, const run_status&) override {}
        } stall;
        stall.clock = &r.clock;
        stall.between = c.between;
        unattended_run run;
        run.steps = *parse_script("board 0\nfire 3\nwait 500ms\nfire 4\nwait 500ms\n", "t", error);
        run.lead_in_ns = s.lead_in_ns;
        run.observers = {l.get(), &stall};
        run_context state(r.port, r.clock, r.console, nullptr, origin);
        EXPECT_EQ(run_unattended(state, run), 0);
        l->analyse();
        const nlohmann::json j = nlohmann::json::parse(l->report_line());
        std::FILE* table = std::tmpfile();
        ASSERT_NE(table, nullptr);
        testing::internal::CaptureStderr();
        l->report(table);
        const std::string err = testing::internal::GetCapturedStderr();
        std::fclose(table);
        if (!c.named) {
            EXPECT_FALSE(j.contains("held_up_ms")) << j.dump();
            EXPECT_EQ(err.find("held up"), std::string::npos) << err;
            continue;
        }
        // The pick, the lead-in, the pulse, then the wait that started late.
        EXPECT_EQ(j["held_up_step"], 4) << j.dump();
        EXPECT_NEAR(j["held_up_ms"].get<double>(), 80, 0.1);
        EXPECT_NE(err.find("kvbench: --listen slow: the run was held up 80 ms by step 4 (a stopped or busy machine)"), std::string::npos)
            << err;
    }
}

} // namespace
