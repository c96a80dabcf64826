// SPDX-License-Identifier: GPL-3.0-or-later
// kvbench: start-up, the command-line phase, and the resources every way out releases.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdio_ext.h>
#include <cstring>
#include <memory>
#include <string>

#include "exerciser/executor.h"
#include "exerciser/menu.h"
#include "exerciser/run_context.h"
#include "exerciser/runner.h"
#include "exerciser/step_log.h"
#include "app/check_lines.h"
#include "app/files.h"
#include "app/flash.h"
#include "kv_features.h"
#if KV_WITH_LISTEN
#include "app/listening.h"
#include "listen/replay_clock.h"
#endif
#include "app/options.h"
#include "app/probe.h"
#if KV_WITH_SERVE
#include "app/serving.h"
#endif
#include "app/tools.h"
#include "time/clock.h"
#include "console/console.h"
#include "port/output_table.h"
#include "port/output_port.h"
#include "time/realtime.h"
#include "process/signals.h"
#include "process/std_output.h"
#include "process/stop.h"
#include "process/verbose.h"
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

// The files of the run in one list each, for the same-file check.
void run_files(const kv::options& opt, bool headless, std::vector<kv::named_file>& in, std::vector<kv::named_file>& out) {
    if (!opt.run_path.empty()) in.push_back({"--run " + opt.run_path, opt.run_path});
    if (opt.listen.rfind("wav:", 0) == 0) in.push_back({"--listen " + opt.listen, opt.listen.substr(4)});
    if (!opt.log_path.empty()) out.push_back({"--log " + opt.log_path, opt.log_path});
    else if (headless) out.push_back({"the step log (standard output without --log)", "-"});
    if (!opt.trace_path.empty()) out.push_back({"--trace " + opt.trace_path, opt.trace_path});
    if (!opt.vcd_path.empty()) out.push_back({"--vcd " + opt.vcd_path, opt.vcd_path});
    if (!opt.wav_path.empty()) out.push_back({"--wav " + opt.wav_path, opt.wav_path});
    if (!opt.spectrogram_path.empty()) out.push_back({"--spectrogram " + opt.spectrogram_path, opt.spectrogram_path});
}

int run_program(int argc, char** argv);

// What went to standard output (the table, --print-script, --list) must have
// arrived: said once, and the status is 1 if it was 0. Checked again at the
// very end, after the run checked it before its log's end line.
int stdout_status(int status) {
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && std::ferror(stdout) == 0) return status;
    // An earlier flush that failed left no errno to tell why.
    std::fprintf(stderr, "kvbench: standard output is incomplete: %s\n", flushed ? "a write to it failed" : std::strerror(errno));
    __fpurge(stdout);
    std::clearerr(stdout);
    return status == 0 ? 1 : status;
}

} // namespace

// No exception leaves the program unreported: unwinding resets the board on its way out.
int main(int argc, char** argv) {
    // Before anything is opened: a closed standard output must not become the first file opened.
    if (!kv::open_closed_std_fds()) {
        std::fprintf(stderr, "kvbench: cannot open /dev/null for the closed standard input, output or error: %s\n",
                     std::strerror(errno));
        return 1;
    }
    try {
        int status = run_program(argc, argv);
        kv::set_verbosity(0); // says how many lines standard error did not take
        return stdout_status(status);
    } catch (const std::exception& e) {
        return fail(std::string("kvbench: internal error: ") + e.what(), 1);
    } catch (...) {
        return fail("kvbench: internal error", 1);
    }
}

