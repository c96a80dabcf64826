// SPDX-License-Identifier: GPL-3.0-or-later
// A run at real-time priority that never sleeps, beside an ordinary process
// on the same processor.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pty_session.h"
#include "support/child.h"
#include "support/param_name.h"

namespace {

using namespace std::chrono_literals;

// The first processor this test may run on.
int first_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) return c;
    return 0;
}

void pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// A child pinned to `cpu` that dies with the test; `body` runs in it
// (async-signal-safe calls only) and must not return.
template <typename F> pid_t pinned_child(int cpu, F body) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        kv::test::die_with_parent(parent);
        setsid();
        pin(cpu);
        body();
        _exit(127);
    }
    return pid;
}


struct reaped {
    pid_t pid;
    ~reaped() {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The policy kvbench's run has now, without the reset-on-fork flag; -1 once it ended.
int policy_of(pid_t pid) {
    const int p = sched_getscheduler(pid);
    return p < 0 ? -1 : p & ~SCHED_RESET_ON_FORK;
}

// Polls until `pid` has `policy` or `limit` passed; whether it had it.
bool comes_to(pid_t pid, int policy, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const int p = policy_of(pid);
        if (p == policy) return true;
        if (p < 0 || std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
}

// Whether a process of this user may take SCHED_FIFO, asked in a child.
bool realtime_allowed() {
    const pid_t pid = fork();
    if (pid == 0) {
        sched_param p{};
        p.sched_priority = 1;
        _exit(sched_setscheduler(0, SCHED_FIFO, &p) == 0 ? 0 : 1);
    }
    int st = 0;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Waits until `pid` has used `ms` of processor time (its start takes a few):
// then it is inside steps that never sleep. False if it ended first.
bool in_its_loop(pid_t pid, std::uint64_t ms = 100) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/schedstat");
        std::uint64_t ns = 0;
        if (!(stat >> ns)) return false;
        if (ns >= ms * 1'000'000) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// kvbench --sim --run on a script of `text`, pinned to `cpu`, its step log
// to /dev/null (nothing it writes ever blocks it).
pid_t start_run(const std::string& text, int cpu) {
    const std::string script = e2e::scratch_dir() + "/steps.kvs";
    std::ofstream(script) << text;
    std::vector<std::string> args_s{e2e::kvbench_path(), "--sim", "--run", script};
    std::vector<char*> argv;
    for (std::string& a : args_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    static char env0[] = "PATH=/usr/bin:/bin";
    static char* envp[] = {env0, nullptr};
    return pinned_child(cpu, [&] {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execve(argv[0], argv.data(), envp);
    });
}

constexpr const char* NO_RT = "kvbench gets no real-time priority here (not root, no RLIMIT_RTPRIO): the kernel shares the processor";

struct never_sleeps {
    const char* what;
    const char* script;
};

class RealTime : public testing::TestWithParam<never_sleeps> {};

// The other process has a fixed amount of work (about a tenth of a second of
// processor time) and a deadline of 30 s: before, it got no turn while the
// run held the processor at SCHED_FIFO (or, on a kernel that keeps a few
// per cent for ordinary processes, 50 ms a second), and the run stayed there.
TEST_P(RealTime, ARunThatNeverSleepsLeavesAnOrdinaryProcessOnItsProcessorItsTurn) {
    if (!realtime_allowed()) GTEST_SKIP() << NO_RT;
    const int cpu = first_cpu();
    reaped run{start_run(GetParam().script, cpu)};
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(in_its_loop(run.pid));
    EXPECT_TRUE(comes_to(run.pid, SCHED_OTHER, 10s)) << GetParam().what << ": the run kept real-time priority";

    reaped work{pinned_child(cpu, [] {
        volatile std::uint64_t n = 0;
        for (std::uint64_t i = 0; i < 200'000'000; ++i) n = n + i;
        _exit(0);
    })};
    EXPECT_EQ(kv::test::wait_child(work.pid, 30s), 0) << GetParam().what << ": the ordinary process got no turn beside the run";
    // And the run still runs, and stops as ever.
    ASSERT_EQ(kill(run.pid, SIGTERM), 0);
    EXPECT_EQ(kv::test::wait_child(run.pid, 10s), 128 + SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Runs, RealTime,
                         testing::Values(never_sleeps{"waits of 0", "board 0\ntoggle 0\nrepeat 1000000 {\nrepeat 1000000 {\nwait 0ms\n}\n}\n"},
                                         never_sleeps{"no waits", "board 0\nrepeat forever {\ntoggle 0\n}\n"}),
                         kv::test::by_what{});

// A run made ordinary by steps that wait for nothing has real-time priority
// again for its next timed wait (its wake-up, spin and the edge after them).
TEST(RealTime, ATimedWaitAfterStepsThatNeverSleepHasRealTimePriorityAgain) {
    if (!realtime_allowed()) GTEST_SKIP() << NO_RT;
    // The toggles take about a second of processor time.
    reaped run{start_run("board 0\nrepeat 1000000 {\ntoggle 0\n}\nwait 60s\n", first_cpu())};
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(in_its_loop(run.pid));
    ASSERT_TRUE(comes_to(run.pid, SCHED_OTHER, 10s)) << "the toggles kept real-time priority";
    EXPECT_TRUE(comes_to(run.pid, SCHED_FIFO, 30s)) << "the wait did not take it back";
    ASSERT_EQ(kill(run.pid, SIGTERM), 0);
    EXPECT_EQ(kv::test::wait_child(run.pid, 10s), 128 + SIGTERM);
}

} // namespace
