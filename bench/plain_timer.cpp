// The timer module with the plain busy wait, for the comparison binary
// kvbench_plainwait only: a 16-bit difference polled in a loop, one
// timer_wait(31400) per delay unit. Stands in for src/time/timer.cpp at link
// time, so it defines every function of timer.h.
#include "time/timer.h"

#include "time/pit.h"

namespace kv {

namespace {

constexpr std::uint32_t UNIT = 31400;

void program_channel0(std::uint8_t control) {
    pit::io_out(pit::PIT_CONTROL, control);
    pit::io_out(pit::PIT_CHANNEL0, 0x00);
    pit::io_out(pit::PIT_CHANNEL0, 0x00);
}

// The count a latch command would give, read without the latch write, so the
// trace is not flooded by millions of latch commands (one per poll).
std::uint16_t plain_now() { return static_cast<std::uint16_t>(pit::ticks_now()); }

// Units already waited against the last mark: a burst asks for deadlines 1, 2,
// ... units from its first edge, the plain program waits one unit per edge.
std::uint32_t last_mark = 0;
std::uint32_t units_done = 0;

} // namespace

void timer_start() { program_channel0(0x34); }
void timer_restore() { program_channel0(0x36); }

std::uint16_t timer_now() { return plain_now(); }

void timer_wait(std::uint16_t ticks) {
    const std::uint16_t s = plain_now();
    while (static_cast<std::uint16_t>(plain_now() - s) < ticks) {
    }
}

int timer_elapsed(std::uint32_t start, std::uint16_t ticks) {
    return static_cast<std::uint16_t>(timer_now() - static_cast<std::uint16_t>(start)) >= ticks ? 1 : 0;
}

std::uint32_t timer_now32() { return static_cast<std::uint32_t>(pit::ticks_now()); }

int timer_elapsed32(std::uint32_t start, std::uint32_t ticks) { return timer_now32() - start >= ticks ? 1 : 0; }

int timer_elapsed_ms(std::uint32_t start, std::uint16_t ms) {
    return timer_elapsed32(start, std::uint32_t{ms} * TICKS_PER_MS);
}

bool timer_wait_from(std::uint32_t start, std::uint32_t ticks, wait_watcher&) {
    if (start != last_mark) {
        last_mark = start;
        units_done = 0;
    }
    const std::uint32_t units = ticks / UNIT;
    for (; units_done < units; ++units_done) timer_wait(UNIT);
    if (ticks % UNIT != 0) timer_wait(static_cast<std::uint16_t>(ticks % UNIT));
    return true;
}

} // namespace kv
