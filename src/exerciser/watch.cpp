// SPDX-License-Identifier: GPL-3.0-or-later
#include "console/console.h"
#include "exerciser/exerciser.h"
#include "process/stop.h"
#include "recording/trace.h"

namespace kv {

namespace {

// Before a wait: the screen shown and the recordings in their files. During
// it: a lost terminal ends a long hold as it ends a key wait.
class screen_watcher final : public wait_watcher {
public:
    void before_sleep() override {
        con_show();
        flush_recordings();
    }
    bool stop_now() override {
        if (con_hung_up()) request_stop(1);
        while (escape_on && !escape && con_key_ready() != 0) {
            const std::uint16_t k = con_getkey();
            // A key without a character: its scan code follows and is no ESC.
            if ((k & 0xFF) == 0 && con_key_ready() != 0) con_getkey();
            escape = (k & 0xFF) == KEY_ESC;
        }
        return stop_code() != 0 || escape;
    }
    bool escape_on = false;
    bool escape = false;
};

screen_watcher watcher;

} // namespace

wait_watcher& screen_watch() { return watcher; }

void watch_escape(bool on) {
    watcher.escape_on = on;
    watcher.escape = false;
}

bool escape_seen() { return watcher.escape; }

} // namespace kv
