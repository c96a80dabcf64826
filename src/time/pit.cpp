// SPDX-License-Identifier: GPL-3.0-or-later
#include "time/pit.h"

#include "time/clock.h"

namespace kv::pit {

namespace {

// Channel 0 of an 8254 as far as the timer module uses it: binary counting,
// low-then-high byte access, mode 2 or 3, counter latch command.
struct channel0 {
    std::uint64_t origin_ns = 0;
    bool started = false;
    int mode = 3;            // the BIOS leaves channel 0 in mode 3
    std::uint16_t latched = 0;
    bool latch_valid = false;
    bool read_high = false;  // next read returns the high byte
    bool write_high = false; // next reload write is the high byte
};

channel0 ch;
write_hook hooked = nullptr;

std::uint64_t origin() {
    if (!ch.started) {
        ch.origin_ns = sys_clock().now_ns();
        ch.started = true;
    }
    return ch.origin_ns;
}

std::uint16_t live_count() {
    const std::uint64_t t = ticks_now();
    // Reload 65536: mode 2 steps by one per tick, mode 3 by two.
    const std::uint64_t step = ch.mode == 3 ? 2 : 1;
    return static_cast<std::uint16_t>(0u - static_cast<std::uint16_t>(t * step));
}

} // namespace

std::uint64_t ticks_now() {
    const std::uint64_t o = origin();
    const std::uint64_t ns = sys_clock().now_ns() - o;
    return ns / NS_PER_S * PIT_HZ + ns % NS_PER_S * PIT_HZ / NS_PER_S;
}

std::uint64_t tick_time_ns(std::uint64_t t) { return origin() + ticks_ns(t); }

void io_out(std::uint16_t address, std::uint8_t byte) {
    if (hooked != nullptr) hooked(sys_clock().now_ns(), address, byte);
    if (address == PIT_CONTROL) {
        if ((byte & 0xC0) != 0) return; // channels 1 and 2 are not emulated
        if ((byte & 0x30) == 0) {       // counter latch command
            if (!ch.latch_valid) {
                ch.latched = live_count();
                ch.latch_valid = true;
                ch.read_high = false;
            }
            return;
        }
        ch.mode = (byte >> 1) & 0x07;
        if (ch.mode > 5) ch.mode -= 4; // 6 and 7 are aliases of 2 and 3
        ch.latch_valid = false;
        ch.read_high = false;
        ch.write_high = false;
        return;
    }
    if (address == PIT_CHANNEL0) ch.write_high = !ch.write_high; // reload is always 65536 here
}

std::uint8_t port_in(std::uint16_t address) {
    if (address != PIT_CHANNEL0) return 0xFF;
    const std::uint16_t v = ch.latch_valid ? ch.latched : live_count();
    if (!ch.read_high) {
        ch.read_high = true;
        return static_cast<std::uint8_t>(v & 0xFF);
    }
    ch.read_high = false;
    ch.latch_valid = false;
    return static_cast<std::uint8_t>(v >> 8);
}

std::uint16_t bios_ticks() { return static_cast<std::uint16_t>(ticks_now() >> 16); }

void set_write_hook(write_hook hook) { hooked = hook; }

void reset() {
    ch = channel0{};
    origin();
}

} // namespace kv::pit
