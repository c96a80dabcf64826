// SPDX-License-Identifier: GPL-3.0-or-later
// --check-lines on the outputs that read their pins back: the bridge's real
// firmware in simavr and FTDI chips on the emulated bus, each with a fault
// put in the harness; and the outputs that cannot, refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#ifdef KV_HAVE_SIMAVR
#include "support/avr_sim.h"
#endif
#ifdef KV_HAVE_UMOCKDEV
#include "support/ftdi_emulator.h"
#endif

namespace e2e {
namespace {

// A harness with a fault: lines held at a level, or lines wired together.
struct harness {
    const char* what;
    std::uint8_t held_mask = 0, held = 0, tied = 0;
    int status;
    std::vector<std::string> faults; // stdout's lines before the last
};

const harness HARNESSES[] = {
    {"good", 0, 0, 0, 0, {}},
    {"D3 shorted to ground", 0x08, 0x00, 0, 3, {"D3 reads low while driven high: shorted to ground?"}},
    {"D5 held high, D0 to ground", 0x21, 0x20, 0, 3,
     {"D0 reads low while driven high: shorted to ground?", "D5 reads high while driven low: shorted to the supply?"}},
    {"D1 and D6 bridged", 0, 0, 0x42, 3, {"D1 and D6 read alike whichever of them is driven: tied together?"}},
};

std::string expected_out(const harness& h, const std::string& device) {
    std::string out;
    for (const std::string& f : h.faults) out += f + "\n";
    if (h.faults.empty())
        return "D0-D7 on " + device + " each read what they are driven to, alone high and alone low: the harness is good.\n";
    return out + "The harness on " + device + " is faulty (" + std::to_string(h.faults.size()) +
           (h.faults.size() == 1 ? " fault" : " faults") + " above); the lines are left low.\n";
}

#ifdef KV_HAVE_SIMAVR

// The Uno's firmware drives each line alone, the others left inputs on their
// pull-downs; a line tied to the driven one follows it. At the end all eight
// are driven, low.
TEST(CheckLines, BridgeFirmwareInSimavrNamesEachFault) {
    const std::string elf = kv::test::firmware_elf("atmega328p");
    if (elf.empty()) GTEST_SKIP() << "the build made no bridge firmware (gcc-avr missing)";
    for (const harness& h : HARNESSES) {
        SCOPED_TRACE(h.what);
        kv::test::avr_sim sim(elf, "atmega328p");
        if (!sim.ok()) GTEST_SKIP() << "simavr cannot run the firmware: " << sim.error();
        sim.hold_lines(h.held_mask, h.held);
        sim.tie_lines(h.tied);
        session_options o;
        o.args = {"--bridge", sim.port(), "--check-lines"};
        o.timeout = std::chrono::milliseconds(30000);
        pty_session s(o);
        EXPECT_EQ(s.wait_exit(), h.status) << s.err();
        EXPECT_EQ(s.out(), expected_out(h, sim.port()));
        EXPECT_EQ(s.err(), "\nUsing " + sim.port() + "\n");
        const std::vector<kv::test::line_event> ev = sim.events();
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.back().driven, 0xFF);
        EXPECT_EQ(ev.back().lines, h.held & h.held_mask);
    }
}

#endif

#ifdef KV_HAVE_UMOCKDEV

// libftdi's pin read-back in bit-bang mode and MPSSE's GET_BITS_HIGH on the C
// pins, with a pin of the emulated chip held: every line driven at once,
// so a held one reads against its driver.
TEST(CheckLines, FtdiBitBangAndMpsseOnTheEmulatedChip) {
    struct scene {
        std::vector<std::string> args;
        std::uint8_t held_mask, held;
        std::vector<std::string> faults;
    };
    const scene scenes[] = {
        {{"--ftdi", "--check-lines"}, 0, 0, {}},
        {{"--ftdi", "--check-lines"}, 0x04, 0x00, {"D2 reads low while driven high: shorted to ground?"}},
        {{"--ftdi", "--ftdi-mpsse", "--check-lines"}, 0, 0, {}},
        {{"--ftdi", "--ftdi-mpsse", "--check-lines"}, 0x80, 0x80, {"D7 reads high while driven low: shorted to the supply?"}},
    };
    for (const scene& sc : scenes) {
        SCOPED_TRACE(sc.args.size() == 3 ? "MPSSE" : "bit-bang");
        emu::ftdi_emulator chip;
        if (!chip.ok()) GTEST_SKIP() << chip.why();
        chip.hold_lines(sc.held_mask, sc.held);
        session_options opt;
        opt.args = sc.args;
        for (const std::string& e : chip.env()) opt.env.push_back(e);
        pty_session s(opt);
        const harness h{"", 0, 0, 0, 0, sc.faults};
        EXPECT_EQ(s.wait_exit(), sc.faults.empty() ? 0 : 3) << s.err();
        const std::string err = s.err();
        const std::string device = err.substr(err.find("Using ") + 6, err.rfind('\n') - err.find("Using ") - 6);
        EXPECT_EQ(s.out(), expected_out(h, device)) << err;
        // The last write leaves every line low.
        const std::vector<emu::ftdi_transfer> t = chip.transfers();
        ASSERT_FALSE(t.empty());
        if (sc.args.size() == 3) {
            const std::vector<emu::ftdi_pin_event> pins = chip.pin_events();
            ASSERT_FALSE(pins.empty());
            EXPECT_TRUE(pins.back().high);
            EXPECT_EQ(pins.back().value, 0x00);
            EXPECT_EQ(pins.back().direction, 0xFF);
        } else {
            EXPECT_EQ(t.back().bytes.back(), 0x00);
            EXPECT_EQ(t.back().outputs, 0xFF);
        }
    }
}

#endif

// The parallel port and the simulated one cannot read their pins: refused
// before anything opens, naming the outputs that can.
TEST(CheckLines, OutputsThatCannotReadBackAreRefused) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--sim", "--check-lines"}, std::vector<std::string>{"--check-lines", "378"}}) {
        pty_session s(args);
        EXPECT_EQ(s.wait_exit(), 2);
        const std::string err = s.err();
        EXPECT_EQ(err.find("kvbench: --check-lines needs an output that reads its pins back: "), 0u) << err;
        EXPECT_NE(err.find("--bridge"), std::string::npos) << err;
        EXPECT_NE(err.find(args[0] == "--sim" ? "(the simulated output cannot)\n" : "(the ppdev output cannot)\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(s.out(), "");
    }
}

} // namespace
} // namespace e2e
