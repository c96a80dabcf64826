// SPDX-License-Identifier: GPL-3.0-or-later
// The FTDI backend through the real libusb and libftdi: no adapter at all, and
// an FT232H emulated under umockdev that records what reached its pins.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bench.h"
#include "catalog/catalog.h"
#ifdef KV_HAVE_UMOCKDEV
#include <ftdi.h>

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

// The ids as lsusb prints them ("ID 0403:6014") are hex, 0x or not; an
// address no USB device can have is a usage error, as any malformed one.
TEST(Ftdi, LsusbIdsSelectTheAdapterAndAnImpossibleAddressIsAUsageError) {
    emu::ftdi_emulator bus({{emu::ftdi_model::ft232h, 1, 8, "EMU8"}});
    if (!bus.ok()) GTEST_SKIP() << bus.why();
    for (const char* device : {"--ftdi=i:0403:6014", "--ftdi=s:0403:6014:EMU8", "--ftdi=i:0x0403:6014:0"}) {
        std::string err;
        EXPECT_EQ(run_and_leave(bus, {device, "378"}, err), 0) << device << ": " << err;
    }
    EXPECT_GT(bytes_on(bus, 0, 0), 0u);
    pty_session none(emulated(bus, {"--ftdi=d:1/999", "378"}));
    EXPECT_EQ(none.wait_exit(), 2) << none.err();
    EXPECT_NE(none.err().find("--ftdi=d:1/999 is not an FTDI device description"), std::string::npos) << none.err();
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
                               "    channel A, chip-timed on ACBUS0-7: kvbench --ftdi=s:0x0403:0x6010:FT2EMU --ftdi-mpsse\n"
                               "    channel B: kvbench --ftdi=s:0x0403:0x6010:FT2EMU --ftdi-channel B\n"
                               "    channel B, chip-timed on BCBUS0-7: kvbench --ftdi=s:0x0403:0x6010:FT2EMU "
                               "--ftdi-channel B --ftdi-mpsse\n"),
              std::string::npos)
        << probe.out();
    const std::vector<std::vector<std::string>> commands = probe_commands(probe.out());
    ASSERT_EQ(commands.size(), 4u) << probe.out();
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const int channel = static_cast<int>(i / 2);
        std::vector<std::string> args = commands[i];
        args.push_back("378");
        const std::size_t before = bytes_on(bus, 0, channel);
        std::string err;
        EXPECT_EQ(run_and_leave(bus, args, err), 0) << err;
        EXPECT_GT(bytes_on(bus, 0, channel), before) << "line " << i;
        // The MPSSE lines put the board's reset on that channel's C pins.
        if (i % 2 == 1) {
            bool on_c = false;
            for (const emu::ftdi_pin_event& e : bus.pin_events()) on_c = on_c || (e.high && e.channel == channel);
            EXPECT_TRUE(on_c) << "line " << i;
        }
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

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// --ftdi-mpsse: the C pins' changes as the emulated chip made them.
std::vector<emu::ftdi_pin_event> c_pins(const emu::ftdi_emulator& chip) {
    std::vector<emu::ftdi_pin_event> c;
    for (const emu::ftdi_pin_event& e : chip.pin_events())
        if (e.high) c.push_back(e);
    return c;
}

std::vector<std::uint8_t> lpt_bytes(const std::string& trace) {
    std::vector<port_write> all, lpt;
    std::string error;
    EXPECT_TRUE(parse_trace(read_file(trace), all, error)) << error;
    for (const port_write& w : all)
        if (w.addr == 0x378) lpt.push_back(w);
    return bytes_of(lpt);
}

// The transfers that carry a whole pulse or burst: they end with the pin
// read-back and SEND IMMEDIATE the host waits for.
std::vector<std::size_t> sequence_transfers(const emu::ftdi_emulator& chip) {
    std::vector<std::size_t> seq;
    const std::vector<emu::ftdi_transfer> t = chip.transfers();
    for (std::size_t i = 0; i < t.size(); ++i) {
        const std::vector<std::uint8_t>& b = t[i].bytes;
        if (t[i].bitmode == 0x02 && b.size() >= 2 && b[b.size() - 2] == 0x83 && b.back() == 0x87) seq.push_back(i);
    }
    return seq;
}

constexpr std::uint64_t CLOCK_NS = 1000;            // the 1 MHz MPSSE clock kvbench sets
constexpr std::uint64_t BYTE_NS = 2 * CLOCK_NS;     // a byte's hold at the default 500000 bytes/s

