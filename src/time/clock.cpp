// SPDX-License-Identifier: GPL-3.0-or-later
#include "time/clock.h"

#include <algorithm>
#include <ctime>

#include "process/stop.h"

namespace kv {

namespace {

mono_clock default_clock;
clock_source* bound = &default_clock;

std::uint64_t mono_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

} // namespace

std::uint64_t mono_clock::now_ns() { return mono_now(); }

bool mono_clock::sleep_until_ns(std::uint64_t t, wait_watcher& watch) {
    // A stop request comes from a signal handler, which ends a sleep at once
    // (EINTR); the slice only bounds how long a signal that lands just before
    // a sleep can go unnoticed. Each wake-up costs CPU, so slices are long.
    constexpr std::uint64_t SLICE_NS = 10'000'000;
    // The last sleep is short: a CPU that slept only briefly wakes faster
    // (12 us median here, against 78 us after a 26 ms sleep).
    constexpr std::uint64_t APPROACH_NS = 2'000'000;
    for (;;) {
        if (watch.stop_now() || stop_code() != 0) return false;
        const std::uint64_t now = mono_now();
        if (now >= t) return true;
        std::uint64_t wake = t;
        if (t - now > APPROACH_NS) wake = std::min(t - APPROACH_NS, now + SLICE_NS);
        const timespec ts{static_cast<time_t>(wake / 1'000'000'000ull), static_cast<long>(wake % 1'000'000'000ull)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
}

bool mono_clock::spin_until_ns(std::uint64_t deadline) {
    // On the raw clock, even at real-time priority: the first reading at or
    // past the deadline ends it.
    while (mono_now() < deadline) {
        if (stop_code() != 0) return false;
    }
    return true;
}

clock_source& sys_clock() { return *bound; }

void bind_clock(clock_source* c) { bound = c != nullptr ? c : &default_clock; }

} // namespace kv
