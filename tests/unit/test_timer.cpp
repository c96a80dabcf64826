// SPDX-License-Identifier: GPL-3.0-or-later
// The timer module over the emulated PC timer, on virtual time.
#include <gtest/gtest.h>

#include "exerciser/run_context.h"
#include "support/fakes.h"
#include "time/pit.h"
#include "time/timer.h"

namespace kv {
namespace {

// Checks the timer functions against an emulated PC timer whose clock moves only in virtual time,
// so tick counts can be asserted within a few ticks. Most tests share a fixture that starts the
// timer, then move the clock by tick counts turned into nanoseconds and compare readings, waits
// and deadlines. The port test builds its own context with a recorder instead, because it checks
// the bytes sent rather than the time. The last test ends a wait through its watcher alone.
constexpr std::uint64_t ns_of_ticks(std::uint64_t t) { return t * NS_PER_S / PIT_HZ; }

struct timer_fixture : ::testing::Test {
    test::hook_clock clock{10};
    test::recording_port port;
    test::scripted_console console;
    run_context run{port, clock, console, nullptr};
    // run holds the context built from the three members declared above it, so they must stay
    // ahead of it; the timer starts once all four exist.
    timer_fixture() { timer_start(); }
};

TEST_F(timer_fixture, ReadingRisesWithTheClock) {
    const std::uint16_t a = timer_now();
    clock.advance(ns_of_ticks(1000));
    const std::uint16_t b = timer_now();
    // The cast keeps the difference modulo 65536, so a wrap between the readings does no harm:
    // 65000 then 464 still gives 1000.
    EXPECT_NEAR(static_cast<std::uint16_t>(b - a), 1000, 2);
}

TEST_F(timer_fixture, WaitLastsAtLeastTheTicksAcrossAWrap) {
    // Start just below the 16-bit wrap.
    clock.advance(ns_of_ticks(65500));
    // Confirms the count has not wrapped yet, so the wait below starts within 536 ticks of the
    // wrap.
    ASSERT_GT(timer_now(), 65000);
    const std::uint64_t t0 = pit::ticks_now();
    timer_wait(DELAY_UNIT);
    const std::uint64_t waited = pit::ticks_now() - t0;
    EXPECT_GE(waited, DELAY_UNIT);
    EXPECT_LT(waited, DELAY_UNIT + 50u);
}

TEST_F(timer_fixture, DeadlineFromMarkIgnoresTimeLostBeforeTheWait) {
    const std::uint64_t mark = clock.now_ns();
    const std::uint64_t deadline = mark + DELAY_UNIT_NS;
    // Descheduled for 40 ms across a 16-bit wrap: the hold must not grow by 54.9 ms.
    clock.advance(40'000'000);
    const std::uint64_t t0 = pit::ticks_now();
    EXPECT_TRUE(timer_sleep_until(deadline, plain_watch()));
    EXPECT_TRUE(clock.spin_until_ns(deadline));
    EXPECT_LT(pit::ticks_now() - t0, 20u);
    // 70000 ticks is more than one full 16-bit turn; a 16-bit comparison would see only 4464 of
    // them.
    clock.advance(ns_of_ticks(70000));
    const std::uint64_t t1 = pit::ticks_now();
    EXPECT_TRUE(timer_sleep_until(deadline, plain_watch())); // long past: returns at once
    EXPECT_LT(pit::ticks_now() - t1, 20u);
}

TEST_F(timer_fixture, SleepEndsOneSpinMarginBeforeTheDeadline) {
    const std::uint64_t deadline = clock.now_ns() + DELAY_UNIT_NS;
    EXPECT_TRUE(timer_sleep_until(deadline, plain_watch()));
    // The sleep stops early on purpose and leaves the last stretch to spin_until_ns, so it must
    // end inside the margin and never past the deadline.
    EXPECT_GE(clock.t, deadline - SPIN_MARGIN_NS);
    EXPECT_LT(clock.t, deadline);
}

TEST_F(timer_fixture, ElapsedTestsCompareAgainstTheirTickCounts) {
    const std::uint32_t start = timer_now32();
    // Five ticks short of 10 ms reads as not elapsed, while a limit 100 ticks lower has already
    // passed; ten more ticks then cross the 10 ms mark.
    clock.advance(ns_of_ticks(10 * TICKS_PER_MS - 5));
    EXPECT_EQ(timer_elapsed_ms(start, 10), 0);
    EXPECT_EQ(timer_elapsed(start, 10 * TICKS_PER_MS - 100), 1);
    clock.advance(ns_of_ticks(10));
    EXPECT_EQ(timer_elapsed_ms(start, 10), 1);
    EXPECT_EQ(timer_elapsed32(start, 10 * TICKS_PER_MS), 1);
}

TEST_F(timer_fixture, Now32HighWordIsTheBiosTickCount) {
    clock.advance(ns_of_ticks(3 * 65536 + 100));
    const std::uint32_t r = timer_now32();
    EXPECT_EQ(r >> 16, 3u);
    EXPECT_NEAR(static_cast<double>(r & 0xFFFF), 100.0, 3.0);
}

// The mode and latch writes as the timer module sends them.
TEST(TimerPorts, StartReadRestoreWriteTheControlWords) {
    test::hook_clock clock;
    test::recording_port port;
    test::scripted_console console;
    port_recorder rec(0);
    test::event_list sink;
    rec.add_sink(sink);
    {
        run_context run(port, clock, console, &rec);
        timer_start();
        (void)timer_now();
        timer_restore();
    }
    std::vector<std::pair<std::uint16_t, std::uint8_t>> got;
    for (const auto& e : sink.events) got.emplace_back(e.address, e.byte);
    // Three writes from timer_start, one from timer_now, three from timer_restore.
    const std::vector<std::pair<std::uint16_t, std::uint8_t>> want{
        {0x43, 0x34}, {0x40, 0x00}, {0x40, 0x00}, {0x43, 0x00}, {0x43, 0x36}, {0x40, 0x00}, {0x40, 0x00}};
    EXPECT_EQ(got, want);
}

// A watcher that ends the wait without a stop request.
struct ending_watch final : wait_watcher {
    int asked = 0;
    void before_sleep() override {}
    // True from the first call on; the increment only leaves proof that the wait asked.
    bool stop_now() override { return ++asked > 0; }
};

TEST_F(timer_fixture, WaitEndsWhenItsWatcherSaysSoWithoutAStopRequest) {
    ending_watch w;
    const std::uint64_t t0 = pit::ticks_now();
    EXPECT_FALSE(timer_wait_ns(DELAY_UNIT_NS, w));
    EXPECT_GT(w.asked, 0);
    EXPECT_LT(pit::ticks_now() - t0, 100u);
}

} // namespace
} // namespace kv
