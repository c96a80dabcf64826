// SPDX-License-Identifier: GPL-3.0-or-later
// kvbench: start-up, the command-line phase, and the resources every way out releases.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "exerciser/exerciser.h"
#include "exerciser/run_binding.h"
#include "exerciser/runner.h"
#include "exerciser/step_log.h"
#include "app/listening.h"
#include "app/options.h"
#include "app/probe.h"
#include "app/tools.h"
#include "time/clock.h"
#include "console/console.h"
#include "port/drivers.h"
#include "port/lpt.h"
#include "time/realtime.h"
#include "process/signals.h"
#include "process/stop.h"
#include "console/terminal.h"
#include "recording/trace.h"
#include "recording/vcd.h"

namespace {

// An error of the start-up phase: one line of its own, the last one written
// (the continue prompt comes only once everything is open).
int fail(const std::string& line, int status) {
    std::fprintf(stderr, "%s\n", line.c_str());
    return status;
}

// A device or file that did not open: its error, exit 1; but a stop that came
// while the open waited (a port's claim, a FIFO's reader) ends the program
// quietly with the stop's status.
int open_failed(const std::string& line) { return kv::stop_code() != 0 ? kv::stop_code() : fail(line, 1); }

} // namespace

int main(int argc, char** argv) {
    using namespace kv;
    const std::uint64_t start_ns = sys_clock().now_ns();
    options opt;
    std::string error;
    if (!parse_options(argc, argv, opt, error)) {
        // The error stays on screen: the help would scroll it away.
        std::fprintf(stderr, "%s\n%s", error.c_str(), TRY_HELP);
        return 2;
    }
    if (opt.help) {
        std::fputs(help_text().c_str(), stdout);
        return 0;
    }
    if (opt.version) {
        std::fputs(VERSION_TEXT, stdout);
        return 0;
    }
    if (opt.list) return print_wiring(opt);
    if (opt.probe) return run_probe();
    if (!opt.decode_path.empty()) return run_decode(opt);
    if (opt.print_script) {
        if (opt.repeat == 0) std::fputs("# --loop: run until stopped\n", stdout);
        std::fputs(sweep_script(*opt.sweep_board, opt.dwell_ns, opt.pause_ns, opt.repeat > 1 ? opt.repeat : 1).c_str(), stdout);
        return 0;
    }

    // An unattended run is checked whole before anything is sent or drawn.
    const bool headless = unattended(opt) && isatty(STDIN_FILENO) == 0;
    unattended_run run;
    if (!opt.run_path.empty()) {
        std::optional<std::vector<script_step>> steps = load_script(opt.run_path, error);
        if (!steps) return fail(error, 2);
        run.steps = std::move(*steps);
    } else if (opt.sweep_board) {
        run.steps = sweep_steps(*opt.sweep_board, opt.dwell_ns, opt.pause_ns);
    } else if (opt.sweep) {
        if (headless)
            return fail("kvbench: --sweep without a board picks it from the menu, which needs a terminal; give it: --sweep N", 2);
        run.sweep_from_menu = sweep_timing{opt.dwell_ns, opt.pause_ns};
    }
    run.times = opt.repeat;

    install_stop_handlers();

    const std::uint16_t adr = opt.output_settings->address;
    if (opt.port_arg != nullptr) {
        std::fprintf(stderr, "\nUsing port address: %03X\n", adr);
    } else if (opt.output->port_banner) {
        // The parallel port's: another output says what it opened instead.
        std::fputs("\nUse: KVBENCH port_adr\n", stderr);
        std::fputs("\nWhere:", stderr);
        std::fputs("\n   port_adr = Address of parallel port (in hex).\n", stderr);
        std::fprintf(stderr, "\nUsing the default port address: %03X\n", adr);
    }
    std::fflush(stderr);

    // The capture device before anything else: a missing, busy or unsuitable
    // one ends the program before the port is opened or a file made.
    std::unique_ptr<listening> listener;
    if (!opt.listen.empty()) {
        listener = listening::open(listen_settings{opt.listen, opt.margin_db, opt.lead_in_ns, opt.wav_path,
                                                   opt.spectrogram_path, opt.require_sound},
                                   start_ns, error);
        if (listener == nullptr) return fail(error, 1);
    }

    // Before the port: raw I/O gives up root there, and the right to
    // real-time scheduling with it.
    try_realtime();

    std::unique_ptr<lpt_backend> port = opt.output->open(*opt.output_settings, error);
    if (port == nullptr) return open_failed(error);
    if (opt.port_arg == nullptr && !opt.output->port_banner) {
        std::fprintf(stderr, "\nUsing %s\n", port->describe());
        std::fflush(stderr);
    }

    // Opened before the recordings: without a terminal no empty files are left.
    std::unique_ptr<console_device> terminal =
        headless ? std::make_unique<no_terminal>() : open_terminal(error);
    if (terminal == nullptr) return fail(error, 1);

    port_recorder recorder(start_ns);
    std::unique_ptr<trace_file> trace;
    if (!opt.trace_path.empty()) {
        trace = std::make_unique<trace_file>(opt.trace_path);
        if (!trace->ok()) return open_failed(trace->error());
        recorder.add_sink(*trace);
    }
    std::unique_ptr<vcd_file> vcd;
    if (!opt.vcd_path.empty()) {
        vcd = std::make_unique<vcd_file>(opt.vcd_path);
        if (!vcd->ok()) return open_failed(vcd->error());
        recorder.add_sink(*vcd);
    }

    // The step log: --log FILE, or standard output when no terminal shows the screen.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> log_file(nullptr, std::fclose);
    std::unique_ptr<step_log> log;
    if (!opt.log_path.empty()) {
        log_file.reset(std::fopen(opt.log_path.c_str(), "w"));
        if (log_file == nullptr)
            return open_failed("kvbench: cannot write the log " + opt.log_path + ": " + std::strerror(errno));
        log = std::make_unique<step_log>(log_file.get());
    } else if (headless) {
        log = std::make_unique<step_log>(stdout);
    }
    if (log != nullptr) run.observers.push_back(log.get());
    if (listener != nullptr) {
        // Ahead of the log: the report's line comes before the log's end line.
        listener->log_to(log.get());
        run.observers.insert(run.observers.begin(), listener.get());
    }

    // Unattended runs go without the key wait, so without its prompt.
    if (opt.port_arg == nullptr && !unattended(opt)) {
        std::fputs("\nPress any key to continue...", stderr);
        std::fflush(stderr);
    }

    int status = 0;
    {
        // The port (at its own address, port_adr()), the clock, the terminal
        // and the recorder for the run; undone in reverse, the recordings completed.
        run_binding bound(*port, sys_clock(), *terminal, screen_watch(), &recorder);
        run_state state;
        if (unattended(opt)) {
            // No key wait: nobody may be there to press the key.
            status = run_unattended(state, run);
        } else {
            con_getkey(); // any key continues, ESC included
            // A stop during that wait ends before the screen phase: nothing was
            // sent to the board and the timer was never switched.
            if (stop_code() != 0) {
                hold_stop_signals();
                con_end();
                con_line_feed();
                status = stop_code();
            } else {
                status = run_exerciser(state);
            }
        }
    }
    // The board is silent and the recordings are complete before the capture
    // is analysed, which takes longer the longer it ran.
    if (listener != nullptr) listener->analyse();
    // A device lost mid-run ended the program as a lost terminal does.
    if (const std::string f = port->fault(); !f.empty()) {
        std::fprintf(stderr, "%s\n", f.c_str());
        if (status == 0) status = 1;
    }
    if (listener != nullptr) {
        // A step log on standard output stays JSON Lines: the table goes to standard error there.
        const int heard = listener->report(log != nullptr && opt.log_path.empty() ? stderr : stdout);
        if (status == 0) status = heard;
    }
    // A recording that a full disk cut short must not pass for complete.
    for (const file_sink* f : {static_cast<const file_sink*>(trace.get()), static_cast<const file_sink*>(vcd.get())}) {
        if (f != nullptr && f->incomplete()) {
            std::fprintf(stderr, "%s\n", f->error().c_str());
            if (status == 0) status = 1;
        }
    }
    if (log != nullptr) log->close(status);
    if (log != nullptr && log->failed()) {
        std::fprintf(stderr, "kvbench: the step log %s is incomplete: a write failed\n",
                     opt.log_path.empty() ? "on standard output" : opt.log_path.c_str());
        if (status == 0) status = 1;
    }
    return status;
}
