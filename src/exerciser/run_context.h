// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Everything one run of the program drives, reads and waits with, held
// together for the run's lifetime and handed to what runs it.
#include <cstdint>

#include "catalog/catalog.h"
#include "channel/channel.h"
#include "console/console.h"
#include "port/output_port.h"
#include "process/watch.h"
#include "recording/trace.h"
#include "time/clock.h"

namespace kv {

// The watcher of a run's waits and key reads: shows the screen and flushes
// the recording before blocking; stops for a stop request or a hung-up
// terminal. While escape_on, it also reads the keys waiting during a wait
// and ends it at an ESC (unattended runs, where no other key means anything).
class screen_watcher final : public wait_watcher {
public:
    explicit screen_watcher(port_recorder* recorder) : recorder_(recorder) {}
    void before_sleep() override;
    bool stop_now() override;
    // Switches the ESC watch on or off, forgetting an ESC seen.
    void watch_escape(bool on) {
        escape_on_ = on;
        escape_ = false;
    }
    // True once an ESC was seen with the ESC watch on.
    bool escape_seen() const { return escape_; }

private:
    port_recorder* recorder_;
    bool escape_on_ = false;
    bool escape_ = false;
};

// The ESC watch of `w` on for as long as it lives.
class escape_watch {
public:
    explicit escape_watch(screen_watcher& w) : w_(w) { w_.watch_escape(true); }
    ~escape_watch() { w_.watch_escape(false); }
    escape_watch(const escape_watch&) = delete;
    escape_watch& operator=(const escape_watch&) = delete;

private:
    screen_watcher& w_;
};

// One run: every send goes through `output` to `port` (its address() labels
// the trace) and is recorded by `recorder` (none when nullptr); waits and key
// reads are watched by `watch`. For its lifetime sys_clock() is `clock` and
// the con_* operations use `console` with a blank screen model. The channel
// registers (`bank`, sent through `output`) and the emulated timer start
// as at program start. On the way out
// the recorder is finished (its files completed) and the clock and console
// are given back. One at a time. A stop request is the process's and is left
// as it is: one that came before the run still ends it.
class run_context {
public:
    run_context(output_port& port, clock_source& clock, console_device& console, port_recorder* recorder,
                std::uint64_t origin_ns = 0);
    ~run_context();
    run_context(const run_context&) = delete;
    run_context& operator=(const run_context&) = delete;

    output_link output;
    channel_bank bank{output};
    screen_watcher watch;
    // The board being driven: the one the menu picked, or a script's latest
    // 'board' step; nullptr until then. The quit path silences it.
    const board_rec* cur_board = nullptr;
    // The trace's origin on the clock (program start): step times are
    // reported since then.
    std::uint64_t origin_ns = 0;

private:
    port_recorder* recorder_;
};

} // namespace kv
