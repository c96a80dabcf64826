// SPDX-License-Identifier: GPL-3.0-or-later
#include "exerciser/run_binding.h"

#include "channel/channel.h"
#include "time/pit.h"

namespace kv {

namespace {
// Binds the clock, port, recorder and console for one run and releases them in the reverse order,
// with timer writes reaching whichever recorder is active through a hook.
void record_timer_write(std::uint64_t t_ns, std::uint16_t address, std::uint8_t byte) {
    if (port_recorder* rec = active_recorder()) rec->record(t_ns, address, byte, port_bus::pit);
}
} // namespace

run_binding::run_binding(output_port& port, clock_source& clock, console_device& console, wait_watcher& watch,
                         port_recorder* recorder)
    : recorder_(recorder) {
    bind_clock(&clock);
    bind_port(&port);
    bind_recorder(recorder);
    pit::set_write_hook(recorder != nullptr ? record_timer_write : nullptr);
    con_bind(&console, watch);
    output_clear();
    pit::reset();
}

run_binding::~run_binding() {
    con_bind(nullptr, plain_watch());
    // Finished while the clock and port are still bound, and before the hook and the active
    // recorder are taken away.
    if (recorder_ != nullptr) recorder_->finish();
    pit::set_write_hook(nullptr);
    bind_recorder(nullptr);
    bind_port(nullptr);
    bind_clock(nullptr);
}

} // namespace kv
