// SPDX-License-Identifier: GPL-3.0-or-later
// The wiring check's reading of the pins: which faults each harness shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/check_lines.h"

namespace kv {
namespace {

// The readings of a harness whose lines read `reads(driven)` for the byte
// driven; `alone`: the output leaves the other lines undriven (they read 0,
// the pull-downs) rather than at the opposite level.
template <class F>
line_readings readings(bool alone, F reads) {
    line_readings r;
    for (int i = 0; i < 8; ++i) {
        const auto one = static_cast<std::uint8_t>(1u << i);
        r.high[i] = reads(one, one);
        r.low[i] = reads(one, alone ? std::uint8_t{0} : static_cast<std::uint8_t>(~one));
    }
    return r;
}

struct fault_case {
    const char* what;
    bool alone;
    // What the pins read, given the lines driven and their levels.
    std::uint8_t (*reads)(std::uint8_t outputs, std::uint8_t levels);
    std::vector<std::string> faults;
};

std::uint8_t lines_of(std::uint8_t outputs, std::uint8_t levels, bool alone) { return alone ? levels & outputs : levels; }

const fault_case FAULT_CASES[] = {
    {"good, one line driven", true, [](std::uint8_t o, std::uint8_t l) { return lines_of(o, l, true); }, {}},
    {"good, all eight driven", false, [](std::uint8_t o, std::uint8_t l) { return lines_of(o, l, false); }, {}},
    {"D3 to ground", true, [](std::uint8_t o, std::uint8_t l) { return static_cast<std::uint8_t>(lines_of(o, l, true) & ~0x08); },
     {"D3 reads low while driven high: shorted to ground?"}},
    {"D0 to the supply, D7 to ground", false,
     [](std::uint8_t o, std::uint8_t l) { return static_cast<std::uint8_t>((lines_of(o, l, false) | 0x01) & 0x7F); },
     {"D0 reads high while driven low: shorted to the supply?", "D7 reads low while driven high: shorted to ground?"}},
    // One line driven, the tied one follows it.
    {"D2 and D5 bridged", true,
     [](std::uint8_t o, std::uint8_t l) {
         std::uint8_t v = lines_of(o, l, true);
         return (v & 0x24) != 0 ? static_cast<std::uint8_t>(v | 0x24) : v;
     },
     {"D2 and D5 read alike whichever of them is driven: tied together?"}},
    // All eight driven: the two drivers fight, a low wins.
    {"D1, D4 and D6 bridged, against each other", false,
     [](std::uint8_t o, std::uint8_t l) {
         std::uint8_t v = lines_of(o, l, false);
         return (v & 0x52) != 0x52 ? static_cast<std::uint8_t>(v & ~0x52) : v;
     },
     {"D1, D4 and D6 read alike whichever of them is driven: tied together?"}},
    // An inverting buffer where a plain one belongs.
    {"D4 through an inverter", false,
     [](std::uint8_t o, std::uint8_t l) { return static_cast<std::uint8_t>(lines_of(o, l, false) ^ 0x10); },
     {"D4 reads the opposite of what it is driven to: an inverter in the harness?"}},
};

TEST(CheckLines, EachFaultIsOneLineNamingTheLines) {
    for (const fault_case& c : FAULT_CASES) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(line_faults(readings(c.alone, c.reads)), c.faults);
    }
}

} // namespace
} // namespace kv