// Board 0 by keys: the C pins carry the trace's bytes, the open sequence
// set the chip up, and the pulse is one transfer holding on the chip's clock.
TEST(FtdiMpsse, EmulatedFt232hCPinsGetTheTraceBytesAndThePulseHoldsOnTheChipsClock) {
    emu::ftdi_emulator chip;
    if (!chip.ok()) GTEST_SKIP() << chip.why();
    const std::string trace = scratch_dir() + "/trace";
    pty_session s(emulated(chip, {"--ftdi", "--ftdi-mpsse", "--trace", trace, "378"}));
    for (const char* key : {" ", "0", "3", "0", "7", "9", "\r"}) {
        ASSERT_TRUE(s.wait_idle()) << s.dump() << s.err();
        s.type(key);
    }
    ASSERT_TRUE(s.wait_idle()) << s.dump() << s.err();
    s.type("\x1b");
    ASSERT_EQ(s.wait_exit(), 0) << s.dump() << s.err();

    std::vector<std::uint8_t> pins;
    for (const emu::ftdi_pin_event& e : c_pins(chip)) {
        EXPECT_EQ(e.direction, 0xFF) << "all eight C pins outputs";
        pins.push_back(e.value);
    }
    EXPECT_EQ(pins, lpt_bytes(trace));
    // The same keys on the simulated port write the same bytes.
    const std::string sim_trace = scratch_dir() + "/sim-trace";
    pty_session sim({"--sim", "--trace", sim_trace, "378"});
    for (const char* key : {" ", "0", "3", "0", "7", "9", "\r"}) {
        ASSERT_TRUE(sim.wait_idle()) << sim.dump() << sim.err();
        sim.type(key);
    }
    ASSERT_TRUE(sim.wait_idle()) << sim.dump();
    sim.type("\x1b");
    ASSERT_EQ(sim.wait_exit(), 0) << sim.dump() << sim.err();
    EXPECT_EQ(pins, lpt_bytes(sim_trace));
    // MPSSE entered from a bit-mode reset, with ADBUS0 (the clock) the one D pin driven.
    std::vector<std::uint16_t> modes;
    for (const emu::ftdi_request& r : chip.requests())
        if (r.request == 0x0B) modes.push_back(r.value);
    EXPECT_EQ(modes, (std::vector<std::uint16_t>{0x0000, 0x0201}));
    for (const emu::ftdi_pin_event& e : chip.pin_events())
        if (!e.high) {
            EXPECT_EQ(e.direction, 0x01);
        }
    const emu::ftdi_mpsse_state m = chip.mpsse();
    EXPECT_EQ(m.tck_hz(), 1e6);
    EXPECT_FALSE(m.adaptive || m.three_phase || m.loopback);
    EXPECT_EQ(m.bad_commands, 2u) << "the synchronisation's two bad opcodes";
    // Tank Fire (hold 1 unit) is one transfer: the gap from the on send's
    // last byte to the off send's first is the hold, to the clock.
    const std::vector<std::size_t> seq = sequence_transfers(chip);
    ASSERT_EQ(seq.size(), 1u);
    std::vector<std::uint64_t> in_pulse;
    for (const emu::ftdi_pin_event& e : c_pins(chip))
        if (e.transfer == seq[0]) in_pulse.push_back(e.t_ns);
    ASSERT_GE(in_pulse.size(), 2u);
    std::vector<std::uint64_t> long_gaps;
    for (std::size_t i = 1; i < in_pulse.size(); ++i) {
        const std::uint64_t g = in_pulse[i] - in_pulse[i - 1];
        if (g > BYTE_NS) {
            long_gaps.push_back(g);
        } else {
            EXPECT_EQ(g, BYTE_NS);
        }
    }
    ASSERT_EQ(long_gaps.size(), 1u);
    EXPECT_GE(long_gaps[0], UNIT_NS);
    EXPECT_LT(long_gaps[0], UNIT_NS + CLOCK_NS);
}

