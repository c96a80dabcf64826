// SPDX-License-Identifier: GPL-3.0-or-later
#include "time/realtime.h"

#include <link.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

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
// A thread that has not blocked for GIVE_WAY_AFTER_NS is running steps that
// wait for nothing: no timing is lost if it runs as an ordinary process, and
// at real-time priority it would hold the processor (the kernel's throttle is
// off on many machines, or leaves others a few per cent).
constexpr std::uint64_t GIVE_WAY_AFTER_NS = 20'000'000;

std::uint64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// How many times the calling thread has blocked (slept or waited for I/O);
// being preempted does not count.
long times_blocked() {
    rusage use{};
    getrusage(RUSAGE_THREAD, &use);
    return use.ru_nvcsw;
}

// The calling thread's last look (when, and how often it had blocked then)
// and whether it was made ordinary. Per thread, as the policy is.
struct thread_share {
    std::uint64_t looked_ns = 0;
    long blocked = -1;
    bool ordinary = false;
};
thread_local thread_share share;

bool set_policy(int policy, int priority) {
    sched_param p{};
    p.sched_priority = priority;
    return sched_setscheduler(0, policy | SCHED_RESET_ON_FORK, &p) == 0;
}

void take_realtime_back() {
    if (share.ordinary && set_policy(SCHED_FIFO, RT_PRIORITY)) share.ordinary = false;
}

} // namespace

void between_steps() {
    const std::uint64_t now = mono_ns();
    if (now - share.looked_ns < GIVE_WAY_AFTER_NS) return;
    const long blocked = times_blocked();
    if (blocked != share.blocked) {
        // Blocked since (a session that waited for its next command): what
        // comes next may be timed, or start a thread that copies this one's
        // priority.
        take_realtime_back();
    } else if (!share.ordinary && (sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_FIFO) {
        share.ordinary = set_policy(SCHED_OTHER, 0);
    }
    share.looked_ns = now;
    share.blocked = blocked;
}

void before_timed_wait() {
    if (share.ordinary) take_realtime_back();
}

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
    // A run made ordinary between steps takes the priority back at its next
    // timed wait, also after raw I/O gave up root: the limit allows it then.
    rlimit rt{};
    if (getrlimit(RLIMIT_RTPRIO, &rt) == 0 && rt.rlim_cur < RT_PRIORITY) {
        rt.rlim_cur = RT_PRIORITY;
        rt.rlim_max = std::max<rlim_t>(rt.rlim_max, RT_PRIORITY);
        setrlimit(RLIMIT_RTPRIO, &rt);
    }
    return true;
}

} // namespace kv
