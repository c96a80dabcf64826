// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's side of the bench page: on the main thread, the commands the
// pages send are run one after the other on the board, and every step and
// every change of the board is published to the pages.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "exerciser/run_context.h"
#include "exerciser/step_observer.h"
#include "process/output_queue.h"
#include "serve/inbox.h"
#include "serve/server.h"
#include "time/timer.h"

namespace kv {

// The console of a served run: no screen (the pages show the board), and as
// keys only an ESC typed on the terminal the program was started from, if
// any (`tty_fd` -1: none). On that terminal one status line follows the board.
class page_console final : public console_device {
public:
    explicit page_console(int tty_fd);
    ~page_console() override;
    page_console(const page_console&) = delete;
    page_console& operator=(const page_console&) = delete;

    std::uint16_t read_key() override;
    bool key_ready() override;
    void show(screen_model&) override {}
    void end(screen_model&) override;
    bool has_screen() const override { return false; }
    int fd() const { return fd_; }

    // Starts the status line (after the address has been printed); nothing
    // without a terminal.
    void start_status();
    // Rewrites the status line; never waits for the terminal.
    void status(const std::string& line);
    // The line the status ends with once the board has been silenced.
    void last_status(std::string line) { last_ = std::move(line); }

private:
    int fd_;
    int status_fd_ = -1; // the terminal again, non-blocking, for the status line
    output_queue status_out_;
    std::string last_;
    bool raw_ = false;
    struct saved;
    std::unique_ptr<saved> saved_;
};

// What listening made of a sweep: the report (a JSON object's text, empty
// when nothing was captured), its errors, and the capture and its picture.
struct sweep_heard {
    std::string report;
    std::vector<std::string> errors;
    std::string wav, png;
};

// The report of a sweep so far (a JSON object's text, as sweep_heard's, its
// steps those whose windows have closed). Called on a thread of the
// listener's, never the executor's.
using heard_so_far = std::function<void(std::string report)>;

// Listens to each sweep a page starts (--listen).
class sweep_listener {
public:
    virtual ~sweep_listener() = default;
    // Before the sweep's first step: the observer of its steps, or nullptr
    // with a one-line `error` (the sweep is then refused). Its own waits
    // end early for what ends the sweep's (`waits`). `rows` gets the report
    // so far each time a sending step's window closes, until end().
    virtual step_observer* begin(wait_watcher& waits, heard_so_far rows, std::string& error) = 0;
    // After the sweep's run_ended, the board silent: the analysis.
    virtual sweep_heard end() = 0;
};

struct served_run {
    bench_server* server = nullptr;
    command_inbox* inbox = nullptr;
    page_console* console = nullptr;
    std::vector<step_observer*> observers; // the step log, when asked for
    sweep_listener* listener = nullptr;     // with --listen
};

// Runs the pages' commands through the executor until a stop signal or ESC
// on the terminal, then the quit path: the observers' run_ended, the board
// silenced, the pages told. Returns the exit status once the quit path has run.
int run_served(run_context& state, served_run& run);

} // namespace kv
