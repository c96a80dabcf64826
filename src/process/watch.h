// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a wait asks of the code that waits. The layers that block (the clock's
// timed waits, the console's key read) know nothing of screens, files or
// terminals; their caller's watcher does.
namespace kv {

class wait_watcher {
public:
    virtual ~wait_watcher() = default;
    // Called once before a wait first blocks: bring the screen and the
    // recordings up to date, so nothing of that lands inside the wait.
    virtual void before_sleep() = 0;
    // Asked before each sleep slice; true ends the wait early. May request a
    // stop itself (a hung-up terminal). Must not block.
    virtual bool stop_now() = 0;
};

// Shows nothing; stops for a stop request only.
wait_watcher& plain_watch();

} // namespace kv
