// SPDX-License-Identifier: GPL-3.0-or-later
// A listened run's lead-in on a clock of virtual time: the first step after
// the board's reset comes one lead-in after the reset, which for a file is
// one lead-in after its first sample, however long the capture took to start.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/listening.h"
#include "process/stop.h"
#include "support/fakes.h"

namespace {

using namespace kv;
using kv::test::hook_clock;

// An input that takes `start_ns` of the bound clock to start, as a thread
// and buffers locked in memory under real-time scheduling may.
class slow_input final : public audio_input {
public:
    slow_input(hook_clock& clock, bool file, std::uint64_t start_ns) : clock_(clock), file_(file), start_ns_(start_ns) {}
    capture_format format() const override { return {CAPTURE_RATE, 1, "S16_LE"}; }
    bool from_file() const override { return file_; }
    bool start(std::uint64_t, std::string&) override {
        clock_.advance(start_ns_);
        return true;
    }
    audio_take finish() override { return so_far(); }
    audio_take so_far() const override {
        audio_take t;
        t.rate = CAPTURE_RATE;
        return t;
    }

private:
    hook_clock& clock_;
    bool file_;
    std::uint64_t start_ns_;
};

struct bound_clock {
    explicit bound_clock(hook_clock& c) { bind_clock(&c); }
    ~bound_clock() { bind_clock(nullptr); }
};

TEST(Listening, TheLeadInEndsOneLeadInAfterTheResetHoweverLongTheCaptureTookToStart) {
    constexpr std::uint64_t LEAD_IN_NS = 1'000'000'000, START_NS = 50'000'000, RESET_NS = 3'000'000;
    for (const bool file : {true, false}) {
        SCOPED_TRACE(file ? "a file, started after the reset" : "a device, started with the run");
        clear_stop();
        hook_clock clock(1);
        const bound_clock bound(clock);
        clock.t = 7'000'000'000;
        const std::uint64_t origin = clock.t;
        listen_settings s;
        s.input = file ? "wav:take.wav" : "default";
        s.lead_in_ns = LEAD_IN_NS;
        std::string error;
        std::unique_ptr<listening> l = listening::open(s, std::make_unique<slow_input>(clock, file, START_NS), origin, error);
        ASSERT_NE(l, nullptr) << error;
        l->watch_waits(plain_watch());
        l->run_started(clock.now_ns() - origin);
        step_record reset;
        reset.board = 0;
        reset.action = step_action::init;
        reset.t_start_ns = clock.now_ns() - origin;
        clock.advance(RESET_NS);
        reset.t_first_write_ns = reset.t_start_ns + 1'000;
        reset.t_end_ns = clock.now_ns() - origin;
        l->step_done(reset);
        // The hook clock moves 1 ns a reading: a few readings' worth.
        EXPECT_NEAR(static_cast<double>(clock.t - origin), static_cast<double>(reset.t_end_ns + LEAD_IN_NS), 100.0);
        run_status stopped;
        stopped.end = run_end::stopped;
        l->run_ended(clock.now_ns() - origin, stopped);
    }
}

} // namespace
