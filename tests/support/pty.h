// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One program started on a pseudo-terminal, as a person would run it in a
// terminal window: the pty is its controlling terminal and its standard
// input. Shared by the end-to-end tests and the benchmark. No test framework.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kv::test {

struct pty_spawn {
    std::vector<std::string> argv; // argv[0] is the program's path
    std::vector<std::string> env;  // the child's whole environment
    int cols = 80;
    int rows = 25;
    // The child's stdout and stderr; -1 puts them on the terminal too.
    int out_fd = -1;
    int err_fd = -1;
    // Leaves the slave side open in the parent (to look at its input queue).
    bool keep_slave = false;
    // Runs in the child just before exec; async-signal-safe calls only.
    std::function<void()> in_child;
};

struct pty_child {
    pid_t pid = -1;
    int master = -1; // close-on-exec; blocking
    int slave = -1;  // open only with keep_slave; close-on-exec
    std::string slave_name;
    // CLOCK_MONOTONIC just before the fork: the program started after it.
    std::uint64_t fork_ns = 0;
};

// Forks and execs `s.argv` in a new session on a new pty of the given size,
// with every signal at its default and none blocked, killed when the calling
// thread ends; the child leads its own process group. `out_fd` and `err_fd`
// are closed in the parent. Throws std::runtime_error naming the call that
// failed; a failed exec ends the child with status 127.
pty_child spawn_on_pty(const pty_spawn& s);

} // namespace kv::test
