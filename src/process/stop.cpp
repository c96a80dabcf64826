// SPDX-License-Identifier: GPL-3.0-or-later
#include "process/stop.h"

#include <atomic>

namespace kv {

namespace {
// Lock-free, so both a signal handler and the main flow may set it; the
// compare-exchange keeps the first request even when two race.
std::atomic<int> pending{0};
static_assert(std::atomic<int>::is_always_lock_free);
} // namespace

int stop_code() { return pending.load(std::memory_order_relaxed); }

void request_stop(int exit_code) {
    int none = 0;
    pending.compare_exchange_strong(none, exit_code, std::memory_order_relaxed);
}

void clear_stop() { pending.store(0, std::memory_order_relaxed); }

} // namespace kv
