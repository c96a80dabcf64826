// SPDX-License-Identifier: GPL-3.0-or-later
// The timer module with the plain busy wait, for the comparison binary
// kvbench_plainwait only: a 16-bit difference polled in a loop, one
// timer_wait(DELAY_UNIT) per delay unit. Stands in for src/time/timer.cpp at link
// time, so it defines every function of timer.h.
#include "time/timer.h"

#include "time/clock.h"
#include "time/pit.h"

namespace kv {

namespace {

void program_channel0(std::uint8_t control) {
    pit::io_out(pit::PIT_CONTROL, control);
    pit::io_out(pit::PIT_CHANNEL0, 0x00);
    pit::io_out(pit::PIT_CHANNEL0, 0x00);
}

// The count a latch command would give, read without the latch write, so the
// trace is not flooded by millions of latch commands (one per poll).
std::uint16_t plain_now() { return static_cast<std::uint16_t>(pit::ticks_now()); }

} // namespace

void timer_start() { program_channel0(0x34); }
void timer_restore() { program_channel0(0x36); }

std::uint16_t timer_now() { return plain_now(); }

void timer_wait(std::uint16_t ticks) {
    const std::uint16_t s = plain_now();
    while (static_cast<std::uint16_t>(plain_now() - s) < ticks) {
    }
}

int timer_elapsed(std::uint32_t start, std::uint16_t ticks) {
    return static_cast<std::uint16_t>(timer_now() - static_cast<std::uint16_t>(start)) >= ticks ? 1 : 0;
}

std::uint32_t timer_now32() { return static_cast<std::uint32_t>(pit::ticks_now()); }

int timer_elapsed32(std::uint32_t start, std::uint32_t ticks) { return timer_now32() - start >= ticks ? 1 : 0; }

int timer_elapsed_ms(std::uint32_t start, std::uint16_t ms) {
    return timer_elapsed32(start, std::uint32_t{ms} * TICKS_PER_MS);
}

// The whole units still missing to the deadline, waited one timer_wait at a
// time from now: one unit per burst edge, `hold` units for a pulse, each
// counted from the call as the plain program does. The port's spin then
// finds the deadline passed and sends at once.
bool timer_sleep_until(std::uint64_t deadline, wait_watcher&) {
    const std::uint64_t now = sys_clock().now_ns();
    const std::uint64_t left = deadline > now ? deadline - now : 0;
    for (std::uint64_t units = (left + DELAY_UNIT_NS - 1) / DELAY_UNIT_NS; units > 0; --units) timer_wait(DELAY_UNIT);
    return true;
}

// A script's wait, busy-waited like the holds.
bool timer_wait_ns(std::uint64_t ns, wait_watcher& watch) { return timer_sleep_until(sys_clock().now_ns() + ns, watch); }

} // namespace kv