// Every pulse and burst of every board, by a script: each one transfer,
// each phase its length on the chip's clock (never shorter, within a clock).
TEST(FtdiMpsse, EveryPulseAndBurstOfEveryBoardIsOneTransferTimedToTheClock) {
    emu::ftdi_emulator chip;
    if (!chip.ok()) GTEST_SKIP() << chip.why();
    const std::string dir = scratch_dir();
    std::string script;
    std::vector<std::vector<std::uint64_t>> expected; // the phases' lengths, per fire
    for (std::size_t b = 0; b < kv::boards.size(); ++b) {
        script += "board " + std::to_string(b) + "\n";
        for (std::uint16_t k = 0; k < kv::boards[b].count; ++k) {
            const kv::sound_rec& snd = kv::boards[b].sounds[k];
            if (snd.kind != kv::ACT_PULSE && snd.kind != kv::ACT_BURST) continue;
            script += "fire " + std::to_string(k) + "\n";
            std::vector<std::uint64_t> gaps;
            if (snd.kind == kv::ACT_PULSE) gaps = {snd.hold * UNIT_NS};
            else gaps = {UNIT_NS, UNIT_NS, UNIT_NS, UNIT_NS, (1u + snd.hold) * UNIT_NS};
            std::vector<std::uint64_t> longer; // a gap of a byte time or less is the byte's own hold
            for (std::uint64_t g : gaps)
                if (g > BYTE_NS) longer.push_back(g);
            expected.push_back(longer);
        }
    }
    write_file(dir + "/all.kvs", script);
    const std::string trace = dir + "/trace";
    session_options opt = emulated(chip, {"--ftdi", "--ftdi-mpsse", "--run", dir + "/all.kvs", "--trace", trace,
                                          "--log", dir + "/log", "378"});
    opt.timeout = std::chrono::milliseconds(30000);
    pty_session s(opt);
    ASSERT_EQ(s.wait_exit(), 0) << s.dump() << s.err();

    const std::vector<emu::ftdi_pin_event> pins = c_pins(chip);
    std::vector<std::uint8_t> values;
    for (const emu::ftdi_pin_event& e : pins) values.push_back(e.value);
    EXPECT_EQ(values, lpt_bytes(trace));
    const std::vector<std::size_t> seq = sequence_transfers(chip);
    ASSERT_EQ(seq.size(), expected.size()) << "one transfer per pulse and per burst";
    for (std::size_t f = 0; f < seq.size(); ++f) {
        std::vector<std::uint64_t> t;
        for (const emu::ftdi_pin_event& e : pins)
            if (e.transfer == seq[f]) t.push_back(e.t_ns);
        std::vector<std::uint64_t> long_gaps;
        for (std::size_t i = 1; i < t.size(); ++i)
            if (t[i] - t[i - 1] > BYTE_NS) long_gaps.push_back(t[i] - t[i - 1]);
        ASSERT_EQ(long_gaps.size(), expected[f].size()) << "fire " << f;
        for (std::size_t g = 0; g < long_gaps.size(); ++g) {
            EXPECT_GE(long_gaps[g], expected[f][g]) << "fire " << f << " phase " << g;
            EXPECT_LT(long_gaps[g], expected[f][g] + CLOCK_NS) << "fire " << f << " phase " << g;
        }
    }
    // The step log tells the host's readings from the chip-timed edges.
    const std::string log = read_file(dir + "/log");
    EXPECT_NE(log.find("\"host_submit\":"), std::string::npos) << log.substr(0, 400);
    EXPECT_NE(log.find("\"host_done\":"), std::string::npos);
}

// SIGTERM 100 ms into Hyperspace's 895 ms hold: the board is silent (the
// off and the reset on the C pins) within 100 ms on the chip's clock.
TEST(FtdiMpsse, SigtermInTheMiddleOfALongHoldSilencesTheBoardWithin100ms) {
    emu::ftdi_emulator chip;
    if (!chip.ok()) GTEST_SKIP() << chip.why();
    const std::string dir = scratch_dir();
    write_file(dir + "/long.kvs", "board 7\nfire 5\n"); // Hyperspace, a 34-unit pulse
    const std::string trace = dir + "/trace";
    pty_session s(emulated(chip, {"--ftdi", "--ftdi-mpsse", "--run", dir + "/long.kvs", "--trace", trace, "378"}));
    ASSERT_TRUE(s.wait_until([&] { return !sequence_transfers(chip).empty(); })) << s.dump() << s.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto kill_at = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
    EXPECT_EQ(s.wait_exit(), 128 + SIGTERM) << s.err();
    const std::uint64_t t_kill = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(kill_at.time_since_epoch()).count());
    const std::vector<emu::ftdi_pin_event> pins = c_pins(chip);
    ASSERT_FALSE(pins.empty());
    EXPECT_LT(pins.back().t_ns, t_kill + 100'000'000) << "the last change came "
                                                       << (static_cast<double>(pins.back().t_ns) - static_cast<double>(t_kill)) / 1e6
                                                       << " ms after the signal";
    EXPECT_GE(chip.mpsse().purges, 1u);
    EXPECT_GT(chip.mpsse().dropped, 0u) << "the rest of the hold and the off were purged";
    // What the chip put out is what the trace says was sent, the reset last.
    std::vector<std::uint8_t> values;
    for (const emu::ftdi_pin_event& e : pins) values.push_back(e.value);
    EXPECT_EQ(values, lpt_bytes(trace));
}

