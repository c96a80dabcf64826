// SPDX-License-Identifier: GPL-3.0-or-later
#include "exerciser/run_context.h"

#include "process/stop.h"
#include "time/pit.h"

namespace kv {

namespace {
// The emulated timer's hook has no room for a context: it finds the run's
// recorder where the run context bound it.
void record_timer_write(std::uint64_t t_ns, std::uint16_t address, std::uint8_t byte) {
    if (port_recorder* rec = active_recorder()) rec->record(t_ns, address, byte, port_bus::pit);
}
} // namespace

// Before a wait: the screen shown and the recording in its files. During
// it: a lost terminal ends a long hold as it ends a key wait.
void screen_watcher::before_sleep() {
    con_show();
    if (recorder_ != nullptr) recorder_->flush();
}

bool screen_watcher::stop_now() {
    if (con_hung_up()) request_stop(1);
    while (escape_on_ && !escape_ && con_key_ready() != 0) {
        const std::uint16_t k = con_getkey();
        // A key without a character: its scan code follows and is no ESC.
        if ((k & 0xFF) == 0 && con_key_ready() != 0) con_getkey();
        escape_ = (k & 0xFF) == KEY_ESC;
    }
    return stop_code() != 0 || escape_;
}

run_context::run_context(output_port& port, clock_source& clock, console_device& console, port_recorder* recorder,
                         std::uint64_t origin)
    : output(port, clock, recorder), watch(recorder), origin_ns(origin), recorder_(recorder) {
    bind_clock(&clock);
    bind_recorder(recorder);
    pit::set_write_hook(recorder != nullptr ? record_timer_write : nullptr);
    con_bind(&console, watch);
    pit::reset();
}

run_context::~run_context() {
    con_bind(nullptr, plain_watch());
    if (recorder_ != nullptr) recorder_->finish();
    pit::set_write_hook(nullptr);
    bind_recorder(nullptr);
    bind_clock(nullptr);
}

} // namespace kv
