// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// For a test's child between fork and exec (async-signal-safe calls only).
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>

namespace kv::test {

// The child is killed when the thread that forked it ends: a test killed on
// its timeout leaves no program behind writing its logs. `parent` is
// getpid() taken before the fork: a parent already gone ends the child now.
inline void die_with_parent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
}

} // namespace kv::test
