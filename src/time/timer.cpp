#include "time/timer.h"

#include "time/pit.h"
#include "process/stop.h"

namespace kv {

namespace {

using pit::bios_ticks;
using pit::port_in;
using pit::port_out;
using pit::PIT_CHANNEL0;
using pit::PIT_CONTROL;

// The I/O recovery delay of a real bus; the emulated timer needs none.
inline void io_delay() {}

void program_channel0(std::uint8_t control) {
    port_out(PIT_CONTROL, control);
    io_delay();
    port_out(PIT_CHANNEL0, 0x00);
    io_delay();
    port_out(PIT_CHANNEL0, 0x00);
}

std::uint16_t latched_count() {
    port_out(PIT_CONTROL, 0x00);
    io_delay();
    const std::uint8_t lo = port_in(PIT_CHANNEL0);
    const std::uint8_t hi = port_in(PIT_CHANNEL0);
    return static_cast<std::uint16_t>(lo | (hi << 8));
}

} // namespace

void timer_start() { program_channel0(0x34); }

void timer_restore() { program_channel0(0x36); }

std::uint16_t timer_now() { return static_cast<std::uint16_t>(0u - latched_count()); }

void timer_wait(std::uint16_t ticks) { timer_wait_from(timer_now32(), ticks, plain_watch()); }

int timer_elapsed(std::uint32_t start, std::uint16_t ticks) {
    return static_cast<std::uint16_t>(timer_now() - static_cast<std::uint16_t>(start)) >= ticks ? 1 : 0;
}

std::uint32_t timer_now32() {
    for (;;) {
        const std::uint16_t h = bios_ticks();
        const std::uint16_t low = timer_now();
        if (bios_ticks() == h) return (std::uint32_t{h} << 16) | low;
    }
}

int timer_elapsed32(std::uint32_t start, std::uint32_t ticks) {
    return timer_now32() - start >= ticks ? 1 : 0;
}

int timer_elapsed_ms(std::uint32_t start, std::uint16_t ms) {
    return timer_elapsed32(start, std::uint32_t{ms} * TICKS_PER_MS);
}

bool timer_wait_from(std::uint32_t start, std::uint32_t ticks, wait_watcher& watch) {
    // The mark may have been read late in its tick: one tick more makes the
    // wait at least `ticks` periods of real time, not just of counter steps.
    for (;;) {
        const std::uint32_t passed = timer_now32() - start;
        if (passed > ticks) return true;
        // The watcher may end the wait without a stop request (an ESC that
        // ends an unattended run); the sleep it cut short is not retried.
        if (stop_code() != 0 || watch.stop_now()) return false;
        pit::idle_ticks(ticks + 1 - passed, watch);
    }
}

} // namespace kv
