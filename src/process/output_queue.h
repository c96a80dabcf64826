// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Output for a descriptor that must never hold the program up: the
// terminal, a recording, a FIFO whose reader stalls. What the descriptor does
// not take at once waits here; only an explicit, bounded wait blocks.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

class output_queue {
public:
    // Where a write of the queue left it.
    enum class state : unsigned char {
        empty,   // everything went out
        pending, // the descriptor took no more for now
        failed,  // a write failed or the descriptor hung up; error() is the errno
    };

    void append(std::string_view s) { unsent_.append(s); }
    std::size_t size() const { return unsent_.size(); }
    bool empty() const { return unsent_.empty(); }
    void clear() { unsent_.clear(); }
    int error() const { return error_; }

    // Writes what the non-blocking `fd` takes now, never waiting.
    state write_some(int fd);
    // Writes, waiting for room while something is left, until `deadline`.
    // With `stop_ends` a stop request ends the wait (none is started after
    // one); the stop signals are let through only inside the wait, so none
    // slips in between the check and the sleep. Held signals stay held.
    state write_until(int fd, std::chrono::steady_clock::time_point deadline, bool stop_ends);

private:
    std::string unsent_;
    int error_ = 0;
};

} // namespace kv
