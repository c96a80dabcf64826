// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/session.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "channel/channel.h"
#include "exerciser/board_screen.h"
#include "exerciser/executor.h"
#include "exerciser/menu.h"
#include "exerciser/operator_keys.h"
#include "exerciser/script.h"
#include "process/signals.h"
#include "process/stop.h"
#include "recording/trace.h"
#include "time/clock.h"
#include "time/timer.h"

namespace kv {

namespace {

// A sweep's waits, and a pulse's hold, end early for a stop, ESC, or a
// page's stop or silence.
class page_watch final : public wait_watcher {
public:
    page_watch(wait_watcher& screen, command_inbox& inbox) : screen_(screen), inbox_(inbox) {}
    void before_sleep() override { screen_.before_sleep(); }
    bool stop_now() override { return screen_.stop_now() || inbox_.interrupted(); }

private:
    wait_watcher& screen_;
    command_inbox& inbox_;
};

// Tells the pages every step and every change of the board, with the id of
// the page command it came from.
class page_observer final : public step_observer {
public:
    explicit page_observer(bench_server& server) : server_(server) {}
    void run_started(std::uint64_t) override {}
    void step_done(const step_record& r) override {
        std::string record = step_json(r, id);
        server_.keep_step(script_line(r, picking), record);
        server_.publish(std::move(record));
    }
    void run_ended(std::uint64_t, const run_status&) override {}
    void state_changed(const bench_state& s) override {
        last = s;
        publish();
    }
    void publish() {
        board_view v;
        v.board = last.board;
        v.values.assign(last.values.begin(), last.values.begin() + last.count);
        v.lines = last.line_byte;
        v.busy = busy;
        v.sweeping = sweeping;
        std::string text = state_json(v);
        if (text == sent_) return;
        sent_ = std::move(text);
        server_.publish_state(v);
    }
    std::string id;
    bool picking = false; // the command run is a board's pick
    bench_state last;
    bool busy = false;
    bool sweeping = false;

private:
    bench_server& server_;
    std::string sent_;
};

// The terminal's status line: the board, its lines and the last step.
class status_observer final : public step_observer {
public:
    explicit status_observer(page_console& console) : console_(console) {}
    void run_started(std::uint64_t) override {}
    void step_done(const step_record& r) override {
        if (r.action == step_action::wait) return;
        last_ = step_action_name(r.action);
        if (r.sound_name != nullptr) last_ += std::string(" ") + r.key + " " + r.sound_name;
        show();
    }
    void run_ended(std::uint64_t, const run_status&) override {}
    void state_changed(const bench_state& s) override {
        state_ = s;
        show();
    }

private:
    void show() {
        if (state_.board < 0) return console_.status("No board picked yet");
        std::string lines;
        for (int bit = 7; bit >= 0; --bit) {
            lines += (state_.line_byte >> bit) & 1 ? '1' : '0';
            if (bit == 4) lines += ' ';
        }
        std::string line = std::string(boards[static_cast<std::size_t>(state_.board)].name) + "  D7-D0 " + lines;
        if (!last_.empty()) line += "  last: " + last_;
        console_.status(line);
    }
    page_console& console_;
    bench_state state_;
    std::string last_;
};

// Passes the steps of the sweep running, and only those, to its listener.
class listener_relay final : public step_observer {
public:
    void run_started(std::uint64_t) override {}
    void step_done(const step_record& r) override {
        if (to != nullptr) to->step_done(r);
    }
    void run_ended(std::uint64_t, const run_status&) override {}
    step_observer* to = nullptr;
};

class served {
public:
    served(run_context& state, served_run& run)
        : state_(state), run_(run), exec_(state), watch_(state.watch, *run.inbox), page_(*run.server), status_(*run.console) {
        // First, as on the command line: the report's log line before the log's end.
        exec_.add_observer(relay_);
        exec_.add_observer(page_);
        for (step_observer* o : run.observers) exec_.add_observer(*o);
        exec_.add_observer(status_);
        exec_.watch_waits(watch_);
    }

