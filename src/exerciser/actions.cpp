// SPDX-License-Identifier: GPL-3.0-or-later
#include <optional>

#include "exerciser/exerciser.h"
#include "channel/channel.h"
#include "console/console.h"
#include "recording/trace.h"
#include "time/timer.h"

namespace kv {

namespace {

void show_value(std::uint16_t i, std::uint16_t v) {
    const screen_pos p = sound_pos(i);
    con_goto(p.col + 4, p.row);
    con_printf("%4u", static_cast<unsigned>(v));
}

// Stores in `*out`, when asked for and when the send made between
// construction and done() wrote anything, the recorded time of the write the
// board takes the value with: a direct line's one write; a register channel's
// strobe rising or latch enable falling, the send's last but one.
class taken_time {
public:
    taken_time(const sound_rec& s, std::optional<std::uint64_t>* out)
        : s_(s), out_(out), rec_(out != nullptr ? active_recorder() : nullptr),
          before_(rec_ != nullptr ? rec_->lpt_writes() : 0) {}
    void done() const {
        if (rec_ == nullptr || rec_->lpt_writes() == before_) return;
        *out_ = s_.chan == CH_DIRECT ? rec_->last_lpt_ns() : rec_->before_last_lpt_ns();
    }

private:
    const sound_rec& s_;
    std::optional<std::uint64_t>* out_;
    port_recorder* rec_;
    std::uint64_t before_;
};

// Switches the sound; returns the send's mark (the time of its last write),
// which a pulse or burst is timed from.
std::uint64_t switch_to(const sound_rec& s, std::uint16_t v, std::optional<std::uint64_t>* sent = nullptr) {
    const taken_time taken(s, sent);
    const std::uint64_t mark = send_prepared(prepare_send(s, v));
    taken.done();
    return mark;
}

// The time `units` delay units after `mark`, each unit rounded up to whole
// nanoseconds (DELAY_UNIT_NS), so no hold comes out short by a rounding.
std::uint64_t units_after(std::uint64_t mark, std::uint32_t units) { return mark + units * DELAY_UNIT_NS; }

// Sends a prepared switch at `deadline`: sleeps until shortly before, then
// the send spins out the rest, so its first byte goes out at the deadline.
// False, with nothing sent, when a stop came first.
bool send_at(const channel_send& next, std::uint64_t deadline) {
    return timer_sleep_until(deadline, screen_watch()) && send_prepared_at(next, deadline);
}

// The off send of a pulse or burst at `deadline`, or at once after a stop
// (`held` false, or a stop during this last wait).
void switch_off_at(const sound_rec& s, bool held, std::uint64_t deadline, std::optional<std::uint64_t>* sent) {
    const channel_send off = prepare_send(s, 0);
    const taken_time taken(s, sent);
    if (!held || !send_at(off, deadline)) send_prepared(off);
    taken.done();
}

} // namespace

void do_action(std::uint16_t i, std::uint16_t action, std::uint16_t value, const sound_rec* sounds, action_times* times) {
    const sound_rec& s = sounds[i];
    // Without `times` (the key loop) the recorder is not read at all.
    std::optional<std::uint64_t>* const on_ns = times != nullptr ? &times->on_ns : nullptr;
    std::optional<std::uint64_t>* const off_ns = times != nullptr ? &times->off_ns : nullptr;
    switch (action) {
    case ACT_TOGGLE: {
        const std::uint16_t v = get_field(s) ^ 1u;
        switch_to(s, v);
        show_value(i, v);
        return;
    }
    case ACT_PULSE: {
        // The hold runs from the on send's last write, so the input is on for
        // at least the hold. A stop ends the hold at once.
        const std::uint64_t on = switch_to(s, 1, on_ns);
        show_value(i, 1);
        switch_off_at(s, true, units_after(on, s.hold), off_ns);
        show_value(i, 0);
        return;
    }
    case ACT_BURST: {
        // Edges 1 0 1 0 1 one unit apart, all timed from the first, then the
        // hold and off.
        show_value(i, 1);
        const std::uint64_t first = switch_to(s, 1, on_ns);
        std::uint16_t b = 0;
        bool held = true;
        for (std::uint32_t n = 1; n < 5 && held; ++n, b ^= 1u) held = send_at(prepare_send(s, b), units_after(first, n));
        // After a stop, no stray edges: straight to off.
        switch_off_at(s, held, units_after(first, 5u + s.hold), off_ns);
        show_value(i, 0);
        return;
    }
    default:
        set_field(s, value);
        flush_channel(s);
        show_value(i, value);
        return;
    }
}

} // namespace kv
