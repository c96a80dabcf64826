#include "exerciser/run_binding.h"

#include "output/output.h"
#include "time/pit.h"

namespace kv {

run_binding::run_binding(lpt_backend& port, clock_source& clock, console_device& console, wait_watcher& watch,
                         port_recorder* recorder)
    : recorder_(recorder) {
    bind_clock(&clock);
    bind_lpt(&port);
    bind_recorder(recorder);
    con_bind(&console, watch);
    output_clear();
    pit::reset();
}

run_binding::~run_binding() {
    con_bind(nullptr, plain_watch());
    if (recorder_ != nullptr) recorder_->finish();
    bind_recorder(nullptr);
    bind_lpt(nullptr);
    bind_clock(nullptr);
}

} // namespace kv
