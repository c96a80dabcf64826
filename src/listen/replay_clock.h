// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// --fast: a run on the simulated port replaying a WAV has nothing that keeps
// real time, so its clock skips every wait and hold to its deadline. The
// steps keep their times on the trace's clock and the replay's samples
// theirs, so the report is the one a real-time run on an idle machine
// gives, in a moment, whatever else the machine is doing.
#include <atomic>
#include <cstdint>

#include "process/stop.h"
#include "time/clock.h"

namespace kv {

class replay_clock final : public clock_source {
public:
    // Starts at `now_ns` (the monotonic clock's now, where the trace's origin is).
    explicit replay_clock(std::uint64_t now_ns) : t_(now_ns) {}
    // A nanosecond a reading: what spins until a deadline on the clock's
    // readings (a send's precise write) gets there.
    std::uint64_t now_ns() override { return t_.fetch_add(1) + 1; }
    bool sleep_until_ns(std::uint64_t t, wait_watcher& watch) override {
        if (watch.stop_now() || stop_code() != 0) return false;
        jump_to(t);
        return true;
    }
    bool spin_until_ns(std::uint64_t deadline) override {
        if (stop_code() != 0) return false;
        jump_to(deadline);
        return true;
    }

private:
    void jump_to(std::uint64_t t) {
        std::uint64_t was = t_.load();
        while (was < t && !t_.compare_exchange_weak(was, t)) {
        }
    }
    std::atomic<std::uint64_t> t_;
};

} // namespace kv
