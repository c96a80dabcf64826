// SPDX-License-Identifier: GPL-3.0-or-later
// The one non-blocking writer of the terminal and the recordings, on a real pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include "process/output_queue.h"
#include "process/stop.h"

namespace kv {
namespace {

struct pipe_pair {
    int r = -1, w = -1;
    pipe_pair() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~pipe_pair() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
    std::string drain() const {
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = ::read(r, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        return got;
    }
};

using clock = std::chrono::steady_clock;

TEST(OutputQueue, WritesWhatFitsKeepsTheRestAndFailsOnceTheReaderIsGone) {
    pipe_pair p;
    ASSERT_GE(p.w, 0);
    const int size = ::fcntl(p.w, F_GETPIPE_SZ);
    ASSERT_GT(size, 0);
    output_queue q;
    q.append("hello");
    EXPECT_EQ(q.write_some(p.w), output_queue::state::empty);
    EXPECT_EQ(p.drain(), "hello");

    // More than the pipe holds: the rest waits, and a bounded wait gives up on a reader that takes nothing.
    const std::string big(static_cast<std::size_t>(size) + 100, 'x');
    q.append(big);
    EXPECT_EQ(q.write_some(p.w), output_queue::state::pending);
    EXPECT_EQ(q.size(), 100u);
    const auto t0 = clock::now();
    EXPECT_EQ(q.write_until(p.w, t0 + std::chrono::milliseconds(20), true), output_queue::state::pending);
    EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(20));
    // A stop ends such a wait at once, unless the wait is the end's own.
    request_stop(143);
    const auto t1 = clock::now();
    EXPECT_EQ(q.write_until(p.w, t1 + std::chrono::seconds(5), true), output_queue::state::pending);
    EXPECT_LT(clock::now() - t1, std::chrono::seconds(1));
    clear_stop();
    EXPECT_EQ(p.drain().size(), static_cast<std::size_t>(size));
    EXPECT_EQ(q.write_until(p.w, clock::now() + std::chrono::seconds(5), false), output_queue::state::empty);
    EXPECT_EQ(p.drain(), std::string(100, 'x'));

    // The reader gone: a failed write, with its errno.
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old);
    ::close(p.r);
    p.r = -1;
    q.append("lost");
    EXPECT_EQ(q.write_until(p.w, clock::now() + std::chrono::seconds(5), false), output_queue::state::failed);
    EXPECT_EQ(q.error(), EPIPE);
    ::sigaction(SIGPIPE, &old, nullptr);
}

} // namespace
} // namespace kv
