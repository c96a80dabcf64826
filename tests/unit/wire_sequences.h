// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Expected port bytes of the channel protocols, built from the wiring alone so
// that the output tests do not compare the writers with themselves.
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kv::test {

using bytes = std::vector<std::uint8_t>;

// Serial send: `n` bits of `reg`, lowest first, each put on `data` and clocked
// by a high-low pulse on `clock`, then a high-low pulse on `strobe`. `carried`
// holds the other lines, which every byte repeats unchanged.
inline bytes shift_sequence(std::uint16_t reg, int n, std::uint8_t data, std::uint8_t clock, std::uint8_t strobe,
                            std::uint8_t carried) {
    const auto rest = static_cast<std::uint8_t>(carried & ~(data | clock | strobe));
    bytes out;
    std::uint8_t b = rest;
    for (int i = 0; i < n; ++i) {
        b = static_cast<std::uint8_t>(rest | (((reg >> i) & 1u) != 0 ? data : 0));
        out.push_back(b);
        out.push_back(static_cast<std::uint8_t>(b | clock));
        out.push_back(b);
    }
    out.push_back(static_cast<std::uint8_t>(b | strobe));
    out.push_back(b);
    return out;
}

// The three writers' settings: serial data D7 or D0, clock D4 or D1, strobe.
inline bytes sr8_d0_sequence(std::uint8_t reg, std::uint8_t carried) { return shift_sequence(reg, 8, 0x80, 0x10, 0x01, carried); }
inline bytes sr8_d1_sequence(std::uint8_t reg, std::uint8_t carried) { return shift_sequence(reg, 8, 0x80, 0x10, 0x02, carried); }
inline bytes sr16_sequence(std::uint16_t reg, std::uint8_t carried) { return shift_sequence(reg, 16, 0x80, 0x10, 0x01, carried); }
inline bytes sr6_sequence(std::uint8_t reg, std::uint8_t carried) { return shift_sequence(reg, 6, 0x01, 0x02, 0x04, carried); }

// Latch writes for every address whose bit is set in `changed`, lowest first:
// address on D0-D2, the bit of `value` on D3, D4 high, low, high; D5-D7 carried.
inline bytes latch_sequence(std::uint8_t changed, std::uint8_t value, std::uint8_t carried) {
    bytes out;
    for (std::uint8_t a = 0; a < 8; ++a) {
        if (((changed >> a) & 1u) == 0) continue;
        const auto b = static_cast<std::uint8_t>((carried & 0xE0) | a | (((value >> a) & 1u) << 3));
        out.push_back(static_cast<std::uint8_t>(b | 0x10));
        out.push_back(b);
        out.push_back(static_cast<std::uint8_t>(b | 0x10));
    }
    return out;
}

inline bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace kv::test
