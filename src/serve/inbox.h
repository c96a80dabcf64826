// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Commands from the server's threads to the main thread, which alone runs
// them. Type-ahead as at the terminal: while a command runs, only the last
// one sent waits; the one it replaces is dropped, and told so.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include "serve/api.h"

namespace kv {

class command_inbox {
public:
    // `dropped` is told (on the sender's thread, outside the lock) about a
    // command that a later one replaced.
    explicit command_inbox(std::function<void(const page_command&)> dropped);
    ~command_inbox();
    command_inbox(const command_inbox&) = delete;
    command_inbox& operator=(const command_inbox&) = delete;

    // Any thread. A stop or silence also asks a running sweep to end.
    void submit(page_command c);
    // The main thread: the waiting command, if any.
    std::optional<page_command> take();
    // Readable while a command waits: what the main thread polls.
    int fd() const { return fd_; }
    // True once a stop or silence came since the last clear.
    bool interrupted() const { return interrupt_.load(std::memory_order_acquire); }
    void clear_interrupt() { interrupt_.store(false, std::memory_order_release); }

private:
    std::function<void(const page_command&)> dropped_;
    std::mutex m_;
    std::optional<page_command> pending_;
    std::atomic<bool> interrupt_{false};
    int fd_;
};

} // namespace kv
