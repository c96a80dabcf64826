// SPDX-License-Identifier: GPL-3.0-or-later
// The wiring check on GPIO lines: a kernel's GPIO is not in this machine, so
// the modelled one, with a line held by a fault in the harness.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/check_lines.h"
#include "port/gpio_port.h"
#include "support/fake_gpio.h"

namespace kv {
namespace {

// A good harness and one with a line held, on the modelled kernel's lines:
// the faults on the output, the status, and every line driven low at the end.
TEST(CheckLinesGpio, OnTheModelledKernelsLines) {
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
