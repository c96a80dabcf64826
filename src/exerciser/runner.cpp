// SPDX-License-Identifier: GPL-3.0-or-later
#include "exerciser/runner.h"

#include <csignal>

#include "console/console.h"
#include "exerciser/exerciser.h"
#include "channel/channel.h"
#include "process/stop.h"
#include "recording/trace.h"
#include "time/clock.h"
#include "time/timer.h"

namespace kv {

namespace {

class runner {
public:
    runner(run_state& state, const unattended_run& run) : state_(state), run_(run) {}

    std::uint64_t now() {
        const std::uint64_t t = sys_clock().now_ns();
        return rec() != nullptr ? rec()->since_origin(t) : t;
    }

    // False once the run has to end.
    bool steps(const std::vector<script_step>& list) {
        for (const script_step& s : list)
            if (!step(s)) return false;
        return true;
    }

private:
    static port_recorder* rec() { return active_recorder(); }

    bool step(const script_step& s) {
        if (s.kind == step_kind::repeat) {
            for (std::uint32_t n = 0; s.count == 0 || n < s.count; ++n)
                if (!steps(s.body)) return false;
            return true;
        }
        step_record r;
        if (s.board >= 0) {
            r.board = s.board;
            r.board_name = boards[static_cast<std::size_t>(s.board)].name;
        }
        if (rec() != nullptr) rec()->watch_next_lpt();
        r.t_start_ns = now();
        switch (s.kind) {
        case step_kind::board: pick(s.board, r); break;
        case step_kind::init: initialise(r); break;
        case step_kind::wait: wait(s.wait_ns, r); break;
        default: sound(s, r); break;
        }
        r.t_end_ns = now();
        if (rec() != nullptr) r.t_first_write_ns = rec()->next_lpt_ns();
        for (step_observer* o : run_.observers) o->step_done(r);
        // Keys typed since the last wait count too.
        return !screen_watch().stop_now();
    }

    // As a pick from the menu; the board left behind is silenced first.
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
        draw_prompt(*state_.cur_board);
        con_putc('I');
        init_board(*state_.cur_board);
        r.action = step_action::init;
    }

    static void wait(std::uint64_t ns, step_record& r) {
        r.action = step_action::wait;
        r.wait_ns = ns;
        timer_wait_ns(ns, screen_watch());
    }

    // The keys of the step, echoed as the command loop echoes them, then its action.
    void sound(const script_step& s, step_record& r) {
        const board_rec& b = *state_.cur_board;
        const sound_rec& rec_s = b.sounds[s.sound];
        const char key = index_label(s.sound);
        std::uint16_t action = rec_s.kind;
        draw_prompt(b);
        if (s.kind == step_kind::toggle || s.kind == step_kind::set) {
            action = s.kind == step_kind::toggle ? ACT_TOGGLE : ACT_SET;
            draw_sub_prompt(b, action);
        }
        con_putc(key);
        if (action == ACT_SET) {
            draw_value_prompt(b);
            con_printf("%u", static_cast<unsigned>(s.value));
        }
        action_times times;
        do_action(s.sound, action, s.value, b.sounds, &times);
        r.sound = s.sound;
        r.key = key;
        r.sound_name = rec_s.name;
        switch (action) {
        case ACT_TOGGLE:
            r.action = step_action::toggle;
            r.value = get_field(rec_s);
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
            r.value = s.value;
            break;
        }
    }

    run_state& state_;
    const unattended_run& run_;
};

const char* signal_name(int sig) {
    switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    default: return "signal";
    }
}

run_status end_status() {
    run_status st;
    const int code = stop_code();
    if (code == 0 && !escape_seen()) return st;
    st.end = run_end::stopped;
    st.exit_code = code;
    if (code > 128) {
        st.signal = code - 128;
        st.why = signal_name(st.signal);
    } else if (code != 0) {
        // Status 1 comes from a device that went away: the terminal or the output.
        st.why = con_hung_up() ? "lost terminal" : "lost output";
    } else {
        st.why = "ESC";
    }
    return st;
}

} // namespace

int run_unattended(run_state& state, const unattended_run& run) {
    // Keys typed ahead mean something again once the run is over (tests run
    // the key loop in the same process).
    struct escape_watch {
        escape_watch() { watch_escape(true); }
        ~escape_watch() { watch_escape(false); }
    } const watching;
    timer_start();
    con_clear();
    draw_frame();
    runner r(state, run);
    std::vector<script_step> swept;
    const std::vector<script_step>* steps = &run.steps;
    if (run.sweep_from_menu) {
        operator_keys keys;
        const std::optional<std::uint16_t> board = pick_board_from_menu(keys);
        if (!board) return quit_program(state, 0);
        swept = sweep_steps(*board, run.sweep_from_menu->dwell_ns, run.sweep_from_menu->pause_ns, run.sweep_from_menu->repeat);
        steps = &swept;
    }
    for (step_observer* o : run.observers) o->run_started(r.now());
    if (stop_code() == 0) {
        for (std::uint32_t n = 0; run.times == 0 || n < run.times; ++n)
            if (!r.steps(*steps)) break;
    }
    const run_status st = end_status();
    for (step_observer* o : run.observers) o->run_ended(r.now(), st);
    return quit_program(state, 0);
}

} // namespace kv