    executor& exec() { return exec_; }

    void refuse(const page_command& c, const std::string& why) { run_.server->publish(refusal_json(c.id, why)); }

    // The executor's command for `c` on the board shown; nothing, refused, when it cannot take it.
    std::optional<command> translate(const page_command& c) {
        using k = page_command::kind;
        const board_rec* b = state_.cur_board;
        if (const std::optional<std::string> why = command_refusal(c, b != nullptr ? static_cast<int>(b - boards.data()) : -1)) {
            refuse(c, *why);
            return std::nullopt;
        }
        if (c.what == k::board) return command::pick(c.board);
        const std::uint16_t n = key_to_index(static_cast<std::uint16_t>(c.key));
        if (b == nullptr) return command::pick(n); // a board's key at the menu
        if (c.what == k::silence || (c.what == k::key && c.key == 'I')) return command::initialise();
        const sound_rec& s = b->sounds[n];
        if (c.what == k::toggle) return command::toggle(n);
        if (c.what == k::set) return command::set(n, *c.value);
        return s.kind == ACT_SET ? command::key(n, *c.value) : command::key(n);
    }

    // False once the run has to end.
    bool run(const page_command& c) {
        using k = page_command::kind;
        run_.inbox->clear_interrupt();
        page_.id = c.id;
        // A stop ends a sweep through the interrupt as it arrives; taken
        // here, after that sweep, it has nothing left to do.
        if (c.what == k::stop) return true;
        if (c.what == k::sweep) return sweep(c);
        const std::optional<command> cmd = translate(c);
        if (!cmd) return true;
        page_.busy = true;
        page_.publish();
        page_.picking = cmd->kind == command_kind::pick_board;
        const bool go_on = exec_.run(*cmd);
        page_.picking = false;
        page_.busy = false;
        page_.publish();
        return go_on;
    }

    // The sweep of the board shown, step by step through the executor, until
    // it ends or a page stops it (the board then silenced).
    bool sweep(const page_command& c) {
        if (state_.cur_board == nullptr) {
            refuse(c, "pick a board first");
            return true;
        }
        const int board = static_cast<int>(state_.cur_board - boards.data());
        listener* current = nullptr;
        if (run_.listener != nullptr) {
            std::string error;
            current = run_.listener->begin(rows_for(c.id), error);
            if (current == nullptr) {
                refuse(c, error);
                return true;
            }
        }
        page_.busy = page_.sweeping = true;
        page_.publish();
        if (current != nullptr) current->run_started(sys_clock().now_ns());
        relay_.to = current;
        bool go_on = true;
        bool lead_in = current != nullptr;
        for (const script_step& s : sweep_steps(board, c.dwell_ns, c.pause_ns)) {
            if (run_.inbox->interrupted()) break;
            const sound_rec& snd = boards[static_cast<std::size_t>(board)].sounds[s.sound];
            command cmd;
            switch (s.kind) {
            case step_kind::board: cmd = command::pick(s.board); break;
            case step_kind::init: cmd = command::initialise(); break;
            case step_kind::wait: cmd = command::wait(s.wait_ns); break;
            case step_kind::fire: cmd = snd.kind == ACT_SET ? command::key(s.sound, s.value) : command::key(s.sound); break;
            case step_kind::toggle: cmd = command::toggle(s.sound); break;
            case step_kind::set: cmd = command::set(s.sound, s.value); break;
            case step_kind::repeat: continue; // a sweep run once has none
            }
            page_.picking = cmd.kind == command_kind::pick_board;
            go_on = exec_.run(cmd);
            page_.picking = false;
            // The listener's lead-in, a step of its own, after the board's first reset (a pick's too).
            if (go_on && lead_in && (s.kind == step_kind::board || s.kind == step_kind::init) && !run_.inbox->interrupted()) {
                lead_in = false;
                go_on = exec_.run(command::wait(run_.listener->lead_in_ns()));
            }
            if (!go_on) break;
        }
        const bool stopped = !go_on || run_.inbox->interrupted();
        // The last step's sound fades out in the listener's tail.
        if (current != nullptr && !stopped) go_on = exec_.run(command::wait(run_.listener->lead_in_ns()));
        relay_.to = nullptr;
        if (current != nullptr) {
            run_status st;
            st.end = stopped ? run_end::stopped : run_end::done;
            current->run_ended(sys_clock().now_ns(), st);
        }
        if (go_on && run_.inbox->interrupted()) go_on = exec_.run(command::initialise());
        // The board is silent before the capture is analysed; a program that
        // ends does not wait for the analysis.
        if (current != nullptr && go_on) publish_heard(c, run_.listener->end());
        page_.busy = page_.sweeping = false;
        page_.publish();
        return go_on;
    }

