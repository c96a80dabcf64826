#include "exerciser/exerciser.h"
#include "output/output.h"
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

// Switches the sound and returns the mark its on-phase is timed from. With
// `sent`, and when the send wrote anything, stores the recorded time of the
// write the board takes the value with: a direct line's one write; a register
// channel's strobe rising or latch enable falling, the send's last but one.
std::uint32_t switch_to(const sound_rec& s, std::uint16_t v, std::optional<std::uint64_t>* sent = nullptr) {
    port_recorder* const rec = active_recorder();
    const std::uint64_t before = rec != nullptr ? rec->lpt_writes() : 0;
    set_field(s, v);
    flush_channel(s);
    if (sent != nullptr && rec != nullptr && rec->lpt_writes() != before)
        *sent = s.chan == CH_DIRECT ? rec->last_lpt_ns() : rec->before_last_lpt_ns();
    return timer_now32();
}

} // namespace

void do_action(std::uint16_t i, std::uint16_t action, std::uint16_t value, const sound_rec* sounds, action_times* times) {
    const sound_rec& s = sounds[i];
    action_times unused;
    action_times& at = times != nullptr ? *times : unused;
    switch (action) {
    case ACT_TOGGLE: {
        const std::uint16_t v = get_field(s) ^ 1u;
        switch_to(s, v);
        show_value(i, v);
        return;
    }
    case ACT_PULSE: {
        // The hold is timed from the moment the input went on, as one deadline.
        const std::uint32_t on = switch_to(s, 1, &at.on_ns);
        show_value(i, 1);
        timer_wait_from(on, std::uint32_t{s.hold} * DELAY_UNIT, screen_watch());
        switch_to(s, 0, &at.off_ns);
        show_value(i, 0);
        return;
    }
    case ACT_BURST: {
        show_value(i, 1);
        std::uint32_t edge = 0;
        std::uint16_t b = 1;
        bool held = true;
        for (int n = 0; n < 5 && held; ++n) {
            const std::uint32_t t = switch_to(s, b, n == 0 ? &at.on_ns : nullptr);
            if (n == 0) edge = t;
            b ^= 1u;
            held = timer_wait_from(edge, std::uint32_t(n + 1) * DELAY_UNIT, screen_watch());
        }
        // After a stop, no stray edges: straight to off.
        if (held) timer_wait_from(edge, std::uint32_t(5 + s.hold) * DELAY_UNIT, screen_watch());
        switch_to(s, 0, &at.off_ns);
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
