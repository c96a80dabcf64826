// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The PC interval timer, emulated: channel 0 of an 8254 whose count falls
// PIT_HZ times a second as derived from the bound clock, and the BIOS
// tick count that advances once per 65536 timer ticks. The real PC timer
// belongs to the kernel and is never touched.
#include <cstdint>

#include "time/units.h"

namespace kv::pit {

inline constexpr std::uint16_t PIT_CHANNEL0 = 0x40;
inline constexpr std::uint16_t PIT_CONTROL = 0x43;

// Timer ticks since the emulation started (an emulated PIT reading, unwrapped).
std::uint64_t ticks_now();
// Nanoseconds of the bound clock at which tick count `t` is reached. Kept on
// purpose for the tests, which bound holds in timer ticks with it.
std::uint64_t tick_time_ns(std::uint64_t t);

// One 8-bit write to the timer's I/O ports (0x40 counter, 0x43 control word).
// Other addresses are ignored. Told to the write hook first. (The data
// lines' writes are port/output_port.h's.)
void io_out(std::uint16_t address, std::uint8_t byte);
// Called with the clock reading, address and byte of every io_out (the run
// records them beside the port's writes); nullptr for none.
using write_hook = void (*)(std::uint64_t t_ns, std::uint16_t address, std::uint8_t byte);
void set_write_hook(write_hook hook);
// One 8-bit read of port 0x40 (latched count low byte, then high byte); 0xFF elsewhere.
std::uint8_t port_in(std::uint16_t address);
// Low word of the BIOS time-of-day tick count: timer ticks / 65536.
std::uint16_t bios_ticks();
// Restarts the emulation at the clock's present time, all modes cleared.
void reset();

} // namespace kv::pit
