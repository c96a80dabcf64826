// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Everything one run of the program drives, reads and waits with, bound
// together for the run's lifetime.
#include "console/console.h"
#include "port/output_port.h"
#include "process/watch.h"
#include "recording/trace.h"
#include "time/clock.h"

namespace kv {

// For its lifetime: every send goes to `port` (its address() labels the
// trace), sys_clock() is `clock`, the con_* operations use `console` with a
// blank screen model, key reads tell `watch` before they block, and every
// port write is recorded by `recorder` (none when nullptr). The output
// registers and the emulated timer start as at program start. On the way out
// the recorder is finished (its files completed) and everything is unbound.
// One at a time. A stop request is the process's and is left as it is: one
// that came before the run still ends it.
class run_binding {
public:
    run_binding(output_port& port, clock_source& clock, console_device& console, wait_watcher& watch,
                port_recorder* recorder);
    ~run_binding();
    run_binding(const run_binding&) = delete;
    run_binding& operator=(const run_binding&) = delete;

private:
    port_recorder* recorder_;
};

} // namespace kv
