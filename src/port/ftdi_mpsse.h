// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The MPSSE command streams of --ftdi-mpsse: D0-D7 on the C pins of an
// H-series chip (ACBUS0-7, BCBUS0-7 on channel B), every byte and every wait
// timed by the chip's own clock. Pure functions: the backend sends what
// they build, the tests read it back.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::mpsse {

// The clock the waits are counted in: 60 MHz base with divide-by-5 off,
// divisor 29: 60 MHz / ((1 + 29) * 2) = 1 MHz, so one clock is 1 us, the
// resolution of every length on the chip.
inline constexpr std::uint32_t BASE_HZ = 60'000'000;
inline constexpr std::uint16_t DIVISOR = 29;
inline constexpr std::uint32_t TCK_HZ = BASE_HZ / ((1u + DIVISOR) * 2u);
inline constexpr std::uint64_t CLOCK_NS = 1'000'000'000ull / TCK_HZ;
static_assert(1'000'000'000ull % TCK_HZ == 0, "a clock is a whole number of nanoseconds");

// A running command cannot be stopped, only those queued behind it purged:
// no wait is cut into commands longer than this, so a stop acts within it.
inline constexpr std::uint64_t MAX_WAIT_CLOCKS = 5'000; // 5 ms

// Opcodes (FTDI AN 108).
inline constexpr std::uint8_t SET_LOW = 0x80;       // value, direction: ADBUS0-7
inline constexpr std::uint8_t GET_LOW = 0x81;
inline constexpr std::uint8_t SET_HIGH = 0x82;      // value, direction: ACBUS0-7
inline constexpr std::uint8_t GET_HIGH = 0x83;
inline constexpr std::uint8_t LOOPBACK_OFF = 0x85;
inline constexpr std::uint8_t SET_DIVISOR = 0x86;   // low, high
inline constexpr std::uint8_t SEND_IMMEDIATE = 0x87;
inline constexpr std::uint8_t DIV5_OFF = 0x8A;
inline constexpr std::uint8_t THREE_PHASE_OFF = 0x8D;
inline constexpr std::uint8_t CLOCK_BITS = 0x8E;    // n: n + 1 clocks (1-8)
inline constexpr std::uint8_t CLOCK_BYTES = 0x8F;   // low, high: (n + 1) * 8 clocks
inline constexpr std::uint8_t ADAPTIVE_OFF = 0x97;
// Not a command: the chip answers BAD_COMMAND and the byte, which is how the
// host finds where the chip's answers begin.
inline constexpr std::uint8_t BOGUS = 0xAA;
inline constexpr std::uint8_t BAD_COMMAND = 0xFA;

// Clocks for `ns` nanoseconds, rounded up: a wait is never shorter.
constexpr std::uint64_t clocks_for(std::uint64_t ns) { return (ns + CLOCK_NS - 1) / CLOCK_NS; }

// Clock-only commands (no data, nothing on the C pins) for exactly `clocks`
// clocks, none longer than MAX_WAIT_CLOCKS.
void append_wait(std::vector<std::uint8_t>& out, std::uint64_t clocks);

// The set-up after entering MPSSE: clock as above, adaptive and three-phase
// clocking and loopback off, ADBUS0 (TCK) an output low and the rest of
// ADBUS inputs. The C pins stay inputs until the first send drives them.
std::vector<std::uint8_t> setup_commands();

// One send of a stream: its port bytes, and the wait before its first byte,
// counted from the previous send's last byte.
struct stream_send {
    const std::uint8_t* bytes;
    std::size_t count;
    std::uint64_t gap_ns;
};

// Where a send's bytes landed in the stream, in clocks from the stream's
// first command.
struct send_clocks {
    std::uint64_t first = 0, last = 0;
};

// Sends as one command stream: every port byte a SET_HIGH of that byte (all
// eight C pins outputs), held `byte_clocks` before the next; the gap before
// each later send as clock-only commands from the previous send's last byte,
// never under `byte_clocks`. With `answer`, a GET_HIGH and SEND_IMMEDIATE at
// the end: the one byte the chip sends back once the last byte has had its
// hold. `where`, when given, gets each send's byte clocks; the return is the
// stream's length in clocks.
std::uint64_t build_stream(const stream_send* sends, std::size_t n, std::uint64_t byte_clocks, bool answer,
                           std::vector<std::uint8_t>& out, send_clocks* where);

// Clocks a byte is held for at `bytes_per_second` (--ftdi-rate), rounded up.
constexpr std::uint64_t byte_clocks_for(int bytes_per_second) {
    return (TCK_HZ + static_cast<std::uint64_t>(bytes_per_second) - 1) / static_cast<std::uint64_t>(bytes_per_second);
}

} // namespace kv::mpsse