// Pulled out before a pulse, the adapter ends the run as in bit-bang mode,
// and the recording holds only what reached the C pins.
TEST(FtdiMpsse, UnpluggedBeforeAPulseEndsTheRunWithOneLine) {
    emu::ftdi_emulator chip;
    if (!chip.ok()) GTEST_SKIP() << chip.why();
    const std::string trace = scratch_dir() + "/trace";
    pty_session s(emulated(chip, {"--ftdi", "--ftdi-mpsse", "--trace", trace, "378"}));
    for (const char* key : {" ", "0"}) {
        ASSERT_TRUE(s.wait_idle()) << s.dump() << s.err();
        s.type(key);
    }
    ASSERT_TRUE(s.wait_idle()) << s.dump() << s.err();
    const std::size_t before = c_pins(chip).size();
    ASSERT_GT(before, 0u);
    chip.unplug();
    s.type("3");
    ASSERT_EQ(s.wait_exit(), 1) << s.dump() << s.err();
    EXPECT_NE(s.err().find("kvbench: lost the FTDI adapter FT232H at d:1/2 ("), std::string::npos) << s.err();
    EXPECT_NE(s.err().find("; unplugged?): the board could not be reset\n"), std::string::npos) << s.err();
    std::vector<std::uint8_t> values;
    for (const emu::ftdi_pin_event& e : c_pins(chip)) values.push_back(e.value);
    EXPECT_EQ(values.size(), before);
    EXPECT_EQ(values, lpt_bytes(trace));
    EXPECT_NE(read_file(trace).find(" output lost: nothing after this reached the board\n"), std::string::npos);
}

// Pulled out 100 ms into Hyperspace's hold, after the chip took the whole
// pulse: the recordings and the step log keep what it took (the on and the
// off), and say that the off and the board's reset may not have reached the
// board. The loss shows when the host asks for the chip's answer, at the
// end of the hold.
TEST(FtdiMpsse, UnpluggedMidHoldRecordsThePulseTheChipTookAndSaysItsOffMayNotHaveRun) {
    emu::ftdi_emulator chip;
    if (!chip.ok()) GTEST_SKIP() << chip.why();
    const std::string dir = scratch_dir();
    write_file(dir + "/long.kvs", "board 7\nfire 5\n"); // Hyperspace, a 34-unit pulse
    const std::string trace = dir + "/trace", vcd = dir + "/rec.vcd", log = dir + "/log";
    pty_session s(emulated(chip, {"--ftdi", "--ftdi-mpsse", "--run", dir + "/long.kvs", "--trace", trace, "--vcd", vcd,
                                  "--log", log, "378"}));
    ASSERT_TRUE(s.wait_until([&] { return !sequence_transfers(chip).empty(); })) << s.dump() << s.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    chip.unplug();
    ASSERT_EQ(s.wait_exit(), 1) << s.dump() << s.err();
    EXPECT_NE(s.err().find("kvbench: lost the FTDI adapter FT232H at d:1/2 ("), std::string::npos) << s.err();
    EXPECT_NE(s.err().find("unplugged?): it took the last pulse or burst without confirming it, so its off and the "
                           "board's reset may not have reached the board\n"),
              std::string::npos)
        << s.err();
    // The trace holds every byte the chip was handed: the set-up's, then the
    // pulse's on and off, whose SET_HIGH values the transfer carried.
    const std::vector<emu::ftdi_transfer> t = chip.transfers();
    const std::vector<std::size_t> seq = sequence_transfers(chip);
    ASSERT_EQ(seq.size(), 1u);
    std::vector<std::uint8_t> handed;
    for (const emu::ftdi_pin_event& e : c_pins(chip))
        if (e.transfer < seq[0]) handed.push_back(e.value);
    const std::vector<std::uint8_t>& b = t[seq[0]].bytes;
    for (std::size_t i = 0; i + 2 < b.size(); ++i)
        if (b[i] == 0x82 && b[i + 2] == 0xFF) handed.push_back(b[i + 1]), i += 2;
    EXPECT_EQ(lpt_bytes(trace), handed);
    const std::string text = read_file(trace);
    EXPECT_NE(text.find(" output lost: nothing after this reached the board, nor its reset; the adapter took the "
                        "writes before this without confirming them, so the last of them (a pulse's off) may not "
                        "have either\n"),
              std::string::npos)
        << text;
    EXPECT_NE(read_file(vcd).find("$comment output lost: nothing after this reached the board, nor its reset;"),
              std::string::npos);
    for (const std::string& rec : {trace, vcd}) {
        pty_session decode({"--decode", rec});
        EXPECT_EQ(decode.wait_exit(), 0) << decode.err();
        EXPECT_NE(decode.out().find("Hyperspace         1"), std::string::npos) << decode.out();
        EXPECT_NE(decode.out().find("(or, as the adapter did not confirm the last writes before, the values before "
                                    "them: a pulse's off may not have reached the board)"),
                  std::string::npos)
            << decode.out();
    }
    const std::string steps = read_file(log);
    const std::size_t fire = steps.find("\"sound\":\"Hyperspace\"");
    ASSERT_NE(fire, std::string::npos) << steps;
    const std::string line = steps.substr(fire, steps.find('\n', fire) - fire);
    EXPECT_NE(line.find("\"on\":"), std::string::npos) << line;
    EXPECT_NE(line.find("\"off\":"), std::string::npos) << line;
}

