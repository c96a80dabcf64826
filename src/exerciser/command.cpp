// SPDX-License-Identifier: GPL-3.0-or-later
#include "exerciser/command.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace kv {

// Passes commands between threads through a mutex-guarded list, with an eventfd that turns
// readable after a submit.
command_queue::command_queue() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

command_queue::~command_queue() {
    if (fd_ >= 0) ::close(fd_);
}

void command_queue::submit(const command& c) {
    {
        const std::lock_guard<std::mutex> lock(m_);
        queued_.push_back(c);
    }
    if (fd_ >= 0) {
        const std::uint64_t one = 1;
        // A full counter still leaves the descriptor readable: nothing lost.
        (void)!::write(fd_, &one, sizeof one);
    }
}

std::vector<command> command_queue::take() {
    // The counter is reset before the swap: a submit in between at worst causes an empty take
    // later, while the reverse order could clear the signal of a command still queued.
    if (fd_ >= 0) {
        std::uint64_t n = 0;
        (void)!::read(fd_, &n, sizeof n);
    }
    std::vector<command> out;
    const std::lock_guard<std::mutex> lock(m_);
    out.swap(queued_);
    return out;
}

} // namespace kv
