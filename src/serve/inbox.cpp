// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace kv {

// Hands commands over through a single slot guarded by the mutex, with an eventfd as the wake-up.
// submit fills the slot and then signals; the main thread polls fd() and calls take, which empties
// both.
command_inbox::command_inbox(std::function<void(const page_command&)> dropped)
    : dropped_(std::move(dropped)), fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

command_inbox::~command_inbox() {
    if (fd_ >= 0) close(fd_);
}

void command_inbox::submit(page_command c) {
    if (c.what == page_command::kind::stop || c.what == page_command::kind::silence)
        interrupt_.store(true, std::memory_order_release);
    std::vector<page_command> replaced;
    {
        const std::lock_guard<std::mutex> lock(m_);
        // Typed ahead of a command that runs, only the newest waits; with
        // nothing running, a full queue loses its oldest.
        while (!waiting_.empty() && (running_ || waiting_.size() >= MAX_WAITING)) {
            replaced.push_back(std::move(waiting_.front()));
            waiting_.pop_front();
        }
        waiting_.push_back(std::move(c));
    }
    const std::uint64_t one = 1;
    if (fd_ >= 0) (void)!write(fd_, &one, sizeof one);
    if (dropped_)
        for (const page_command& r : replaced) dropped_(r);
}

std::optional<page_command> command_inbox::take() {
    std::uint64_t n = 0;
    if (fd_ >= 0) (void)!read(fd_, &n, sizeof n);
    const std::lock_guard<std::mutex> lock(m_);
    running_ = !waiting_.empty();
    if (!running_) return std::nullopt;
    page_command c = std::move(waiting_.front());
    waiting_.pop_front();
    // More wait: the main thread finds the descriptor readable again.
    if (!waiting_.empty() && fd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!write(fd_, &one, sizeof one);
    }
    return c;
}

} // namespace kv
