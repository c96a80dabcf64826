// SPDX-License-Identifier: GPL-3.0-or-later
#include "time/realtime.h"

#include <link.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <cstdint>

namespace kv {

namespace {
// The lowest real-time priority: ahead of every ordinary process (a busy
// machine cannot delay the wake-up), behind any real-time task the system has.
constexpr int RT_PRIORITY = 1;

// Faults in and locks the program's own segments: the writes and waits run
// from them, so none of their pages has to be read back from disk mid-pulse.
int lock_own_segments(dl_phdr_info* info, std::size_t, void* done) {
    if (*static_cast<bool*>(done)) return 1;
    *static_cast<bool*>(done) = true; // the first object listed is the program itself
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        mlock(reinterpret_cast<const void*>(info->dlpi_addr + ph.p_vaddr), ph.p_memsz);
    }
    return 1;
}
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
    // No page fault stalls inside a pulse. Pages are locked as they are first
    // touched rather than all at once: the audio libraries map some 200 MB
    // (codecs for files the program never opens) that would otherwise be
    // read in and held. What the run uses is touched before the first pulse:
    // the program's own code below, the rest by the start and the first reset.
    if (mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) != 0 && mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
        return false;
    bool done = false;
    dl_iterate_phdr(lock_own_segments, &done);
    return true;
}

} // namespace kv