// The emulated chip's own MPSSE engine, driven through the real libftdi by
// this binary re-run in the emulator's environment (the preload must be
// there from the start): divisor and divide-by-5, clock-only and shift
// commands, pin set and read-back, the bad-command echo, and a purge.
int emulator_client() {
    ftdi_context* f = ftdi_new();
    if (f == nullptr || ftdi_usb_open(f, 0x0403, 0x6014) < 0 || ftdi_set_bitmode(f, 0, BITMODE_MPSSE) < 0) return 10;
    auto send = [&](std::vector<std::uint8_t> b) { return ftdi_write_data(f, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size()); };
    auto answer = [&](std::size_t n) {
        std::vector<std::uint8_t> got;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (got.size() < n && std::chrono::steady_clock::now() < give_up) {
            std::uint8_t b[8];
            const int r = ftdi_read_data(f, b, static_cast<int>(std::min<std::size_t>(sizeof b, n - got.size())));
            if (r < 0) break;
            got.insert(got.end(), b, b + r);
        }
        return got;
    };
    // Divide-by-5 on (12 MHz base), divisor 5: 1 MHz.
    if (!send({0x86, 0x05, 0x00, 0x82, 0x01, 0xFF, 0x8F, 0x00, 0x00, 0x82, 0x02, 0xFF, 0x19, 0x01, 0x00, 0xAA, 0xBB,
               0x82, 0x03, 0xFF, 0x8A, 0x8E, 0x04, 0x82, 0x04, 0xFF, 0x83, 0x87}))
        return 11;
    if (answer(1) != std::vector<std::uint8_t>{0x04}) return 12;
    if (!send({0xAB, 0x87}) || answer(2) != std::vector<std::uint8_t>{0xFA, 0xAB}) return 13;
    // 524,288 clocks at 5 MHz (105 ms), purged 10 ms in: the next set is dropped, the wait runs out.
    if (!send({0x82, 0x05, 0xFF, 0x8F, 0xFF, 0xFF, 0x82, 0x06, 0xFF})) return 14;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ftdi_tcioflush(f) < 0 || !send({0x82, 0x07, 0xFF})) return 15;
    ftdi_usb_close(f);
    ftdi_free(f);
    return 0;
}

const bool emulator_client_ran = [] {
    if (std::getenv("KV_FTDI_EMULATOR_CLIENT") != nullptr) std::_Exit(emulator_client());
    return false;
}();

