// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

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
    std::optional<page_command> replaced;
    {
        const std::lock_guard<std::mutex> lock(m_);
        replaced = std::move(pending_);
        pending_ = std::move(c);
    }
    const std::uint64_t one = 1;
    if (fd_ >= 0) (void)!write(fd_, &one, sizeof one);
    if (replaced && dropped_) dropped_(*replaced);
}

std::optional<page_command> command_inbox::take() {
    std::uint64_t n = 0;
    // Reset before the slot is emptied: a submit landing in between leaves the descriptor
    // readable, at worst for one empty take. The other way round, its wake-up could be lost.
    if (fd_ >= 0) (void)!read(fd_, &n, sizeof n);
    const std::lock_guard<std::mutex> lock(m_);
    std::optional<page_command> c = std::move(pending_);
    pending_.reset();
    return c;
}

} // namespace kv
