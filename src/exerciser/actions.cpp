#include "exerciser/exerciser.h"
#include "output/output.h"
#include "console/console.h"
#include "time/timer.h"

namespace kv {

namespace {

void show_value(std::uint16_t i, std::uint16_t v) {
    const screen_pos p = sound_pos(i);
    con_goto(p.col + 4, p.row);
    con_printf("%4u", static_cast<unsigned>(v));
}

// Switches the sound; returns the send's mark (the time of its last write),
// which a pulse or burst is timed from.
std::uint64_t switch_to(const sound_rec& s, std::uint16_t v) { return send_prepared(prepare_send(s, v)); }

// The time `units` delay units after `mark`, each unit rounded up to whole
// nanoseconds (DELAY_UNIT_NS), so no hold comes out short by a rounding.
std::uint64_t units_after(std::uint64_t mark, std::uint32_t units) { return mark + units * DELAY_UNIT_NS; }

// Sends a prepared switch at `deadline`: sleeps until shortly before, then
// the send spins out the rest, so its first byte goes out at the deadline.
// False, with nothing sent, when a stop came first.
bool send_at(const channel_send& next, std::uint64_t deadline) {
    return timer_sleep_until(deadline, screen_watch()) && send_prepared_at(next, deadline);
}

} // namespace

void do_action(std::uint16_t i, std::uint16_t action, std::uint16_t value, const sound_rec* sounds) {
    const sound_rec& s = sounds[i];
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
        const std::uint64_t on = switch_to(s, 1);
        show_value(i, 1);
        const channel_send off = prepare_send(s, 0);
        if (!send_at(off, units_after(on, s.hold))) send_prepared(off);
        show_value(i, 0);
        return;
    }
    case ACT_BURST: {
        // Edges 1 0 1 0 1 one unit apart, all timed from the first, then the
        // hold and off.
        show_value(i, 1);
        const std::uint64_t first = switch_to(s, 1);
        std::uint16_t b = 0;
        bool held = true;
        for (std::uint32_t n = 1; n < 5 && held; ++n, b ^= 1u) held = send_at(prepare_send(s, b), units_after(first, n));
        // After a stop, no stray edges: straight to off.
        const channel_send off = prepare_send(s, 0);
        if (!held || !send_at(off, units_after(first, 5u + s.hold))) send_prepared(off);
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
