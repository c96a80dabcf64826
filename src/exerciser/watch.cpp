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
        return stop_code() != 0;
    }
};

} // namespace

wait_watcher& screen_watch() {
    static screen_watcher w;
    return w;
}

} // namespace kv
