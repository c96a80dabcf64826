// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A test's child: what it does between fork and exec (async-signal-safe
// calls only), and how the test waits for it.
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace kv::test {

// The child is killed when the thread that forked it ends: a test killed on
// its timeout leaves no program behind writing its logs. `parent` is
// getpid() taken before the fork: a parent already gone ends the child now.
inline void die_with_parent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
}

// Exit status, 128 + signal, or -1 when the child still runs after `limit`.
// `pid` becomes -1 once it is reaped, so a destructor does not kill it again.
inline int wait_child(pid_t& pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            pid = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace kv::test