namespace {

int run_program(int argc, char** argv) {
    using namespace kv;
    const std::uint64_t start_ns = sys_clock().now_ns();
    options opt;
    std::string error;
    if (!parse_options(argc, argv, opt, error)) {
        // The error stays on screen: the help would scroll it away.
        std::fprintf(stderr, "%s\n%s", error.c_str(), TRY_HELP);
        return 2;
    }
    set_verbosity(opt.verbose, start_ns);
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
    if (!opt.flash_device.empty()) return flash_bridge(opt.flash_device, opt.bridge_board);
    if (!opt.decode_path.empty()) return run_decode(opt);
    if (opt.print_script) {
        std::fputs(sweep_script(*opt.sweep_board, opt.dwell_ns, opt.pause_ns, opt.repeat).c_str(), stdout);
        return 0;
    }

    // An unattended run is checked whole before anything is sent or drawn.
    const bool headless = unattended(opt) && isatty(STDIN_FILENO) == 0;
    {
        // Before anything is opened for writing: an output must not destroy an input or another output.
        std::vector<named_file> inputs, outputs;
        run_files(opt, headless, inputs, outputs);
        if (const std::string fault = same_file_fault(inputs, outputs); !fault.empty()) return fail(fault, 2);
        // The board screen is on the terminal; lines written into it would be lost in it.
        for (const std::string* p : {&opt.log_path, &opt.trace_path}) {
            if (!headless && !opt.serve && !p->empty() && is_std_output(p->c_str()) && isatty(STDOUT_FILENO) != 0)
                return fail("kvbench: " + std::string(p == &opt.log_path ? "--log " : "--trace ") + *p +
                                " would write into the board screen on the terminal; redirect standard output or name a file",
                            2);
        }
    }
    unattended_run run;
    if (!opt.run_path.empty()) {
        std::optional<std::vector<script_step>> steps = load_script(opt.run_path, error);
        if (!steps) return fail(error, 2);
        run.steps = std::move(*steps);
        if (opt.repeat == 0 && !script_sends(run.steps))
            return fail("kvbench: " + (opt.run_path == "-" ? std::string("stdin") : opt.run_path) +
                            ": nothing in it writes to the board, so --loop would run for ever doing nothing",
                        2);
    } else if (opt.sweep_board) {
        run.steps = sweep_steps(*opt.sweep_board, opt.dwell_ns, opt.pause_ns, opt.repeat);
    } else if (opt.sweep) {
        if (headless)
            return fail("kvbench: --sweep without a board picks it from the menu, which needs a terminal; give it: --sweep N", 2);
        run.sweep_from_menu = sweep_timing{opt.dwell_ns, opt.pause_ns, opt.repeat};
    }
    // A sweep holds its passes itself, a pause between them.
    run.times = opt.sweep ? 1 : opt.repeat;
    run.progress = opt.sweep;
    // Listening's lead-in after the first reset and its tail after the last step.
    if (!opt.listen.empty()) run.lead_in_ns = opt.lead_in_ns;

    install_stop_handlers();

    const std::uint16_t adr = opt.output_settings->address;
    // The usage banner is for an operator at the key wait: a script, a sweep,
    // the page or a run without a terminal starts without it, so that its
    // log or journal holds only what matters.
    const bool attended = !unattended(opt) && !opt.serve && isatty(STDIN_FILENO) != 0;
    if (opt.port_arg != nullptr) {
        std::fprintf(stderr, "\nUsing port address: %03X\n", adr);
    } else if (opt.output->port_banner && attended) {
        // The parallel port's: another output says what it opened instead.
        std::fputs("\nUse: KVBENCH port_adr\n", stderr);
        std::fputs("\nWhere:", stderr);
        std::fputs("\n   port_adr = Address of parallel port (in hex).\n", stderr);
        std::fprintf(stderr, "\nUsing the default port address: %03X\n", adr);
    }
    std::fflush(stderr);

#if KV_WITH_LISTEN
    // The capture device before anything else: a missing, busy or unsuitable
    // one ends the program before the port is opened or a file made.
    std::unique_ptr<kv::listener> listener;
    if (!opt.listen.empty()) {
        listener = listener::open(listen_settings_from(opt), start_ns, {}, error);
        if (listener == nullptr) return fail(error, 1);
        // Served, each sweep a page starts listens afresh; the check stays here.
        if (opt.serve) listener.reset();
    }
#endif

    // Before the port: raw I/O gives up root there, and the right to
    // real-time scheduling with it.
    try_realtime();

    std::unique_ptr<output_port> port = opt.output->open(*opt.output_settings, error);
    if (port == nullptr) return open_failed(error);
    if (opt.port_arg == nullptr && !opt.output->port_banner) {
        std::fprintf(stderr, "\nUsing %s\n", port->describe());
        std::fflush(stderr);
    }
    if (opt.check_lines) return check_lines(*port, stdout);

    // Opened before the recordings: without a terminal no empty files are left.
    // Served, the pages show the board; the terminal only gives its ESC.
    std::unique_ptr<console_device> terminal;
#if KV_WITH_SERVE
    page_console* served_console = nullptr;
    if (opt.serve) {
        auto c = std::make_unique<page_console>(STDIN_FILENO);
        served_console = c.get();
        terminal = std::move(c);
    } else
#endif
    {
        terminal = headless ? std::make_unique<no_terminal>() : open_terminal(error);
    }
    if (terminal == nullptr) return fail(error, 1);

    port_recorder recorder(start_ns);
    std::unique_ptr<trace_file> trace;
    if (!opt.trace_path.empty()) {
        trace = std::make_unique<trace_file>(opt.trace_path);
        if (!trace->ok()) return open_failed(trace->error());
        if (unattended(opt) || opt.serve) trace->end_run_when_cut();
        recorder.add_sink(*trace);
    }
    std::unique_ptr<vcd_file> vcd;
    if (!opt.vcd_path.empty()) {
        vcd = std::make_unique<vcd_file>(opt.vcd_path);
        if (!vcd->ok()) return open_failed(vcd->error());
        if (unattended(opt) || opt.serve) vcd->end_run_when_cut();
        recorder.add_sink(*vcd);
    }

    // The step log: --log FILE, or standard output when no terminal shows
    // the screen. Standard output by any name (-, /dev/stdout, the file it
    // was redirected to) is written as standard output, and the table goes
    // to standard error.
    std::unique_ptr<step_log> log;
    const bool log_on_stdout = opt.log_path.empty() ? headless : is_std_output(opt.log_path.c_str());
    // A recording on standard output: the table must not land in it either.
    const bool recording_on_stdout = (!opt.trace_path.empty() && is_std_output(opt.trace_path.c_str())) ||
                                     (!opt.vcd_path.empty() && is_std_output(opt.vcd_path.c_str()));
    if (log_on_stdout) {
        const output_fd out = open_std_output();
        if (out.fd < 0) return open_failed(std::string("kvbench: cannot write the log to standard output: ") + std::strerror(errno));
        log = std::make_unique<step_log>(out.fd, out.own, "on standard output");
    } else if (!opt.log_path.empty()) {
        const int fd = ::open(opt.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return open_failed("kvbench: cannot write the log " + opt.log_path + ": " + std::strerror(errno));
        log = std::make_unique<step_log>(fd, true, opt.log_path);
    }
    if (log != nullptr) run.observers.push_back(log.get());
#if KV_WITH_LISTEN
    if (listener != nullptr) {
        // Ahead of the log: the report's line comes before the log's end line.
        listener->log_to(log.get());
        run.observers.insert(run.observers.begin(), listener.get());
    }
#endif

    // Unattended and served runs go without the key wait, so without its prompt.
    if (opt.port_arg == nullptr && !unattended(opt) && !opt.serve) {
        std::fputs("\nPress any key to continue...", stderr);
        std::fflush(stderr);
    }

    int status = 0;
    {
        // The port, the clock, the terminal and (for --trace or --vcd) the
        // recorder for the run; undone in reverse, the recordings completed.
#if KV_WITH_LISTEN
        replay_clock fast(sys_clock().now_ns());
        clock_source& clock = opt.fast ? static_cast<clock_source&>(fast) : sys_clock();
#else
        clock_source& clock = sys_clock();
#endif
        run_context state(*port, clock, *terminal, trace || vcd ? &recorder : nullptr, start_ns);
        executor exec(state);
        if (unattended(opt)) {
            // No key wait: nobody may be there to press the key.
            status = run_unattended(exec, run);
#if KV_WITH_SERVE
        } else if (served_console != nullptr) {
            status = serve_pages(state, opt, *served_console, run.observers, log.get());
#endif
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
                status = run_exerciser(exec);
            }
        }
    }
#if KV_WITH_LISTEN
    // The board is silent and the recordings are complete before the capture
    // is analysed, which takes longer the longer it ran.
    if (listener != nullptr) listener->analyse();
#endif
    // A device lost mid-run ended the program as a lost terminal does.
    if (const std::string f = port->fault(); !f.empty()) {
        std::fprintf(stderr, "%s\n", f.c_str());
        if (status == 0) status = 1;
    }
#if KV_WITH_LISTEN
    if (listener != nullptr) {
        // A step log or a recording on standard output stays what it is: the table goes to standard error there.
        const int heard = listener->report(log_on_stdout || recording_on_stdout ? stderr : stdout);
        if (status == 0) status = heard;
    }
#else
    (void)recording_on_stdout;
#endif
    // A recording that a full disk cut short must not pass for complete.
    for (const file_sink* f : {static_cast<const file_sink*>(trace.get()), static_cast<const file_sink*>(vcd.get())}) {
        if (f != nullptr && f->incomplete()) {
            std::fprintf(stderr, "%s\n", f->error().c_str());
            if (status == 0) status = 1;
        }
    }
    // The end line gives the final status: standard output's included.
    status = stdout_status(status);
    if (log != nullptr) log->close(status);
    if (log != nullptr && log->failed()) {
        std::fprintf(stderr, "%s\n", log->error().c_str());
        if (status == 0) status = 1;
    }
    return status;
}

} // namespace
