#pragma once
// The PC interval timer, emulated: channel 0 of an 8254 whose count falls
// 1,193,182 times a second as derived from the bound clock, and the BIOS
// tick count that advances once per 65536 timer ticks. The real PC timer
// belongs to the kernel and is never touched.
#include <cstdint>

#include "process/watch.h"

namespace kv::pit {

inline constexpr std::uint16_t PIT_CHANNEL0 = 0x40;
inline constexpr std::uint16_t PIT_CONTROL = 0x43;
inline constexpr std::uint64_t PIT_HZ = 1'193'182;

// Timer ticks since the emulation started (an emulated PIT reading, unwrapped).
std::uint64_t ticks_now();
// Nanoseconds of the bound clock at which tick count `t` is reached.
std::uint64_t tick_time_ns(std::uint64_t t);

// One 8-bit write to the timer's I/O ports (0x40 counter, 0x43 control word).
// Other addresses are ignored. Recorded in the trace. (port_out is the
// parallel port's write.)
void io_out(std::uint16_t address, std::uint8_t byte);
// One 8-bit read of port 0x40 (latched count low byte, then high byte); 0xFF elsewhere.
std::uint8_t port_in(std::uint16_t address);
// Low word of the BIOS time-of-day tick count: timer ticks / 65536.
std::uint16_t bios_ticks();
// Blocks until the emulated timer has run `ticks` more ticks, sleeping most of
// the time; returns early when a stop was requested or `watch` asks to stop.
// Calls watch.before_sleep() first.
void idle_ticks(std::uint32_t ticks, wait_watcher& watch);
// Restarts the emulation at the clock's present time, all modes cleared.
void reset();

} // namespace kv::pit
