// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Commands from the server's threads to the main thread, which alone runs
// them. Type-ahead as at the terminal, but only while a command runs: then
// only the last one sent waits, and the ones it replaces are dropped and
// told so. With nothing running, commands sent together wait their turn.
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "serve/api.h"

namespace kv {

class command_inbox {
public:
    // Commands waiting with nothing running, at most: more than the command
    // rate lets one page send in a burst, so none is lost to a quick page.
    static constexpr std::size_t MAX_WAITING = 64;

    // `dropped` is told (on the sender's thread, outside the lock) about a
    // command that a later one replaced.
    explicit command_inbox(std::function<void(const page_command&)> dropped);
    ~command_inbox();
    command_inbox(const command_inbox&) = delete;
    command_inbox& operator=(const command_inbox&) = delete;

    // Any thread. A stop or silence also asks a running sweep to end.
    void submit(page_command c);
    // The main thread: the next command, which runs from now until the next
    // take(); nothing (and nothing runs) when none waits.
    std::optional<page_command> take();
    // Readable while a command waits: what the main thread polls.
    int fd() const { return fd_; }
    // True once a stop or silence came since the last clear.
    bool interrupted() const { return interrupt_.load(std::memory_order_acquire); }
    void clear_interrupt() { interrupt_.store(false, std::memory_order_release); }

private:
    std::function<void(const page_command&)> dropped_;
    std::mutex m_;
    std::deque<page_command> waiting_;
    bool running_ = false;
    std::atomic<bool> interrupt_{false};
    int fd_;
};

} // namespace kv
