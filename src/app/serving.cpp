// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/serving.h"

#include <unistd.h>

#include <cstdio>

#include "app/listening.h"
#include "time/clock.h"

#include "catalog/wiring.h"
#include "serve/address.h"
#include "serve/qr.h"
#include "serve/server.h"
#include "serve/token.h"

namespace kv {

int serve_pages(run_context& state, const options& opt, page_console& console, std::vector<step_observer*> observers,
                step_log* log) {
    std::string error;
    // Only token_from_file is handed `error`, so a missing token with `error` still empty means
    // that new_token failed.
    std::optional<std::string> token = opt.token_file.empty() ? new_token() : token_from_file(opt.token_file, error);
    if (!token) {
        std::fprintf(stderr, "%s\n", error.empty() ? "kvbench: the system's random generator gave no token (getrandom failed)"
                                                    : error.c_str());
        return 1;
    }
    serve_settings s;
    s.address = opt.serve->address;
    s.port = opt.serve->port;
    s.token = *token;
    s.wiring = [](int board) { return wiring_sheet(board); };
    // Only recordings written to a named file are offered to the server; a path of "-" names none.
    if (!opt.trace_path.empty() && opt.trace_path != "-") s.recordings.push_back({"kvbench-run/trace.txt", "", opt.trace_path});
    if (!opt.vcd_path.empty() && opt.vcd_path != "-") s.recordings.push_back({"kvbench-run/lines.vcd", "", opt.vcd_path});
    // The inbox has to exist before the server can start, yet its callback publishes through the
    // server. The callback therefore captures this pointer by reference, and while it is null a
    // dropped command gets no refusal.
    bench_server* server = nullptr;
    command_inbox inbox([&server](const page_command& c) {
        if (server != nullptr) server->publish(refusal_json(c.id, "dropped: another command came before it could run"));
    });
    std::unique_ptr<bench_server> srv = bench_server::start(s, inbox, error);
    if (srv == nullptr) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    server = srv.get();
    // On a terminal the line is for the person there; without one, for
    // whatever reads the program's output (a service's journal, a test).
    // Standard output that carries a step log or a trace keeps only that.
    const bool terminal = isatty(STDERR_FILENO) != 0;
    // Either output on "-" moves the address line to stderr, even when stderr is not a terminal.
    const bool stdout_taken = opt.log_path == "-" || opt.trace_path == "-";
    std::FILE* out = terminal || stdout_taken ? stderr : stdout;
    if (!srv->loopback_only())
        std::fprintf(stderr, "kvbench: warning: serving on %s: anyone on that network with the address and token can drive the board (no TLS)\n",
                     url_host(s.address).c_str());
    std::fprintf(out, "kvbench: bench page at %s\n", srv->url().c_str());
    if (terminal) std::fputs(qr_text(srv->url()).c_str(), stderr);
    std::fflush(out);
    std::fflush(stderr);
    // A step log or trace shown on the same terminal keeps its lines whole.
    if (!(stdout_taken && isatty(STDOUT_FILENO) != 0)) console.start_status();
    // The run holds plain pointers to the server, inbox and listener, which stay owned by this
    // function and outlive run_served.
    served_run run;
    run.server = srv.get();
    run.inbox = &inbox;
    run.console = &console;
    run.observers = std::move(observers);
    std::unique_ptr<sweep_listener> listener;
    // The listener is made only once the server has started, so a failed start returns without
    // creating one.
    if (!opt.listen.empty()) {
        listener = std::make_unique<sweep_listener>(listen_settings_from(opt), state.origin_ns, log);
        run.listener = listener.get();
    }
    const int status = run_served(state, run);
    // srv is declared after the inbox and so is destroyed before it. Clearing the pointer first
    // keeps a callback that comes during that teardown from publishing to a server being
    // destroyed.
    server = nullptr;
    return status;
}

} // namespace kv
