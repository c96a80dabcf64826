// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Time source behind the emulated PC timer, the trace time stamps and the waits.
#include <cstdint>

#include "process/watch.h"

namespace kv {

class clock_source {
public:
    virtual ~clock_source() = default;
    // Nanoseconds since an arbitrary fixed origin; never decreases.
    virtual std::uint64_t now_ns() = 0;
    // Sleeps until about `t` (a late wake-up is the scheduler's) and returns
    // true, or false earlier when a stop was requested or `watch` asks to stop.
    virtual bool sleep_until_ns(std::uint64_t t, wait_watcher& watch) = 0;
    // Busy-waits on the clock itself until now_ns() >= deadline and returns
    // true, or false earlier when a stop was requested. Meant for the last
    // SPIN_MARGIN_NS of a wait only.
    virtual bool spin_until_ns(std::uint64_t deadline) = 0;
};

// Sleep-then-spin margin: the waits sleep until this long before a deadline and
// spin the rest, so a late wake-up from the scheduler still ends on time.
// Measured on the 15-core VM this was tuned on (SCHED_FIFO): the wake-up from
// the last short sleep was late by 12 us median, 138 us p99, 193 us max, with
// rare stalls of 0.6-1.2 ms that no affordable margin covers; 150 us let a
// loaded pulse end 78 us late, 500 and 800 us bought no better pulses for
// 0.6 and 1.5 points more CPU per 26 ms unit.
inline constexpr std::uint64_t SPIN_MARGIN_NS = 300'000;

// CLOCK_MONOTONIC; sleeps with clock_nanosleep(TIMER_ABSTIME), asking the
// watcher once per sleep slice whether to stop.
class mono_clock final : public clock_source {
public:
    std::uint64_t now_ns() override;
    bool sleep_until_ns(std::uint64_t t, wait_watcher& watch) override;
    bool spin_until_ns(std::uint64_t deadline) override;
};

// The clock everything reads; a mono_clock unless a run bound another.
clock_source& sys_clock();

// Makes `c` the clock sys_clock() gives (nullptr: the monotonic clock again).
// The run context is its one caller.
void bind_clock(clock_source* c);

} // namespace kv
