// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/pty.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "support/child.h"

namespace kv::test {

namespace {

// Reads errno, so it has to follow the failed call directly, before anything else can change it.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// The pointers borrow the strings of `v`, which must stay alive and unchanged until the exec;
// execve finds the end of the list by the null.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

} // namespace

pty_child spawn_on_pty(const pty_spawn& s) {
    if (s.argv.empty()) throw std::runtime_error("spawn_on_pty: no program");
    pty_child c;
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(s.rows);
    ws.ws_col = static_cast<unsigned short>(s.cols);
    char name[128] = {};
    int slave = -1;
    if (openpty(&c.master, &slave, name, nullptr, &ws) != 0) fail("openpty");
    c.slave_name = name;
    fcntl(c.master, F_SETFD, FD_CLOEXEC);
    // dup2 clears close-on-exec on its copies, so the program keeps 0, 1 and 2 while both
    // originals close at the exec.
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // Everything the child needs is built before fork.
    std::vector<char*> argv = c_strings(s.argv);
    std::vector<char*> envp = c_strings(s.env);

    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    c.fork_ns = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
    const pid_t parent = getpid();
    c.pid = fork();
    if (c.pid < 0) fail("fork");
    if (c.pid == 0) {
        die_with_parent(parent);
        // A new session whose controlling terminal is the pty, so /dev/tty is it.
        setsid();
        // Works only for a session leader that has no controlling terminal yet, hence after
        // setsid.
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(s.out_fd >= 0 ? s.out_fd : slave, 1);
        dup2(s.err_fd >= 0 ? s.err_fd : slave, 2);
        sigset_t none;
        sigemptyset(&none);
        // The signal mask and ignored signals survive an exec, so both are reset here.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
        if (s.in_child) s.in_child();
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (s.out_fd >= 0) close(s.out_fd);
    if (s.err_fd >= 0) close(s.err_fd);
    // Once the parent's copy is closed, reads on the master fail with EIO when the child's side is
    // gone too.
    if (s.keep_slave) c.slave = slave;
    else close(slave);
    return c;
}

} // namespace kv::test