TEST(FtdiEmulator, RunsMpsseCommandsOnTheChipsClock) {
    emu::ftdi_emulator chip;
    if (!chip.ok()) GTEST_SKIP() << chip.why();
    session_options opt = emulated(chip, {});
    opt.program = "/proc/self/exe";
    opt.env.push_back("KV_FTDI_EMULATOR_CLIENT=1");
    pty_session s(opt);
    ASSERT_EQ(s.wait_exit(), 0) << "the client's check that failed, from 11 on";
    std::vector<emu::ftdi_pin_event> c = c_pins(chip);
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(c[1].t_ns - c[0].t_ns, 8'000u) << "8 clocks at 12 MHz / 12";
    EXPECT_EQ(c[2].t_ns - c[1].t_ns, 16'000u) << "two bytes shifted out";
    EXPECT_EQ(c[3].t_ns - c[2].t_ns, 1'000u) << "5 clocks at 60 MHz / 12";
    EXPECT_EQ(c[4].value, 0x05);
    EXPECT_EQ(c[5].value, 0x07) << "0x06 was purged before it started";
    EXPECT_GE(c[5].t_ns - c[4].t_ns, 104'857'600u) << "the wait running when the purge came ran out";
    const emu::ftdi_mpsse_state m = chip.mpsse();
    EXPECT_EQ(m.bad_commands, 1u);
    EXPECT_EQ(m.purges, 1u);
    EXPECT_EQ(m.dropped, 1u);
}

// An FT232R has no MPSSE: refused in one line, nothing sent to it.
TEST(FtdiMpsse, ChipWithoutMpsseIsRefusedNamingTheBitBangWiring) {
    emu::ftdi_emulator chip({{emu::ftdi_model::ft232r, 1, 2, "A9R"}});
    if (!chip.ok()) GTEST_SKIP() << chip.why();
    pty_session s(emulated(chip, {"--ftdi", "--ftdi-mpsse", "378"}));
    ASSERT_EQ(s.wait_exit(), 1) << s.err();
    EXPECT_NE(s.err().find("kvbench: the FT232R at d:1/2 has no MPSSE with eight C pins for --ftdi-mpsse (an FT232H, "
                           "or channel A or B of an FT2232H, has); drop --ftdi-mpsse to bit-bang D0-D7 on TXD RXD RTS "
                           "CTS DTR DSR DCD RI\n"),
              std::string::npos)
        << s.err();
    EXPECT_TRUE(chip.transfers().empty());
    for (const emu::ftdi_request& r : chip.requests()) EXPECT_NE(r.request, 0x0B);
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

// -v says what was opened and set up, -vv each transfer; without it nothing
// (the tests above see standard error exact).
TEST(Ftdi, VerboseSaysWhatWasOpenedAndEachTransferAtTwo) {
    emu::ftdi_emulator chip;
    if (!chip.ok()) GTEST_SKIP() << chip.why();
    const struct {
        std::vector<std::string> args;
        std::vector<const char*> said;
        std::vector<const char*> not_said;
    } cases[] = {
        {{"-v", "--ftdi", "378"},
         {"usb: opened 0403:6014 bcdDevice 0900 at bus 1 address 2, interface A; 512-byte packets; latency timer 16 ms\n",
          "usb: baud rate 31250 asked, ", "ftdi: the FT232H at d:1/2 in bit-bang mode from its first byte: D0-D7 on ADBUS0-7, "
          "500000 bytes/s (baud 31250)\n"},
         // Nothing once the board screen is up: the bit mode comes with the first byte.
         {"bulk out", "bit mode"}},
        {{"-vv", "--ftdi", "378"}, {"usb: bit mode: asynchronous bit-bang, pins FF driven\n", "usb: bulk out "}, {}},
        {{"--verbose", "--ftdi", "--ftdi-mpsse", "378"},
         {"ftdi: the FT232H at d:1/2 in MPSSE mode: D0-D7 on ACBUS0-7; clock 60 MHz, divide-by-5 off, divisor 29: 1000000 Hz",
          "usb: bit mode: reset, then MPSSE"},
         {"bulk out", "bulk in"}},
        {{"-vv", "--ftdi", "--ftdi-mpsse", "378"}, {"usb: bulk out ", "usb: bulk in ", "usb: purge: both buffers"}, {}},
    };
    for (const auto& c : cases) {
        std::string err;
        ASSERT_EQ(run_and_leave(chip, c.args, err), 0) << err;
        for (const char* line : c.said) EXPECT_NE(err.find(line), std::string::npos) << c.args[0] << ": " << line << "\n" << err;
        for (const char* line : c.not_said) EXPECT_EQ(err.find(line), std::string::npos) << c.args[0] << ": " << line;
        // Each line is "kvbench: seconds text".
        for (std::size_t at = err.find("usb: "); at != std::string::npos; at = err.find("usb: ", at + 1)) {
            const std::size_t start = err.rfind('\n', at) + 1;
            EXPECT_EQ(err.compare(start, 9, "kvbench: "), 0) << err.substr(start, at - start);
        }
    }
}

#endif

} // namespace
} // namespace e2e
