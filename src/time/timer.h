// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Interval-timer module over channel 0 of the PC timer (ports 0x40, 0x43) and
// the BIOS tick count. Keeps no state of its own. The exerciser times with
// timer_sleep_until and timer_wait_ns; timer_wait and the elapsed tests are kept on purpose
// as the module's whole interface (the tests and the plain-wait comparison
// build of the benchmarks use them).
#include <cstdint>

#include "process/watch.h"
#include "time/units.h"

namespace kv {

inline constexpr std::uint16_t TICKS_PER_MS = PIT_HZ / 1000;

// Channel 0 to mode 2 (rate generator), reload 65536.
void timer_start();
// Channel 0 back to mode 3 (square wave), reload 65536.
void timer_restore();
// 16-bit reading, rising one per tick and wrapping every 65536 ticks.
std::uint16_t timer_now();
// Returns after at least `ticks` ticks (early only for a stop request).
void timer_wait(std::uint16_t ticks);
// 1 if at least `ticks` ticks have passed since the low word of `start`.
int timer_elapsed(std::uint32_t start, std::uint16_t ticks);
// 32-bit reading: BIOS tick count in the high word, timer_now() in the low word.
std::uint32_t timer_now32();
// 1 if at least `ticks` ticks have passed since the 32-bit mark `start`.
int timer_elapsed32(std::uint32_t start, std::uint32_t ticks);
// 1 if at least `ms` times TICKS_PER_MS ticks have passed since `start`.
int timer_elapsed_ms(std::uint32_t start, std::uint16_t ms);
// Sleeps towards `deadline`, a time of the bound clock (a send's mark plus
// ticks_ns of the hold), and returns true once it is at most SPIN_MARGIN_NS
// away or past. The caller spins out the rest on the clock itself where it
// acts at the deadline, so that nothing but that spin lies between the
// wake-up and the deadline. Returns false early when a stop was requested or
// `watch` asked to stop. Calls watch.before_sleep() once, if it sleeps at
// all. A 64-bit nanosecond deadline does not wrap, however late the call.
bool timer_sleep_until(std::uint64_t deadline, wait_watcher& watch);
// Returns true once `ns` nanoseconds of the bound clock have passed (a sleep,
// then the last SPIN_MARGIN_NS spun), or false early when a stop was requested
// or `watch` asked to stop. For waits that no edge is timed against.
bool timer_wait_ns(std::uint64_t ns, wait_watcher& watch);

} // namespace kv
