#pragma once
// Interval-timer module over channel 0 of the PC timer (ports 0x40, 0x43) and
// the BIOS tick count. Keeps no state of its own. The exerciser times with
// timer_wait_from alone; timer_wait and the elapsed tests are kept on purpose
// as the module's whole interface (the tests and the plain-wait comparison
// build of the benchmarks use them).
#include <cstdint>

#include "process/watch.h"

namespace kv {

inline constexpr std::uint16_t TICKS_PER_MS = 1193;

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
// 1 if at least `ms` times 1193 ticks have passed since `start`.
int timer_elapsed_ms(std::uint32_t start, std::uint16_t ms);
// Returns once more than `ticks` ticks have passed since the 32-bit mark
// `start` (a 32-bit reading does not wrap within an hour), or early when a
// stop was requested or `watch` asked to stop. Deadlines from one mark keep
// long holds from adding up lateness. Returns false when it ended early.
bool timer_wait_from(std::uint32_t start, std::uint32_t ticks, wait_watcher& watch);

} // namespace kv
