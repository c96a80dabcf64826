// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The timer's input clock and the exerciser's delay unit: the only place
// either number is written down.
#include <cstdint>

namespace kv {

// Input clock of the 8254's channel 0, in ticks per second.
inline constexpr std::uint64_t PIT_HZ = 1'193'182;
// One delay unit of a pulse or burst, in timer ticks (about 26.3 ms).
inline constexpr std::uint16_t DELAY_UNIT = 31400;

inline constexpr std::uint64_t NS_PER_S = 1'000'000'000;

// How long `ticks` timer ticks last, in nanoseconds rounded up, so that a
// wait of that length has seen all of them. Exact for any tick count.
constexpr std::uint64_t ticks_ns(std::uint64_t ticks) {
    return ticks / PIT_HZ * NS_PER_S + (ticks % PIT_HZ * NS_PER_S + PIT_HZ - 1) / PIT_HZ;
}

// One delay unit in nanoseconds (26,316,306).
inline constexpr std::uint64_t DELAY_UNIT_NS = ticks_ns(DELAY_UNIT);

} // namespace kv
