// SPDX-License-Identifier: GPL-3.0-or-later
// The FTDI backend through the real libusb and libftdi: no adapter at all, and
// an FT232H emulated under umockdev that records what reached its pins.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "bench.h"
#ifdef KV_HAVE_UMOCKDEV
#include "support/ftdi_emulator.h"
#endif

namespace e2e {
namespace {

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

TEST(Ftdi, NoAdapterIsOneLineNamingProbeAndNothingWritten) {
    if (exists("/dev/bus/usb")) GTEST_SKIP() << "this machine has USB: an adapter may be attached";
    const std::string trace = scratch_dir() + "/trace";
    pty_session s({"--ftdi", "--trace", trace, "378"});
    ASSERT_EQ(s.wait_exit(), 1) << s.dump();
    EXPECT_EQ(s.err(), "\nUsing port address: 378\nkvbench: no FTDI adapter found (FT232H, FT2232H, FT4232H or FT232R); "
                       "plug one in, and see what kvbench can use with kvbench --probe\n");
    EXPECT_EQ(s.out(), "");
    EXPECT_FALSE(exists(trace)) << "the recordings open after the port";
}

TEST(Ftdi, ProbeListsEveryKindOfOutput) {
    pty_session s({"--probe"});
    ASSERT_EQ(s.wait_exit(), 0) << s.dump();
    EXPECT_EQ(s.err(), "");
    for (const char* heading : {"Parallel ports", "FTDI USB adapters (--ftdi):\n", "Simulated port:\n  "})
        EXPECT_NE(s.out().find(heading), std::string::npos) << heading << "\n" << s.out();
}

#ifdef KV_HAVE_UMOCKDEV

// A run on board 0 (reset, a pulse, a toggle, a value, ESC) arrives on the
// emulated pins byte for byte as the trace records the port writes.
TEST(Ftdi, EmulatedFt232hGetsTheTraceBytesInBitBangMode) {
    emu::ftdi_emulator chip;
    if (!chip.ok()) GTEST_SKIP() << chip.why();
    const std::string trace = scratch_dir() + "/trace";
    session_options opt;
    opt.args = {"--ftdi", "--trace", trace, "378"};
    for (const std::string& e : chip.env()) opt.env.push_back(e);
    pty_session s(opt);
    auto step = [&](const std::string& keys) {
        for (char k : keys) {
            s.type(std::string(1, k));
            if (!s.wait_idle()) return false;
        }
        return true;
    };
    ASSERT_TRUE(s.wait_idle()) << s.dump() << s.err();
    ASSERT_TRUE(step(" 0")) << s.dump() << s.err();
    ASSERT_TRUE(step("3")) << s.dump();  // Tank Fire: a pulse on the shift register
    ASSERT_TRUE(step("0")) << s.dump();  // Tank Enable: a direct line toggled
    ASSERT_TRUE(step("79\r")) << s.dump(); // Tank Speed = 9
    s.type("\x1b");
    ASSERT_EQ(s.wait_exit(), 0) << s.dump() << s.err();
    EXPECT_EQ(s.err(), "\nUsing port address: 378\n");

    std::vector<port_write> all, lpt;
    std::string error;
    ASSERT_TRUE(parse_trace(read_file(trace), all, error)) << error;
    for (const port_write& w : all)
        if (w.addr == 0x378) lpt.push_back(w);
    const std::vector<emu::ftdi_transfer> sent = chip.transfers();
    std::vector<std::uint8_t> pins;
    for (const emu::ftdi_transfer& t : sent) {
        EXPECT_EQ(t.bitmode, 0x01) << "asynchronous bit-bang";
        EXPECT_EQ(t.outputs, 0xFF) << "all eight pins driven";
        pins.insert(pins.end(), t.bytes.begin(), t.bytes.end());
    }
    EXPECT_EQ(pins, bytes_of(lpt));
    // Fewer transfers than writes: the shift-register sends went out whole.
    EXPECT_LT(sent.size(), lpt.size());

    // Never a reset, one entry into bit-bang mode, at the first write, and no
    // leaving it (the pins would float up to all lines high).
    const std::vector<emu::ftdi_request> req = chip.requests();
    std::size_t bitmode_at = req.size();
    for (std::size_t i = 0; i < req.size(); ++i) {
        EXPECT_FALSE(req[i].request == 0x00 && req[i].value == 0) << "SIO reset at request " << i;
        if (req[i].request == 0x0B) {
            EXPECT_EQ(req[i].value, 0x01FF);
            EXPECT_EQ(bitmode_at, req.size()) << "bit mode set twice";
            bitmode_at = i;
        }
    }
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().after_request, bitmode_at + 1);
    // 500000 bytes/s: 31250 baud, 12 MHz / 384 on an H chip (index bit 9 picks the 12 MHz clock).
    const bool rate_set = std::any_of(req.begin(), req.end(), [](const emu::ftdi_request& r) {
        return r.request == 0x03 && r.value == 0x0180 && r.index == 0x0201;
    });
    EXPECT_TRUE(rate_set);
}

// Without an address the adapter's line replaces the parallel port's banner;
// the key wait keeps its prompt.
TEST(Ftdi, WithoutAnAddressSaysWhatItOpenedInsteadOfTheParallelPortBanner) {
    emu::ftdi_emulator chip;
    if (!chip.ok()) GTEST_SKIP() << chip.why();
    session_options opt;
    opt.args = {"--ftdi"};
    for (const std::string& e : chip.env()) opt.env.push_back(e);
    pty_session s(opt);
    ASSERT_TRUE(s.wait_idle()) << s.dump() << s.err();
    EXPECT_EQ(s.err(), "\nUsing FT232H at d:1/2\n\nPress any key to continue...");
    s.type("\x1b");
    ASSERT_TRUE(s.wait_idle()) << s.dump();
    s.type("\x1b");
    EXPECT_EQ(s.wait_exit(), 0) << s.dump() << s.err();
}

// Pulled out mid-run, the adapter ends the program as a lost terminal does.
TEST(Ftdi, UnpluggedAdapterEndsTheRunWithOneLineAndCompleteRecordings) {
    emu::ftdi_emulator chip;
    if (!chip.ok()) GTEST_SKIP() << chip.why();
    const std::string dir = scratch_dir();
    const std::string trace = dir + "/trace", vcd = dir + "/rec.vcd";
    session_options opt;
    opt.args = {"--ftdi", "--trace", trace, "--vcd", vcd, "378"};
    for (const std::string& e : chip.env()) opt.env.push_back(e);
    pty_session s(opt);
    ASSERT_TRUE(s.wait_idle()) << s.dump() << s.err();
    s.type(" ");
    ASSERT_TRUE(s.wait_idle()) << s.dump();
    s.type("0");
    ASSERT_TRUE(s.wait_idle()) << s.dump();
    const std::size_t before = chip.transfers().size();
    ASSERT_GT(before, 0u);
    chip.unplug();
    s.type("3");
    ASSERT_EQ(s.wait_exit(), 1) << s.dump() << s.err();
    EXPECT_EQ(s.err(), "\nUsing port address: 378\nkvbench: lost the FTDI adapter FT232H at d:1/2 "
                       "(usb bulk write failed; unplugged?): the board could not be reset\n");
    EXPECT_EQ(chip.transfers().size(), before);
    // The recordings hold every write, the ones the adapter never took too.
    std::vector<port_write> all;
    std::string error;
    ASSERT_TRUE(parse_trace(read_file(trace), all, error)) << error;
    std::size_t on_pins = 0;
    for (const emu::ftdi_transfer& t : chip.transfers()) on_pins += t.bytes.size();
    const auto lpt = std::count_if(all.begin(), all.end(), [](const port_write& w) { return w.addr == 0x378; });
    EXPECT_GT(static_cast<std::size_t>(lpt), on_pins);
    pty_session decode({"--decode", vcd});
    EXPECT_EQ(decode.wait_exit(), 0) << decode.err();
}

#endif

} // namespace
} // namespace e2e
