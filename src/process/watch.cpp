// SPDX-License-Identifier: GPL-3.0-or-later
#include "process/watch.h"

#include "process/stop.h"

namespace kv {

namespace {

// Supplies one shared, stateless watcher that lets a wait go on until stop_code() is no longer 0.
class plain final : public wait_watcher {
public:
    void before_sleep() override {}
    bool stop_now() override { return stop_code() != 0; }
};

} // namespace

wait_watcher& plain_watch() {
    static plain w;
    return w;
}

} // namespace kv
