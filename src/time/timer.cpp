// SPDX-License-Identifier: GPL-3.0-or-later
#include "time/timer.h"

#include <algorithm>

#include "time/clock.h"
#include "time/pit.h"
#include "time/realtime.h"
#include "process/stop.h"

namespace kv {

namespace {

using pit::bios_ticks;
using pit::port_in;
using pit::io_out;
using pit::PIT_CHANNEL0;
using pit::PIT_CONTROL;

// The I/O recovery delay of a real bus; the emulated timer needs none.
inline void io_delay() {}

// The control word comes first: it makes the channel expect a low and then a high count byte. A
// count of 0 stands for 65536.
void program_channel0(std::uint8_t control) {
    io_out(PIT_CONTROL, control);
    io_delay();
    io_out(PIT_CHANNEL0, 0x00);
    io_delay();
    io_out(PIT_CHANNEL0, 0x00);
}

// The latch command freezes the count, so both bytes belong to one reading. Both must be read, low
// byte first.
std::uint16_t latched_count() {
    io_out(PIT_CONTROL, 0x00);
    io_delay();
    const std::uint8_t lo = port_in(PIT_CHANNEL0);
    const std::uint8_t hi = port_in(PIT_CHANNEL0);
    return static_cast<std::uint16_t>(lo | (hi << 8));
}

} // namespace

void timer_start() { program_channel0(0x34); }

void timer_restore() { program_channel0(0x36); }

// The channel counts down; negating modulo 65536 makes the reading rise: 65535 gives 1.
std::uint16_t timer_now() { return static_cast<std::uint16_t>(0u - latched_count()); }

void timer_wait(std::uint16_t ticks) { (void)timer_wait_ns(ticks_ns(ticks), plain_watch()); }

int timer_elapsed(std::uint32_t start, std::uint16_t ticks) {
    // The 16-bit difference survives one wrap: from 0xFFF0 to 0x0010 is 32 ticks.
    return static_cast<std::uint16_t>(timer_now() - static_cast<std::uint16_t>(start)) >= ticks ? 1 : 0;
}

// Reads the high word on both sides of the low one and retries if it moved; a wrap in between
// would put the result 65536 ticks off.
std::uint32_t timer_now32() {
    for (;;) {
        const std::uint16_t h = bios_ticks();
        const std::uint16_t low = timer_now();
        if (bios_ticks() == h) return (std::uint32_t{h} << 16) | low;
    }
}

int timer_elapsed32(std::uint32_t start, std::uint32_t ticks) {
    return timer_now32() - start >= ticks ? 1 : 0;
}

int timer_elapsed_ms(std::uint32_t start, std::uint16_t ms) {
    return timer_elapsed32(start, std::uint32_t{ms} * TICKS_PER_MS);
}

bool timer_sleep_until(std::uint64_t deadline, wait_watcher& watch) {
    clock_source& clock = sys_clock();
    const std::uint64_t now = clock.now_ns();
    // Something to time: at real-time priority, whatever the steps before did.
    if (now < deadline) before_timed_wait();
    // A deadline smaller than the margin gives 0 here instead of wrapping.
    const std::uint64_t spin_from = deadline - std::min(deadline, SPIN_MARGIN_NS);
    if (now >= spin_from) return true;
    if (stop_code() != 0) return false;
    watch.before_sleep();
    return clock.sleep_until_ns(spin_from, watch);
}

bool timer_wait_ns(std::uint64_t ns, wait_watcher& watch) {
    // Fixed before the sleep, so a late wake-up shortens the spin, not lengthens the wait.
    const std::uint64_t deadline = sys_clock().now_ns() + ns;
    return timer_sleep_until(deadline, watch) && sys_clock().spin_until_ns(deadline);
}

} // namespace kv
