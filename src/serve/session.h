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
#include "console/status_terminal.h"
#include "exerciser/run_context.h"
#include "exerciser/step_observer.h"
#include "listen/listener.h"
#include "serve/inbox.h"
#include "serve/server.h"
#include "time/timer.h"

namespace kv {

// The console of a served run: no screen (the pages show the board), and as
// keys those typed on the terminal the program was started from, if any
// (`tty_fd` -1: none), read as the board screen reads them: only ESC ends
// the run. On that terminal one status line follows the board.
class page_console final : public status_terminal {
public:
    explicit page_console(int tty_fd) : status_terminal(tty_fd) {}
    // Starts the status line (after the address has been printed) under the
    // hint that ESC ends the run; nothing without a terminal.
    void start_status() { status_terminal::start_status("ESC here silences the board and stops serving."); }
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