    // The rows so far, for every page: provisional, the heard event's replace them.
    rows_so_far rows_for(std::string id) {
        bench_server* server = run_.server;
        return [server, id = std::move(id)](std::string report) {
            nlohmann::json e = {{"type", "hearing"}, {"id", id}};
            e["report"] = nlohmann::json::parse(report, nullptr, false);
            server->publish(e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        };
    }

    void publish_heard(const page_command& c, listened_sweep h) {
        nlohmann::json e = {{"type", "heard"}, {"id", c.id}};
        e["report"] = h.report.empty() ? nlohmann::json(nullptr) : nlohmann::json::parse(h.report, nullptr, false);
        e["errors"] = h.errors;
        e["spectrogram"] = !h.png.empty();
        e["wav"] = !h.wav.empty();
        run_.server->keep_heard(std::move(h.report), std::move(h.wav), std::move(h.png));
        run_.server->publish(e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    // Waits for a command, ESC on the terminal or a stop. False to end.
    bool wait() {
        state_.watch.before_sleep();
        sigset_t old;
        const sigset_t set = stop_signals();
        pthread_sigmask(SIG_BLOCK, &set, &old);
        bool go_on = stop_code() == 0;
        if (go_on) {
            pollfd fds[2] = {{run_.inbox->fd(), POLLIN, 0}, {run_.console->fd(), POLLIN, 0}};
            const nfds_t n = run_.console->fd() >= 0 ? 2 : 1;
            // Half an escape sequence: the wait ends when it is due, to
            // tell an ESC from the start of a longer key.
            const std::optional<std::chrono::steady_clock::time_point> due = run_.console->key_due();
            timespec t{};
            if (due) {
                const long long ns = std::max<long long>(
                    0, std::chrono::duration_cast<std::chrono::nanoseconds>(*due - std::chrono::steady_clock::now()).count());
                t = timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
            }
            // The stop signals get through only while it sleeps, so none comes between the check and the sleep.
            (void)ppoll(fds, n, due ? &t : nullptr, &old);
            go_on = stop_code() == 0;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (go_on && state_.watch.stop_now()) go_on = false; // ESC, or the terminal gone
        return go_on;
    }

    void loop() {
        page_.publish();
        while (wait())
            while (std::optional<page_command> c = run_.inbox->take())
                if (!run(*c)) return;
    }

private:
    run_context& state_;
    served_run& run_;
    executor exec_;
    page_watch watch_;
    listener_relay relay_;
    page_observer page_;
    status_observer status_;
};

} // namespace

int run_served(run_context& state, served_run& run) {
    const escape_watch watching(state.watch);
    timer_start();
    con_clear();
    draw_frame();
    served s(state, run);
    s.exec().start();
    s.loop();
    run_status st;
    st.end = run_end::stopped;
    st.exit_code = stop_code();
    if (st.exit_code > 128) {
        st.signal = st.exit_code - 128;
        st.why = stop_signal_name(st.signal);
    } else {
        st.why = st.exit_code != 0 ? "lost output" : "ESC";
    }
    s.exec().end(st);
    run.console->last_status("Board silenced (" + st.why + "); the bench page has stopped");
    const int status = quit_program(state, 0);
    // The board is silent: now every page is told, and the server ends.
    run.server->close(st.why);
    return status;
}

} // namespace kv
