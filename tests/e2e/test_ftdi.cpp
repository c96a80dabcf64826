// SPDX-License-Identifier: GPL-3.0-or-later
// The FTDI backend through the real libusb and libftdi: no adapter at all, and
// an FT232H emulated under umockdev that records what reached its pins.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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

session_options emulated(const emu::ftdi_emulator& chip, std::vector<std::string> args) {
    session_options opt;
    opt.args = std::move(args);
    for (const std::string& e : chip.env()) opt.env.push_back(e);
    return opt;
}

// Starts kvbench on the emulated bus, opens board 0 (its reset goes out)
// and leaves with ESC.
int run_and_leave(const emu::ftdi_emulator& chip, std::vector<std::string> args, std::string& err) {
    pty_session s(emulated(chip, std::move(args)));
    for (const char* key : {" ", "0"}) {
        if (!s.wait_idle()) break;
        s.type(key);
    }
    if (s.wait_idle()) s.type("\x1b");
    const int status = s.wait_exit();
    err = s.err();
    return status;
}

std::size_t bytes_on(const emu::ftdi_emulator& chip, std::size_t device, int channel) {
    std::size_t n = 0;
    for (const emu::ftdi_transfer& t : chip.transfers(device))
        if (t.channel == channel) n += t.bytes.size();
    return n;
}

// The words after "kvbench " of each --probe line that offers an FTDI command.
std::vector<std::vector<std::string>> probe_commands(const std::string& out) {
    std::vector<std::vector<std::string>> commands;
    std::size_t at = 0;
    while ((at = out.find(": kvbench ", at)) != std::string::npos) {
        at += 10;
        const std::string line = out.substr(at, out.find('\n', at) - at);
        std::vector<std::string> words;
        for (std::size_t from = 0; from <= line.size();) {
            const auto space = std::min(line.find(' ', from), line.size());
            if (space > from) words.push_back(line.substr(from, space - from));
            from = space + 1;
        }
        if (line.find("--ftdi") != std::string::npos) commands.push_back(words);
    }
    return commands;
}

// lsusb and /dev/bus/usb write d:001/010 for address 10; read as octal it
// would drive the adapter at 8.
TEST(Ftdi, ZeroPaddedAddressSelectsTheAdapterAtThatDecimalAddress) {
    emu::ftdi_emulator bus({{emu::ftdi_model::ft232h, 1, 8, "EMU8"}, {emu::ftdi_model::ft232h, 1, 10, "EMU10"}});
    if (!bus.ok()) GTEST_SKIP() << bus.why();
    std::string err;
    ASSERT_EQ(run_and_leave(bus, {"--ftdi=d:001/010", "378"}, err), 0) << err;
    EXPECT_EQ(bytes_on(bus, 0, 0), 0u) << "the adapter at 8 was driven";
    EXPECT_GT(bytes_on(bus, 1, 0), 0u);
    pty_session hex(emulated(bus, {"--ftdi=d:0x1/0xa", "378"}));
    EXPECT_EQ(hex.wait_exit(), 2) << hex.err();
    EXPECT_NE(hex.err().find("--ftdi=d:0x1/0xa is not an FTDI device description"), std::string::npos) << hex.err();
}

// Every command --probe prints for a two-channel chip runs as it stands and
// drives the channel its line names.
TEST(Ftdi, ProbeLinesRunAsPastedOnEachChannel) {
    emu::ftdi_emulator bus({{emu::ftdi_model::ft2232h, 1, 2, "FT2EMU"}});
    if (!bus.ok()) GTEST_SKIP() << bus.why();
    pty_session probe(emulated(bus, {"--probe"}));
    ASSERT_EQ(probe.wait_exit(), 0) << probe.err();
    EXPECT_NE(probe.out().find("  FT2232H at d:1/2 (bus 1 address 2), serial FT2EMU, channels A-B:\n"
                               "    channel A: kvbench --ftdi=s:0x0403:0x6010:FT2EMU\n"
                               "    channel B: kvbench --ftdi=s:0x0403:0x6010:FT2EMU --ftdi-channel B\n"),
              std::string::npos)
        << probe.out();
    const std::vector<std::vector<std::string>> commands = probe_commands(probe.out());
    ASSERT_EQ(commands.size(), 2u) << probe.out();
    for (int channel = 0; channel < 2; ++channel) {
        std::vector<std::string> args = commands[static_cast<std::size_t>(channel)];
        args.push_back("378");
        std::string err;
        EXPECT_EQ(run_and_leave(bus, args, err), 0) << err;
        EXPECT_GT(bytes_on(bus, 0, channel), 0u) << "channel " << channel;
    }
}

