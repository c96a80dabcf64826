// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/session.h"

#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

#include "channel/channel.h"
#include "exerciser/script.h"
#include "process/signals.h"
#include "process/stop.h"
#include "recording/trace.h"
#include "time/clock.h"
#include "time/timer.h"

namespace kv {

struct page_console::saved {
    termios t;
};

page_console::page_console(int tty_fd) : fd_(tty_fd >= 0 && isatty(tty_fd) != 0 ? tty_fd : -1) {
    if (fd_ < 0) return;
    termios t{};
    if (tcgetattr(fd_, &t) != 0) return;
    saved_ = std::make_unique<saved>(saved{t});
    // Keys one at a time and unseen; ^C still sends its signal.
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    raw_ = tcsetattr(fd_, TCSANOW, &t) == 0;
}

page_console::~page_console() {
    screen_model unused;
    end(unused);
}

bool page_console::key_ready() {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

std::uint16_t page_console::read_key() {
    unsigned char c = 0;
    if (fd_ < 0 || read(fd_, &c, 1) != 1) {
        // The terminal went: nothing more to read from it.
        fd_ = -1;
        return 0;
    }
    return c;
}

void page_console::show(screen_model&) {
    if (on_show_) on_show_();
}

void page_console::end(screen_model&) {
    if (raw_ && saved_) tcsetattr(fd_ >= 0 ? fd_ : STDIN_FILENO, TCSANOW, &saved_->t);
    raw_ = false;
}

board_view current_view(const run_state& state, bool busy, bool sweeping) {
    board_view v;
    v.busy = busy;
    v.sweeping = sweeping;
    v.lines = static_cast<std::uint8_t>(output_registers()[CH_DIRECT].sent);
    if (state.cur_board != nullptr) {
        v.board = static_cast<int>(state.cur_board - boards.data());
        for (std::uint16_t i = 0; i < state.cur_board->count; ++i) v.values.push_back(get_field(state.cur_board->sounds[i]));
    }
    return v;
}

namespace {

// A sweep's waits end early for a stop, ESC, or a page's stop or silence.
class sweep_watch final : public wait_watcher {
public:
    explicit sweep_watch(command_inbox& inbox) : inbox_(inbox) {}
    void before_sleep() override { screen_watch().before_sleep(); }
    bool stop_now() override { return screen_watch().stop_now() || inbox_.interrupted(); }

private:
    command_inbox& inbox_;
};

class served {
public:
    served(run_state& state, served_run& run) : state_(state), run_(run), sweep_watch_(*run.inbox) {}

    std::uint64_t now() const {
        const std::uint64_t t = sys_clock().now_ns();
        const port_recorder* r = active_recorder();
        return r != nullptr ? r->since_origin(t) : t;
    }

    void publish() {
        const board_view v = current_view(state_, busy_, sweeping_);
        std::string s = state_json(v);
        if (s == last_state_) return;
        last_state_ = s;
        run_.server->publish_state(std::move(s));
    }

    void refuse(const page_command& c, const std::string& why) { run_.server->publish(refusal_json(c.id, why)); }

    // Runs `c` to its end (a sweep included, until it ends or is stopped).
    void run(const page_command& c) {
        using k = page_command::kind;
        const board_rec* b = state_.cur_board;
        if (c.what == k::stop) {
            refuse(c, "no sweep is running");
            return;
        }
        if (c.what == k::board || (c.what == k::key && b == nullptr)) {
            const int n = c.what == k::board ? c.board : key_to_index(static_cast<std::uint16_t>(c.key));
            if (n < 0 || n >= static_cast<int>(boards.size())) {
                refuse(c, "no board " + std::string(1, c.key) + " (0-7)");
                return;
            }
            step(c.id, [&](step_record& r) { pick(n, r); }, n);
            return;
        }
        if (b == nullptr) {
            refuse(c, "pick a board first");
            return;
        }
        const int board = static_cast<int>(b - boards.data());
        if (c.what == k::silence || (c.what == k::key && c.key == 'I')) {
            step(c.id, [&](step_record& r) { initialise(r); }, board);
            return;
        }
        if (c.what == k::sweep) {
            sweep(c, board);
            return;
        }
        const std::uint16_t n = key_to_index(static_cast<std::uint16_t>(c.key));
        if (n >= b->count) {
            refuse(c, std::string("no sound ") + c.key + " on " + b->name);
            return;
        }
        const sound_rec& s = b->sounds[n];
        std::uint16_t action = s.kind;
        if (c.what == k::toggle) action = ACT_TOGGLE;
        if (c.what == k::set) action = ACT_SET;
        if (action == ACT_SET && !c.value) {
            refuse(c, std::string(s.name) + " takes a value (0-" + std::to_string(s.mask) + ")");
            return;
        }
        if (action == ACT_SET && *c.value > s.mask) {
            refuse(c, std::string(s.name) + " takes at most " + std::to_string(s.mask));
            return;
        }
        step(c.id, [&](step_record& r) { sound(n, action, c.value.value_or(0), r); }, board);
    }

    template <class F>
    void step(const std::string& id, F&& body, int board) {
        step_record r;
        r.board = board;
        r.board_name = boards[static_cast<std::size_t>(board)].name;
        if (port_recorder* rec = active_recorder()) rec->watch_next_lpt();
        r.t_start_ns = now();
        busy_ = true;
        body(r);
        r.t_end_ns = now();
        if (port_recorder* rec = active_recorder()) r.t_first_write_ns = rec->next_lpt_ns();
        for (step_observer* o : run_.observers) o->step_done(r);
        run_.server->publish(step_json(r, id));
        busy_ = sweeping_;
        publish();
    }

    void pick(int board, step_record& r) {
        const board_rec& b = boards[static_cast<std::size_t>(board)];
        if (state_.cur_board != nullptr && state_.cur_board != &b) reset_board(*state_.cur_board);
        state_.cur_board = &b;
        con_clear();
        draw_frame();
        init_board(b);
        r.action = step_action::init;
    }

    void initialise(step_record& r) {
        init_board(*state_.cur_board);
        r.action = step_action::init;
    }

    void sound(std::uint16_t n, std::uint16_t action, std::uint16_t value, step_record& r) {
        const board_rec& b = *state_.cur_board;
        const sound_rec& s = b.sounds[n];
        action_times times;
        do_action(n, action, value, b.sounds, &times);
        r.sound = n;
        r.key = index_label(n);
        r.sound_name = s.name;
        switch (action) {
        case ACT_TOGGLE:
            r.action = step_action::toggle;
            r.value = get_field(s);
            break;
        case ACT_PULSE:
        case ACT_BURST:
            r.action = action == ACT_PULSE ? step_action::pulse : step_action::burst;
            r.value = 1;
            r.t_on_ns = times.on_ns;
            r.t_off_ns = times.off_ns;
            break;
        default:
            r.action = step_action::set;
            r.value = value;
            break;
        }
    }

    void sweep(const page_command& c, int board) {
        run_.inbox->clear_interrupt();
        sweeping_ = true;
        busy_ = true;
        publish();
        for (const script_step& s : sweep_steps(board, c.dwell_ns, c.pause_ns)) {
            if (run_.inbox->interrupted() || stop_code() != 0 || escape_seen()) break;
            switch (s.kind) {
            case step_kind::board: step(c.id, [&](step_record& r) { pick(s.board, r); }, s.board); break;
            case step_kind::init: step(c.id, [&](step_record& r) { initialise(r); }, board); break;
            case step_kind::wait:
                step(c.id, [&](step_record& r) {
                    r.action = step_action::wait;
                    r.wait_ns = s.wait_ns;
                    timer_wait_ns(s.wait_ns, sweep_watch_);
                }, board);
                break;
            case step_kind::fire:
                step(c.id, [&](step_record& r) { sound(s.sound, boards[static_cast<std::size_t>(board)].sounds[s.sound].kind, s.value, r); }, board);
                break;
            case step_kind::toggle: step(c.id, [&](step_record& r) { sound(s.sound, ACT_TOGGLE, 0, r); }, board); break;
            case step_kind::set: step(c.id, [&](step_record& r) { sound(s.sound, ACT_SET, s.value, r); }, board); break;
            case step_kind::repeat: break; // a sweep run once has none
            }
        }
        // A stopped sweep leaves the board silent, as its last step would.
        if (run_.inbox->interrupted()) reset_board(*state_.cur_board);
        sweeping_ = false;
        busy_ = false;
        publish();
    }

    // Waits for a command, ESC on the terminal or a stop. False to end.
    bool wait() {
        screen_watch().before_sleep();
        sigset_t old;
        const sigset_t set = stop_signals();
        pthread_sigmask(SIG_BLOCK, &set, &old);
        bool go_on = stop_code() == 0;
        if (go_on) {
            pollfd fds[2] = {{run_.inbox->fd(), POLLIN, 0}, {run_.console->fd(), POLLIN, 0}};
            const nfds_t n = run_.console->fd() >= 0 ? 2 : 1;
            // The stop signals get through only while it sleeps, so none comes between the check and the sleep.
            (void)ppoll(fds, n, nullptr, &old);
            go_on = stop_code() == 0;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (go_on && screen_watch().stop_now()) go_on = false; // ESC, or the terminal gone
        return go_on;
    }

    void loop() {
        publish();
        while (wait()) {
            while (std::optional<page_command> c = run_.inbox->take()) {
                run(*c);
                if (stop_code() != 0 || escape_seen()) return;
            }
        }
    }

private:
    run_state& state_;
    served_run& run_;
    sweep_watch sweep_watch_;
    bool busy_ = false;
    bool sweeping_ = false;
    std::string last_state_;
};

const char* signal_word(int sig) {
    switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    default: return "signal";
    }
}

} // namespace

int run_served(run_state& state, served_run& run) {
    struct escape_watch {
        escape_watch() { watch_escape(true); }
        ~escape_watch() { watch_escape(false); }
    } const watching;
    timer_start();
    con_clear();
    draw_frame();
    served s(state, run);
    run.console->publish_to([&s] { s.publish(); });
    for (step_observer* o : run.observers) o->run_started(s.now());
    s.loop();
    run_status st;
    st.end = run_end::stopped;
    st.exit_code = stop_code();
    if (st.exit_code > 128) {
        st.signal = st.exit_code - 128;
        st.why = signal_word(st.signal);
    } else {
        st.why = st.exit_code != 0 ? "lost output" : "ESC";
    }
    for (step_observer* o : run.observers) o->run_ended(s.now(), st);
    // The silenced board is published as the console ends, before the pages are told.
    const int status = quit_program(state, 0);
    run.console->publish_to(nullptr);
    // The board is silent: now every page is told, and the server ends.
    run.server->close(st.why);
    return status;
}

} // namespace kv
