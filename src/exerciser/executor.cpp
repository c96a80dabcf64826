// SPDX-License-Identifier: GPL-3.0-or-later
#include "exerciser/executor.h"

#include <array>

#include "channel/channel.h"
#include "console/console.h"
#include "exerciser/board_screen.h"
#include "exerciser/operator_keys.h"
#include "time/clock.h"
#include "time/realtime.h"
#include "time/timer.h"

namespace kv {

namespace {

void show_value(std::uint16_t i, std::uint16_t v) {
    const screen_pos p = sound_pos(i);
    con_goto(p.col + 4, p.row);
    con_printf("%4u", static_cast<unsigned>(v));
}

// `units` delay units, each rounded up to whole nanoseconds (DELAY_UNIT_NS),
// so no hold comes out short by a rounding.
constexpr std::uint64_t units_ns(std::uint32_t units) { return units * DELAY_UNIT_NS; }

// The first write of a step: the earliest of its sends that wrote.
void note_first(std::optional<std::uint64_t>& first, const send_report& r) {
    if (r.wrote && !first) first = r.first_ns;
}

} // namespace

executor::executor(run_context& run) : run_(run), waits_(&run.watch) {}

void executor::add_observer(step_observer& o) { observers_.push_back(&o); }

std::uint64_t executor::now() const { return sys_clock().now_ns() - run_.origin_ns; }

void executor::start() {
    const std::uint64_t t = now();
    for (step_observer* o : observers_) o->run_started(t);
}

void executor::end(const run_status& s) {
    const std::uint64_t t = now();
    for (step_observer* o : observers_) o->run_ended(t, s);
}

void executor::prompt() {
    if (run_.cur_board == nullptr) return;
    draw_prompt(*run_.cur_board);
    prompt_up_ = true;
    awaiting_ = awaiting::command;
}

void executor::read_state() {
    const board_rec* b = run_.cur_board;
    state_.board = board_index();
    state_.count = b != nullptr ? b->count : 0;
    for (std::uint16_t i = 0; i < state_.count; ++i) state_.values[i] = get_field(run_.bank, b->sounds[i]);
    state_.line_byte = static_cast<std::uint8_t>(output_registers(run_.bank)[CH_DIRECT].sent);
}

void executor::update_state() {
    if (observers_.empty()) return;
    read_state();
    for (step_observer* o : observers_) o->state_changed(state_);
}

bool executor::run(const command& c) {
    if (quit_) return false;
    between_steps();
    const board_rec* const b = run_.cur_board;
    switch (c.kind) {
    case command_kind::quit:
        quit_ = true;
        return false;
    case command_kind::pick_board: {
        if (c.board < 0 || static_cast<std::size_t>(c.board) >= boards.size()) return true;
        step_record r = begin_step(c.board);
        pick(c.board, r);
        return finish_step(r);
    }
    case command_kind::wait: {
        step_record r = begin_step(board_index());
        r.action = step_action::wait;
        r.wait_ns = c.wait_ns;
        timer_wait_ns(c.wait_ns, *waits_);
        return finish_step(r);
    }
    default: break;
    }
    if (b == nullptr) return true; // nothing to act on before a pick
    switch (c.kind) {
    case command_kind::initialise: {
        step_record r = begin_step(board_index());
        if (!prompt_up_) draw_prompt(*b);
        con_putc('I');
        const send_report rep = init_board(run_.bank, *b, stamps());
        if (rep.wrote) r.t_first_write_ns = rep.first_ns - run_.origin_ns;
        r.action = step_action::init;
        update_state();
        return finish_step(r);
    }
    case command_kind::toggle:
    case command_kind::set: {
        const std::uint16_t action = c.kind == command_kind::toggle ? ACT_TOGGLE : ACT_SET;
        const bool shown = awaiting_ == awaiting::key && pending_action_ == action;
        if (!shown) {
            if (!prompt_up_) draw_prompt(*b);
            draw_sub_prompt(*b, action);
            prompt_up_ = false;
            awaiting_ = awaiting::key;
            pending_action_ = action;
        }
        if (c.sound == NO_SOUND) return true;
        if (c.sound >= b->count) return true; // the sub-prompt waits on
        return chosen(c.sound, action, c);
    }
    case command_kind::sound:
        if (c.sound >= b->count) return true; // ignored; the prompt stays as it is
        if (!prompt_up_) draw_prompt(*b);
        return chosen(c.sound, b->sounds[c.sound].kind, c);
    case command_kind::value: {
        if (awaiting_ != awaiting::value) return true;
        const std::uint16_t i = pending_sound_;
        done_prompting();
        if (!c.has_value) return true; // cancelled: no action
        step_record r = begin_step(board_index());
        act(i, ACT_SET, c.value, r);
        return finish_step(r);
    }
    default: return true;
    }
}

// The sound's key echoed where its prompt stands, then the action, or for a
// set without its value the value prompt.
bool executor::chosen(std::uint16_t i, std::uint16_t action, const command& c) {
    const board_rec& b = *run_.cur_board;
    con_putc(index_label(i));
    if (action == ACT_SET) {
        draw_value_prompt(b);
        if (!c.has_value) {
            prompt_up_ = false;
            awaiting_ = awaiting::value;
            pending_action_ = ACT_SET;
            pending_sound_ = i;
            return true;
        }
        con_printf("%u", static_cast<unsigned>(c.value));
    }
    done_prompting();
    step_record r = begin_step(board_index());
    act(i, action, c.value, r);
    return finish_step(r);
}

void executor::done_prompting() {
    prompt_up_ = false;
    awaiting_ = awaiting::command;
    pending_sound_ = NO_SOUND;
}

int executor::board_index() const {
    return run_.cur_board != nullptr ? static_cast<int>(run_.cur_board - boards.data()) : -1;
}

step_record executor::begin_step(int board) {
    step_record r;
    if (board >= 0) {
        r.board = board;
        r.board_name = boards[static_cast<std::size_t>(board)].name;
    }
    r.t_start_ns = now();
    return r;
}

bool executor::finish_step(step_record& r) {
    r.t_end_ns = now();
    for (step_observer* o : observers_) o->step_done(r);
    // Keys typed since the last wait count too.
    return !run_.watch.stop_now();
}

// As a pick from the menu; the board left behind is silenced first.
void executor::pick(int board, step_record& r) {
    const board_rec& b = boards[static_cast<std::size_t>(board)];
    std::optional<std::uint64_t> first;
    if (run_.cur_board != nullptr && run_.cur_board != &b) note_first(first, reset_board(run_.bank, *run_.cur_board, stamps()));
    run_.cur_board = &b;
    con_clear();
    draw_frame();
    note_first(first, init_board(run_.bank, b, stamps()));
    done_prompting();
    if (first) r.t_first_write_ns = *first - run_.origin_ns;
    r.action = step_action::init;
    update_state();
}

// A sound's action: its sends (for a pulse or burst timed as one sequence),
// the value on the screen, and what the step log reports of it.
void executor::act(std::uint16_t i, std::uint16_t action, std::uint16_t value, step_record& r) {
    const board_rec& b = *run_.cur_board;
    const sound_rec& s = b.sounds[i];
    std::optional<std::uint64_t> first;
    r.sound = i;
    r.key = index_label(i);
    r.sound_name = s.name;
    switch (action) {
    case ACT_TOGGLE: {
        const std::uint16_t v = get_field(run_.bank, s) ^ 1u;
        note_first(first, send_prepared(run_.bank, prepare_send(run_.bank, s, v), stamps()));
        show_value(i, v);
        r.action = step_action::toggle;
        r.value = get_field(run_.bank, s);
        break;
    }
    case ACT_PULSE:
    case ACT_BURST: {
        // A pulse: on, then off the hold after the on send's mark. A burst:
        // edges 1 0 1 0 1 a unit apart, then off a unit and the hold after
        // the last edge. Each send is timed from the one before it, so a
        // late send never shortens the phase after it: every on-phase lasts
        // at least its length. A stop ends a hold at once.
        const bool burst = action == ACT_BURST;
        const std::uint16_t pulse_values[] = {1, 0};
        const std::uint16_t burst_values[] = {1, 0, 1, 0, 1, 0};
        const std::uint64_t pulse_gaps[] = {0, units_ns(s.hold)};
        const std::uint64_t burst_gaps[] = {0, units_ns(1), units_ns(1), units_ns(1), units_ns(1), units_ns(1u + s.hold)};
        const std::size_t n = burst ? 6 : 2;
        std::array<channel_send, MAX_SEQUENCE> sends{};
        std::array<send_report, MAX_SEQUENCE> reports{};
        prepare_sends(run_.bank, s, burst ? burst_values : pulse_values, n, sends.data());
        show_value(i, 1);
        if (!observers_.empty()) {
            // Told before the on send, so nothing of it lies inside the hold.
            read_state();
            state_.values[i] = 1;
            state_.line_byte = static_cast<std::uint8_t>(sends[0].after[CH_DIRECT].sent);
            for (step_observer* o : observers_) o->state_changed(state_);
        }
        const std::size_t done =
            send_prepared_sequence(run_.bank, sends.data(), burst ? burst_gaps : pulse_gaps, n, reports.data(), *waits_, observers_.empty() ? send_stamps::mark : send_stamps::all);
        for (std::size_t k = 0; k < done; ++k) note_first(first, reports[k]);
        send_report off = done == n ? reports[n - 1] : send_report{};
        // After a stop, no stray edges: straight to off, from what was sent.
        if (done < n) {
            off = send_prepared(run_.bank, prepare_send(run_.bank, s, 0), stamps());
            note_first(first, off);
        }
        if (done > 0 && reports[0].wrote) r.t_on_ns = reports[0].taken_ns - run_.origin_ns;
        if (off.wrote) r.t_off_ns = off.taken_ns - run_.origin_ns;
        if (done > 0 && reports[0].done_ns != 0) {
            r.t_submit_ns = reports[0].submit_ns - run_.origin_ns;
            r.t_done_ns = reports[done - 1].done_ns - run_.origin_ns;
        }
        show_value(i, 0);
        r.action = burst ? step_action::burst : step_action::pulse;
        r.value = 1;
        break;
    }
    default:
        set_field(run_.bank, s, value);
        note_first(first, flush_channel(run_.bank, s, stamps()));
        show_value(i, value);
        r.action = step_action::set;
        r.value = value;
        break;
    }
    if (first) r.t_first_write_ns = *first - run_.origin_ns;
    update_state();
}

} // namespace kv
