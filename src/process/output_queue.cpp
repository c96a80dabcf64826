// SPDX-License-Identifier: GPL-3.0-or-later
#include "process/output_queue.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "process/signals.h"
#include "process/stop.h"

namespace kv {

// Sends queued bytes to a descriptor and keeps whatever it does not take. write_some writes until
// the queue is empty, the descriptor is full or an error occurs; write_until repeats it, sleeping
// in ppoll in between. The descriptor must be non-blocking, or the write itself could outlast the
// deadline.
output_queue::state output_queue::write_some(int fd) {
    std::size_t done = 0;
    state s = state::pending;
    for (;;) {
        if (done == unsent_.size()) {
            s = state::empty;
            break;
        }
        const ssize_t n = ::write(fd, unsent_.data() + done, unsent_.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        // A write that returns 0 sets no errno, so EIO stands in.
        error_ = n < 0 ? errno : EIO;
        s = state::failed;
        break;
    }
    // Runs after a failure too, so bytes already sent are not sent twice.
    unsent_.erase(0, done);
    return s;
}

output_queue::state output_queue::write_until(int fd, std::chrono::steady_clock::time_point deadline, bool stop_ends) {
    using clock = std::chrono::steady_clock;
    for (;;) {
        const state s = write_some(fd);
        if (s != state::pending) return s;
        if ((stop_ends && stop_code() != 0) || clock::now() >= deadline) return s;
        sigset_t block = stop_signals(), old;
        ::pthread_sigmask(SIG_BLOCK, &block, &old);
        short got = 0;
        // Asked again now that the signals are blocked, to catch a stop that came just before.
        if (!stop_ends || stop_code() == 0) {
            pollfd p{fd, POLLOUT, 0};
            const auto left = std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock::now()).count());
            const timespec t{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
            if (::ppoll(&p, 1, &t, &old) > 0) got = p.revents;
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if ((got & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            // The write says why, where it still can.
            if (write_some(fd) == state::pending) {
                error_ = EIO;
                return state::failed;
            }
            return unsent_.empty() ? state::empty : state::failed;
        }
    }
}

} // namespace kv