// Two clones with one serial number: the hints name them by bus and address,
// and those names work.
TEST(Ftdi, CollidingSerialsAreOfferedByBusAndAddress) {
    emu::ftdi_emulator bus({{emu::ftdi_model::ft232h, 1, 2, "CLONE"}, {emu::ftdi_model::ft232h, 1, 3, "CLONE"}});
    if (!bus.ok()) GTEST_SKIP() << bus.why();
    pty_session probe(emulated(bus, {"--probe"}));
    ASSERT_EQ(probe.wait_exit(), 0) << probe.err();
    EXPECT_NE(probe.out().find("serial CLONE, channel A only: kvbench --ftdi=d:1/2\n"), std::string::npos) << probe.out();
    EXPECT_NE(probe.out().find("serial CLONE, channel A only: kvbench --ftdi=d:1/3\n"), std::string::npos) << probe.out();
    pty_session choose(emulated(bus, {"--ftdi=s:0x0403:0x6014:CLONE", "378"}));
    EXPECT_EQ(choose.wait_exit(), 1);
    EXPECT_NE(choose.err().find("kvbench: 2 FTDI adapters found, choose one with --ftdi=DEVICE: "), std::string::npos)
        << choose.err();
    for (const char* each : {"FT232H serial CLONE (--ftdi=d:1/2)", "FT232H serial CLONE (--ftdi=d:1/3)"})
        EXPECT_NE(choose.err().find(each), std::string::npos) << choose.err();
    std::string err;
    ASSERT_EQ(run_and_leave(bus, {"--ftdi=d:1/3", "378"}, err), 0) << err;
    EXPECT_GT(bytes_on(bus, 1, 0), 0u);
}

// Without permission on the node (no udev rule yet), the serial-number form
// says so as the other forms do, the serial read from sysfs.
TEST(Ftdi, SerialFormWithoutPermissionSaysNoPermission) {
    emu::ftdi_emulator chip;
    if (!chip.ok()) GTEST_SKIP() << chip.why();
    ASSERT_TRUE(chip.deny_access());
    // Root reads a mode-000 file; without CAP_DAC_OVERRIDE it cannot.
    const std::vector<std::string> no_override{"/usr/bin/setpriv", "--inh-caps", "-dac_override,-dac_read_search",
                                               "--bounding-set", "-dac_override,-dac_read_search", kvbench_path()};
    if (::access(no_override[0].c_str(), X_OK) != 0) GTEST_SKIP() << "no setpriv (util-linux)";
    session_options opt = emulated(chip, no_override);
    opt.program = no_override[0];
    opt.args.erase(opt.args.begin());
    opt.args.insert(opt.args.end(), {"--ftdi=s:0x0403:0x6014:FT5EMU01", "378"});
    pty_session s(opt);
    ASSERT_EQ(s.wait_exit(), 1) << s.err();
    if (s.err().find("setpriv:") != std::string::npos) GTEST_SKIP() << "cannot drop capabilities here: " << s.err();
    EXPECT_NE(s.err().find("kvbench: no permission to open the FT232H at d:1/2 (/dev/bus/usb/001/002): "),
              std::string::npos)
        << s.err();
    EXPECT_NE(s.err().find("log in again"), std::string::npos) << s.err();
    EXPECT_TRUE(chip.transfers().empty());
}

// The FT232H has one channel: the error says so and to drop the option.
TEST(Ftdi, SecondChannelOnASingleChannelChipSaysDropTheOption) {
    emu::ftdi_emulator chip;
    if (!chip.ok()) GTEST_SKIP() << chip.why();
    pty_session s(emulated(chip, {"--ftdi", "--ftdi-channel", "B", "378"}));
    ASSERT_EQ(s.wait_exit(), 1) << s.err();
    EXPECT_NE(s.err().find("kvbench: the FT232H at d:1/2 has channel A only, no channel B: drop --ftdi-channel B\n"),
              std::string::npos)
        << s.err();
    EXPECT_TRUE(chip.transfers().empty());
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
    // The recordings hold only what reached the pins, and say where the adapter was lost.
    const std::string text = read_file(trace);
    std::vector<port_write> all;
    std::string error;
    ASSERT_TRUE(parse_trace(text, all, error)) << error;
    std::vector<std::uint8_t> on_pins, traced;
    for (const emu::ftdi_transfer& t : chip.transfers()) on_pins.insert(on_pins.end(), t.bytes.begin(), t.bytes.end());
    for (const port_write& w : all)
        if (w.addr == 0x378) traced.push_back(w.byte);
    EXPECT_EQ(traced, on_pins);
    const std::size_t note = text.find(" output lost: nothing after this reached the board\n");
    ASSERT_NE(note, std::string::npos) << text;
    EXPECT_EQ(text.find(" 378 ", note), std::string::npos) << "no write to the port after the note:\n" << text.substr(note);
    EXPECT_NE(read_file(vcd).find("$comment output lost: nothing after this reached the board $end"), std::string::npos);
    // The decoded state is the last that reached the board: Tank Fire never went on.
    for (const std::string& rec : {trace, vcd}) {
        pty_session decode({"--decode", rec});
        EXPECT_EQ(decode.wait_exit(), 0) << decode.err();
        EXPECT_NE(decode.out().find("The output was lost at "), std::string::npos) << decode.out();
        EXPECT_EQ(decode.out().find("Tank Fire          1"), std::string::npos) << decode.out();
    }
}

#endif

} // namespace
} // namespace e2e
