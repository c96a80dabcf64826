#include "time/clock.h"

#include <algorithm>
#include <cerrno>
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

void mono_clock::wait_until_ns(std::uint64_t deadline, wait_watcher& watch) {
    // A stop request comes from a signal handler, which ends a sleep at once
    // (EINTR); the slice only bounds how long a signal that lands just before
    // a sleep can go unnoticed. Each wake-up costs CPU, so slices are long.
    constexpr std::uint64_t SLICE_NS = 10'000'000;
    // The last sleep is short: a CPU that slept only briefly wakes faster
    // (12 us median here, against 78 us after a 26 ms sleep).
    constexpr std::uint64_t APPROACH_NS = 2'000'000;
    for (;;) {
        if (watch.stop_now() || stop_code() != 0) return;
        const std::uint64_t now = mono_now();
        if (now >= deadline) return;
        if (deadline - now <= SPIN_MARGIN_NS) break;
        const std::uint64_t spin_from = deadline - SPIN_MARGIN_NS;
        std::uint64_t wake = spin_from;
        if (spin_from - now > APPROACH_NS) wake = std::min(spin_from - APPROACH_NS, now + SLICE_NS);
        const timespec ts{static_cast<time_t>(wake / 1'000'000'000ull), static_cast<long>(wake % 1'000'000'000ull)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
    // At most SPIN_MARGIN_NS of spinning, even at real-time priority.
    while (mono_now() < deadline) {
        if (stop_code() != 0) return;
    }
}

clock_source& sys_clock() { return *bound; }

void bind_clock(clock_source* c) { bound = c != nullptr ? c : &default_clock; }

} // namespace kv
