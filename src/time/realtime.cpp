// SPDX-License-Identifier: GPL-3.0-or-later
#include "time/realtime.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>

namespace kv {

namespace {
// The lowest real-time priority: ahead of every ordinary process (a busy
// machine cannot delay the wake-up), behind any real-time task the system has.
constexpr int RT_PRIORITY = 1;
} // namespace

bool try_realtime() {
    sched_param p{};
    p.sched_priority = RT_PRIORITY;
    // Reset on fork: nothing the program starts inherits the priority.
    const bool fifo = sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &p) == 0;
    if (!fifo) {
        // Ordinary processes get 50 us of timer slack by default; the waits
        // want their wake-up where they asked for it.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        return false;
    }
    // No page fault stalls inside a pulse.
    return mlockall(MCL_CURRENT | MCL_FUTURE) == 0;
}

} // namespace kv
