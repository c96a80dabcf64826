// SPDX-License-Identifier: GPL-3.0-or-later
// The wiring check's reading of the pins, and the check on GPIO lines (a
// kernel's GPIO is not in this machine: the modelled one, a line held by a
// fault in the harness).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/check_lines.h"
#include "port/gpio_port.h"
#include "support/fake_gpio.h"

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

// A good harness and one with a line held, on the modelled kernel's lines:
// the faults on the output, the status, and every line driven low at the end.
TEST(CheckLines, OnGpioLines) {
    struct scene {
        int held_line; // -1: none
        int held;
        int status;
        std::string out;
    };
    const scene scenes[] = {
        {-1, 0, 0, "D0-D7 on gpiochip0 lines 0,1,2,3,4,5,6,7 each read what they are driven to, alone high and alone "
                   "low: the harness is good.\n"},
        {6, 1, CHECK_LINES_FAULT, "D6 reads high while driven low: shorted to the supply?\n"
                                  "The harness on gpiochip0 lines 0,1,2,3,4,5,6,7 is faulty (1 fault above); the lines "
                                  "are left low.\n"},
    };
    for (const scene& sc : scenes) {
        test::fake_gpio g;
        g.add_chip(0, "pinctrl-bcm2711", 58);
        if (sc.held_line >= 0) g.chip(0).lines[static_cast<std::size_t>(sc.held_line)].held = sc.held;
        gpio_choice choice;
        std::string error;
        ASSERT_TRUE(parse_gpio_choice("gpiochip0:0,1,2,3,4,5,6,7", choice, error)) << error;
        const std::unique_ptr<gpio_port> port = gpio_port::open(g, choice, 0x278, error);
        ASSERT_NE(port, nullptr) << error;
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(check_lines(*port, out), sc.status);
        std::rewind(out);
        std::string text;
        for (int ch; (ch = std::fgetc(out)) != EOF;) text += static_cast<char>(ch);
        std::fclose(out);
        EXPECT_EQ(text, sc.out);
        for (int i = 0; i < 8; ++i) {
            EXPECT_TRUE(g.chip(0).lines[static_cast<std::size_t>(i)].output) << i;
            EXPECT_EQ(g.chip(0).lines[static_cast<std::size_t>(i)].value, 0) << i;
        }
    }
}

} // namespace
} // namespace kv
