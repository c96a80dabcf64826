// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/serving.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/listening.h"
#include "time/clock.h"

#include "catalog/wiring.h"
#include "serve/qr.h"
#include "serve/server.h"
#include "serve/token.h"

namespace kv {

namespace {

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each sweep listened to as an unattended run is: a fresh capture, then the
// report, the WAV and the spectrogram. Without --wav or --spectrogram these
// go to a private folder of its own, removed at the end; the pages get them
// from memory.
class listened_sweeps final : public sweep_listener {
public:
    listened_sweeps(listen_settings s, std::uint64_t origin_ns, step_log* log) : settings_(std::move(s)), origin_(origin_ns), log_(log) {}
    ~listened_sweeps() override {
        current_.reset();
        if (dir_.empty()) return;
        for (const std::string& f : made_) std::remove(f.c_str());
        std::remove(dir_.c_str());
    }
    listened_sweeps(const listened_sweeps&) = delete;
    listened_sweeps& operator=(const listened_sweeps&) = delete;

    step_observer* begin(wait_watcher& waits, heard_so_far rows, std::string& error) override {
        current_.reset();
        listen_settings s = settings_;
        if ((s.wav_path.empty() || s.spectrogram_path.empty()) && !private_dir(error)) return nullptr;
        wav_private_ = s.wav_path.empty();
        if (wav_private_) s.wav_path = private_file("capture.wav");
        if (s.spectrogram_path.empty()) s.spectrogram_path = private_file("spectrogram.png");
        current_ = listening::open(s, origin_, error);
        if (current_ == nullptr) return nullptr;
        current_->watch_waits(waits);
        current_->rows_as_it_runs(std::move(rows));
        wav_ = s.wav_path;
        png_ = s.spectrogram_path;
        return current_.get();
    }

    sweep_heard end() override {
        sweep_heard h;
        if (current_ == nullptr) return h;
        current_->analyse();
        h.report = current_->report_line();
        if (!h.report.empty() && wav_private_) {
            // The private file goes at the end: the capture is the download's capture.wav.
            nlohmann::ordered_json j = nlohmann::ordered_json::parse(h.report, nullptr, false);
            if (j.is_object()) {
                j.erase("wav");
                h.report = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            }
        }
        if (!h.report.empty() && log_ != nullptr) log_->record(h.report);
        h.errors = current_->errors();
        if (!h.report.empty()) {
            h.wav = read_whole(wav_);
            h.png = read_whole(png_);
        }
        current_.reset();
        return h;
    }

private:
    bool private_dir(std::string& error) {
        if (!dir_.empty()) return true;
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kvbench-listen-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) {
            error = "kvbench: --listen: cannot make a folder for the capture in " + templ.substr(0, templ.rfind('/')) + ": " +
                    std::strerror(errno) + "; set TMPDIR to a writable folder";
            return false;
        }
        dir_ = templ;
        return true;
    }
    std::string private_file(const char* name) {
        std::string f = dir_ + "/" + name;
        if (std::find(made_.begin(), made_.end(), f) == made_.end()) made_.push_back(f);
        return f;
    }

    listen_settings settings_;
    std::uint64_t origin_;
    step_log* log_;
    std::unique_ptr<listening> current_;
    std::string wav_, png_, dir_;
    bool wav_private_ = false;
    std::vector<std::string> made_;
};

} // namespace

int serve_pages(run_context& state, const options& opt, page_console& console, std::vector<step_observer*> observers,
                step_log* log) {
    std::string error;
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
    if (!opt.trace_path.empty() && opt.trace_path != "-") s.recordings.push_back({"kvbench-run/trace.txt", "", opt.trace_path});
    if (!opt.vcd_path.empty() && opt.vcd_path != "-") s.recordings.push_back({"kvbench-run/lines.vcd", "", opt.vcd_path});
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
    const bool stdout_taken = opt.log_path == "-" || opt.trace_path == "-";
    std::FILE* out = terminal || stdout_taken ? stderr : stdout;
    if (!srv->loopback_only())
        std::fprintf(stderr, "kvbench: warning: serving on %s: anyone on that network with the address and token can drive the board (no TLS)\n",
                     s.address.c_str());
    std::fprintf(out, "kvbench: bench page at %s\n", srv->url().c_str());
    if (terminal) std::fputs(qr_text(srv->url()).c_str(), stderr);
    std::fflush(out);
    std::fflush(stderr);
    // A step log or trace shown on the same terminal keeps its lines whole.
    if (!(stdout_taken && isatty(STDOUT_FILENO) != 0)) console.start_status();
    served_run run;
    run.server = srv.get();
    run.inbox = &inbox;
    run.console = &console;
    run.observers = std::move(observers);
    std::unique_ptr<listened_sweeps> ears;
    if (!opt.listen.empty()) {
        ears = std::make_unique<listened_sweeps>(listen_settings_from(opt), state.origin_ns, log);
        run.listener = ears.get();
    }
    const int status = run_served(state, run);
    server = nullptr;
    return status;
}

} // namespace kv
