// SPDX-License-Identifier: GPL-3.0-or-later
// --bridge against the real firmware in simavr (tests/support/avr_sim.h): the
// pins carry the trace's bytes, the MCU times the holds, frames survive a bad
// line, and the board goes silent when kvbench dies or the firmware hangs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "bench.h"
#include "catalog/catalog.h"
#ifdef KV_HAVE_SIMAVR
#include "port/bridge_port.h"
#include "support/avr_sim.h"
#endif

namespace e2e {
namespace {

#ifdef KV_HAVE_SIMAVR

using kv::test::avr_sim;
using kv::test::line_event;

constexpr std::uint64_t CYCLE_PS = 62'500;

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The firmware for `mcu` in simavr, or why this machine cannot run it.
std::unique_ptr<avr_sim> start_sim(const std::string& mcu, std::string& skip) {
    const std::string elf = kv::test::firmware_elf(mcu);
    if (elf.empty()) {
        skip = "the build made no bridge firmware (gcc-avr missing)";
        return nullptr;
    }
    auto sim = std::make_unique<avr_sim>(elf, mcu);
    if (!sim->ok()) {
        skip = "simavr cannot run the firmware: " + sim->error();
        return nullptr;
    }
    return sim;
}

// The bytes the lines took while the MCU drove all eight, each with its time.
std::vector<line_event> driven_bytes(const avr_sim& sim) {
    std::vector<line_event> out;
    for (const line_event& e : sim.events())
        if (e.completes && e.driven == 0xFF) out.push_back(e);
    return out;
}

std::vector<std::uint8_t> values(const std::vector<line_event>& ev) {
    std::vector<std::uint8_t> v;
    for (const line_event& e : ev) v.push_back(e.lines);
    return v;
}

std::vector<std::uint8_t> lpt_of(const std::string& trace, std::uint16_t addr) {
    std::vector<port_write> all;
    std::string error;
    EXPECT_TRUE(parse_trace(read_file(trace), all, error)) << error;
    std::vector<std::uint8_t> b;
    for (const port_write& w : all)
        if (w.addr == addr) b.push_back(w.byte);
    return b;
}

// The same script on the simulated port: the bytes a board should get.
std::vector<std::uint8_t> sim_bytes(const std::string& dir, const std::string& script) {
    const std::string trace = dir + "/sim-trace";
    pty_session s({"--sim", "--run", script, "--trace", trace, "378"});
    EXPECT_EQ(s.wait_exit(), 0) << s.err();
    return lpt_of(trace, 0x378);
}

// A board's silent sequence as the pick hands it over: the bytes of its
// first reset (a run that picks it resets it twice, at the pick and at the
// end, each the same number of bytes).
std::vector<std::uint8_t> silent_of(const std::string& dir, int board) {
    const std::string script = dir + "/pick" + std::to_string(board) + ".kvs";
    write_text(script, "board " + std::to_string(board) + "\n");
    const std::vector<std::uint8_t> twice = sim_bytes(dir, script);
    return std::vector<std::uint8_t>(twice.begin(), twice.begin() + static_cast<std::ptrdiff_t>(twice.size() / 2));
}

// Another firmware from tests/support (other-talk, other-mute, bridge-old).
std::unique_ptr<avr_sim> start_other(const std::string& name, std::string& skip) {
    if (kv::test::firmware_elf("atmega328p").empty()) {
        skip = "the build made no firmware (gcc-avr missing)";
        return nullptr;
    }
    auto sim = std::make_unique<avr_sim>(std::string(KV_TEST_FIRMWARE_DIR) + "/" + name + ".elf", "atmega328p");
    if (!sim->ok()) {
        skip = "simavr cannot run " + name + ": " + sim->error();
        return nullptr;
    }
    return sim;
}

session_options on_bridge(const avr_sim& sim, std::vector<std::string> args) {
    session_options o;
    o.args = {"--bridge", sim.port()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.timeout = std::chrono::milliseconds(60000);
    return o;
}

// Every sound of every board: its action, and a toggle or value back off.
std::string every_sound_script() {
    std::string s;
    for (std::size_t b = 0; b < kv::boards.size(); ++b) {
        s += "board " + std::to_string(b) + "\n";
        for (std::uint16_t k = 0; k < kv::boards[b].count; ++k) {
            const kv::sound_rec& snd = kv::boards[b].sounds[k];
            const std::string key = std::to_string(k);
            switch (snd.kind) {
            case kv::ACT_TOGGLE: s += "fire " + key + "\nfire " + key + "\n"; break;
            case kv::ACT_SET: s += "fire " + key + " " + std::to_string(snd.mask) + "\nfire " + key + " 0\n"; break;
            default: s += "fire " + key + "\n"; break;
            }
        }
    }
    return s;
}

// The phases each pulse and burst of the script holds, in order.
std::vector<std::uint64_t> every_hold_ns() {
    std::vector<std::uint64_t> h;
    for (const kv::board_rec& b : kv::boards)
        for (std::uint16_t k = 0; k < b.count; ++k) {
            const kv::sound_rec& snd = b.sounds[k];
            if (snd.kind == kv::ACT_PULSE) h.push_back(snd.hold * UNIT_NS);
            if (snd.kind == kv::ACT_BURST)
                for (std::uint64_t g : {UNIT_NS, UNIT_NS, UNIT_NS, UNIT_NS, (1u + snd.hold) * UNIT_NS}) h.push_back(g);
        }
    return h;
}

class BridgeOnEachMcu : public ::testing::TestWithParam<const char*> {};

// All 57 sounds through the bridge: the pins take exactly the bytes the
// simulated port's trace holds, and every hold, from a send's last byte to
// the next one's first on the MCU clock, lies within [length, length + 1 us].
TEST_P(BridgeOnEachMcu, EverySoundGivesTheSimTraceBytesAndEveryHoldItsLength) {
    std::string skip;
    const std::unique_ptr<avr_sim> sim = start_sim(GetParam(), skip);
    if (!sim) GTEST_SKIP() << skip;
    const std::string dir = scratch_dir();
    write_text(dir + "/all.kvs", every_sound_script());
    const std::string trace = dir + "/trace";
    pty_session s(on_bridge(*sim, {"--run", dir + "/all.kvs", "--trace", trace, "--log", dir + "/log", "378"}));
    ASSERT_EQ(s.wait_exit(), 0) << s.err();

    const std::vector<line_event> pins = driven_bytes(*sim);
    const std::vector<std::uint8_t> expected = sim_bytes(dir, dir + "/all.kvs");
    EXPECT_EQ(values(pins), expected);
    EXPECT_EQ(lpt_of(trace, 0x378), expected);

    // Each hold, in order, as a gap between two bytes on the MCU clock.
    // Every other gap over a microsecond is the host's (an exchange or more).
    // Every other gap over a microsecond is the host's (an exchange or more);
    // a pulse of no length is its off a byte's time after its on, as any
    // byte after another within a send.
    std::vector<std::uint64_t> holds;
    for (std::uint64_t h : every_hold_ns())
        if (h != 0) holds.push_back(h);
    std::size_t next = 0;
    for (std::size_t i = 1; i < pins.size(); ++i) {
        const std::uint64_t gap_ps = (pins[i].cycle - pins[i - 1].cycle) * CYCLE_PS;
        ASSERT_GE(gap_ps, 16 * CYCLE_PS) << "bytes " << i - 1 << " and " << i << " closer than a microsecond";
        if (next < holds.size() && gap_ps >= holds[next] * 1000 && gap_ps <= holds[next] * 1000 + 1'000'000) ++next;
    }
    EXPECT_EQ(next, holds.size()) << "holds found within [length, length + 1 us]: " << next << " of " << holds.size()
                                  << (next < holds.size() ? "; not found: " + std::to_string(holds[next]) + " ns" : "");
    const std::string log = read_file(dir + "/log");
    EXPECT_NE(log.find("\"host_submit\":"), std::string::npos) << log.substr(0, 400);

    // The 328P writes a byte as PORTB (D6, D7) then PORTD (D0-D5) a cycle
    // later: every clock, strobe and latch line is on PORTD, so at each of
    // their edges the serial data line already has its new level.
    if (std::string(GetParam()) != "atmega328p") return;
    const std::vector<line_event> all = sim->events();
    std::size_t checked = 0;
    for (std::size_t i = 2; i < all.size(); ++i) {
        if (!all[i].completes || all[i].driven != 0xFF || !all[i - 2].completes || all[i - 2].driven != 0xFF) continue;
        const line_event& half = all[i - 1];
        ASSERT_FALSE(half.completes) << "byte " << i << " not preceded by its PORTB write";
        EXPECT_EQ(half.cycle + 1, all[i].cycle);
        EXPECT_EQ(half.lines & 0xC0, all[i].lines & 0xC0) << "D6-D7 changed with PORTD";
        EXPECT_EQ(half.lines & 0x3F, all[i - 2].lines & 0x3F) << "PORTB's write moved a line of D0-D5";
        ++checked;
    }
    EXPECT_GT(checked, expected.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(Mcus, BridgeOnEachMcu, ::testing::Values("atmega328p", "atmega2560"));

// A frame to the MCU that loses a byte, and an answer that comes back
// corrupted: each request is made again, and the pulse is on the pins once.
TEST(Bridge, LostAndCorruptedFramesAreResentAndNothingIsDoubled) {
    std::string skip;
    const std::unique_ptr<avr_sim> sim = start_sim("atmega328p", skip);
    if (!sim) GTEST_SKIP() << skip;
    const std::string dir = scratch_dir();
    write_text(dir + "/pulse.kvs", "board 1\nwait 400ms\nfire 1\nfire 2\n");
    pty_session s(on_bridge(*sim, {"--run", dir + "/pulse.kvs", "378"}));
    // Inside the wait: the next frame to the MCU loses its fourth byte, and
    // the answer to the one after (its resend) comes back with a bad byte.
    ASSERT_TRUE(s.wait_until([&] { return driven_bytes(*sim).size() >= 1; })) << s.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sim->arm_fault(true, kv::test::line_fault::drop, 3);
    sim->arm_fault(false, kv::test::line_fault::corrupt, 2);
    ASSERT_EQ(s.wait_exit(), 0) << s.err();
    EXPECT_EQ(values(driven_bytes(*sim)), sim_bytes(dir, dir + "/pulse.kvs"));
}

// Hyperspace (a 34-unit pulse) stopped by SIGTERM 100 ms into its hold: the
// off and the board's silent sequence are on the pins within 100 ms.
TEST(Bridge, SigtermMidHoldSilencesTheBoardWithin100ms) {
    std::string skip;
    const std::unique_ptr<avr_sim> sim = start_sim("atmega328p", skip);
    if (!sim) GTEST_SKIP() << skip;
    const std::string dir = scratch_dir();
    write_text(dir + "/long.kvs", "board 7\nfire 5\n");
    const std::string trace = dir + "/trace";
    pty_session s(on_bridge(*sim, {"--run", dir + "/long.kvs", "--trace", trace, "378"}));
    // The reset is on the pins; then the pulse's on.
    const std::vector<std::uint8_t> silent = silent_of(dir, 7);
    ASSERT_TRUE(s.wait_until([&] { return driven_bytes(*sim).size() > silent.size(); })) << s.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Times on the MCU's clock, from its cycle at the signal.
    const std::uint64_t killed = sim->cycle();
    ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
    EXPECT_EQ(s.wait_exit(), 128 + SIGTERM) << s.err();
    const std::vector<line_event> pins = driven_bytes(*sim);
    ASSERT_FALSE(pins.empty());
    // The first change after the signal, and the silent level last.
    const auto after = std::find_if(pins.begin(), pins.end(), [&](const line_event& e) { return e.cycle > killed; });
    ASSERT_NE(after, pins.end()) << "nothing on the pins after the signal";
    const std::uint64_t off_ns = (after->cycle - killed) * CYCLE_PS / 1000;
    EXPECT_LT(off_ns, 100'000'000u) << "the off came " << off_ns / 1000 << " us after";
    EXPECT_EQ(pins.back().lines, silent.back());
    EXPECT_LT((pins.back().cycle - killed) * CYCLE_PS / 1000, 100'000'000u);
}

// kvbench killed (SIGKILL) with an input on: the firmware's lease runs out
// and it plays the silent sequence itself, within the lease (1 s) of the
// kill; mid-hold (Rumble on, Hyperspace held) and mid-sweep (a toggle on).
TEST(Bridge, KillNineWithASoundOnLeavesTheBoardSilentWithinTheLease) {
    struct scene {
        const char* what;
        std::vector<std::string> args;
        int board;
    };
    const std::string dir = scratch_dir();
    write_text(dir + "/hold.kvs", "board 7\ntoggle 1\nfire 5\n");
    const scene scenes[] = {
        {"mid-hold", {"--run", dir + "/hold.kvs", "378"}, 7},
        {"mid-sweep", {"--sweep", "0", "--dwell", "3s", "378"}, 0},
    };
    for (const scene& sc : scenes) {
        SCOPED_TRACE(sc.what);
        std::string skip;
        const std::unique_ptr<avr_sim> sim = start_sim("atmega328p", skip);
        if (!sim) GTEST_SKIP() << skip;
        const std::vector<std::uint8_t> silent = silent_of(dir, sc.board);
        pty_session s(on_bridge(*sim, sc.args));
        // Past the reset and the toggle's on.
        ASSERT_TRUE(s.wait_until([&] { return driven_bytes(*sim).size() > silent.size(); })) << s.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::size_t before = driven_bytes(*sim).size();
        const std::uint64_t killed = sim->cycle(); // on the MCU's clock
        ASSERT_EQ(::kill(s.pid(), SIGKILL), 0);
        s.wait_exit();
        // Waited for on the wall clock with room to spare (a loaded machine
        // runs the simulation late); timed below on the MCU's.
        for (int i = 0; i < 100 && driven_bytes(*sim).size() < before + silent.size(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::vector<line_event> pins = driven_bytes(*sim);
        ASSERT_GE(pins.size(), before + silent.size()) << "no silent sequence after the kill";
        // The last bytes are the silent sequence, played after the kill.
        const std::vector<line_event> tail(pins.end() - static_cast<std::ptrdiff_t>(silent.size()), pins.end());
        EXPECT_EQ(values(tail), silent);
        ASSERT_GT(tail.front().cycle, killed);
        const std::uint64_t silent_ns = (tail.front().cycle - killed) * CYCLE_PS / 1000;
        EXPECT_LT(silent_ns, 1'050'000'000u) << "silent " << silent_ns / 1'000'000 << " ms after the kill";
    }
}

// The firmware hangs with an input on: its watchdog resets the MCU, which
// plays the silent sequence from EEPROM before it says anything; kvbench
// notices the restart and ends with one line.
TEST(Bridge, AHungFirmwareIsResetByItsWatchdogIntoTheSilentSequence) {
    std::string skip;
    const std::unique_ptr<avr_sim> sim = start_sim("atmega328p", skip);
    if (!sim) GTEST_SKIP() << skip;
    const std::string dir = scratch_dir();
    const std::vector<std::uint8_t> silent = silent_of(dir, 0);
    write_text(dir + "/on.kvs", "board 0\ntoggle 0\nwait 3s\n");
    pty_session s(on_bridge(*sim, {"--run", dir + "/on.kvs", "378"}));
    ASSERT_TRUE(s.wait_until([&] { return driven_bytes(*sim).size() > silent.size(); })) << s.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(700)); // the EEPROM has the sequence
    const std::size_t before = driven_bytes(*sim).size();
    const std::uint64_t resets = sim->resets();
    sim->hang();
    EXPECT_EQ(s.wait_exit(), 1) << s.err();
    EXPECT_NE(s.err().find("kvbench: lost the bridge on " + sim->port() + " (it restarted"), std::string::npos) << s.err();
    EXPECT_EQ(sim->resets(), resets) << "no reset by the port";
    const std::vector<line_event> pins = driven_bytes(*sim);
    ASSERT_GE(pins.size(), before + silent.size());
    const std::vector<line_event> replay(pins.begin() + static_cast<std::ptrdiff_t>(before),
                                         pins.begin() + static_cast<std::ptrdiff_t>(before + silent.size()));
    EXPECT_EQ(values(replay), silent);
    // On the MCU's clock: a loaded machine may run the simulation behind the wall clock.
    ASSERT_GT(sim->hung_at(), 0u);
    EXPECT_LT((replay.front().cycle - sim->hung_at()) * CYCLE_PS, 300'000'000'000u) << "the watchdog's 250 ms, and a little";
}

// Another program on the port, one that never answers, and an older
// firmware: one line naming the port and the avrdude line that fixes it;
// nothing driven.
TEST(Bridge, AnotherFirmwareSilenceOrAnOldVersionIsOneLineWithTheFlashingCommand) {
    struct scene {
        const char* elf;
        std::string says;
    };
    const scene scenes[] = {
        {"other-talk", " answers, but not as a kvbench bridge (another sketch?); flash the bridge: avrdude -c arduino "},
        {"other-mute", " gave no answer as a kvbench bridge within 3 s (another sketch, or not an Arduino?); flash the "
                       "bridge: avrdude -c arduino "},
        {"bridge-old", " runs bridge firmware version 0, this kvbench needs version 1; flash it: avrdude -c arduino -p "
                       "m328p -P "},
    };
    for (const scene& sc : scenes) {
        SCOPED_TRACE(sc.elf);
        std::string skip;
        const std::unique_ptr<avr_sim> sim = start_other(sc.elf, skip);
        if (!sim) GTEST_SKIP() << skip;
        pty_session s(on_bridge(*sim, {"378"}));
        EXPECT_EQ(s.wait_exit(), 1);
        // One line, the last, after the line saying which port it opens.
        const std::string line = "kvbench: --bridge " + sim->port() + sc.says;
        const std::size_t at = s.err().find(line);
        ASSERT_NE(at, std::string::npos) << s.err();
        EXPECT_EQ(s.err().find('\n', at), s.err().size() - 1) << s.err();
        EXPECT_NE(s.err().find(" -U flash:w:", at), std::string::npos) << s.err();
        EXPECT_TRUE(driven_bytes(*sim).empty());
    }
}

// Noise from the MCU in the middle of a run (a bad cable, another baud
// rate): whatever is not a frame is skipped, the run goes on.
TEST(Bridge, GarbageBetweenFramesIsSkipped) {
    std::string skip;
    const std::unique_ptr<avr_sim> sim = start_sim("atmega328p", skip);
    if (!sim) GTEST_SKIP() << skip;
    const std::string dir = scratch_dir();
    write_text(dir + "/run.kvs", "board 6\nfire 0\nwait 300ms\nfire 3\nfire 4\n");
    pty_session s(on_bridge(*sim, {"--run", dir + "/run.kvs", "378"}));
    ASSERT_TRUE(s.wait_until([&] { return driven_bytes(*sim).size() >= 1; })) << s.err();
    for (int i = 0; i < 10; ++i) {
        sim->inject_to_host({0xA5, 0x03, 0x07, 0x80, 0x00, 0xFF, 0xA5, 0xC8, 0x55});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(s.wait_exit(), 0) << s.err();
    EXPECT_EQ(values(driven_bytes(*sim)), sim_bytes(dir, dir + "/run.kvs"));
}

// While an input is on the host renews the lease (a frame every quarter
// of it); with every input off again, after a pulse and a burst too, it
// sends nothing at all: an idle prompt wakes no one.
TEST(Bridge, TheLeaseIsRenewedOnlyWhileAnInputIsOn) {
    std::string skip;
    const std::unique_ptr<avr_sim> sim = start_sim("atmega328p", skip);
    if (!sim) GTEST_SKIP() << skip;
    const std::string dir = scratch_dir();
    const std::vector<std::uint8_t> silent = silent_of(dir, 7);
    write_text(dir + "/lease.kvs", "board 7\ntoggle 1\nwait 2s\ntoggle 1\nfire 2\nfire 0\nwait 1500ms\n");
    pty_session s(on_bridge(*sim, {"--run", dir + "/lease.kvs", "378"}));
    ASSERT_TRUE(s.wait_until([&] { return driven_bytes(*sim).size() > silent.size(); })) << s.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t on_from = sim->received().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_GE(sim->received().size(), on_from + 2 * 8) << "at least two renewals (8 bytes each) in a second";
    // The toggle's off, the burst (6 sends) and the pulse (2).
    const std::size_t off_at = driven_bytes(*sim).size() + 3 * 9;
    ASSERT_TRUE(s.wait_until([&] { return driven_bytes(*sim).size() >= off_at; })) << s.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t idle_from = sim->received().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(sim->received().size(), idle_from) << "frames sent with every input off";
    EXPECT_EQ(s.wait_exit(), 0) << s.err();
}

// One line driven alone and the pins read back, as a wiring check does:
// a free line reads what it is driven to, one held by a short reads the
// short's level, and the undriven ones their pull resistors'.
TEST(Bridge, OneLineDrivenAloneAndThePinsReadBackShowAShortedLine) {
    std::string skip;
    const std::unique_ptr<avr_sim> sim = start_sim("atmega328p", skip);
    if (!sim) GTEST_SKIP() << skip;
    sim->set_pulls(0x00);
    sim->hold_lines(kv::D3, 0x00); // D3 shorted to ground
    std::string error;
    std::unique_ptr<kv::output_port> port = kv::open_bridge_port(sim->port(), 0x378, 1000, error);
    ASSERT_NE(port, nullptr) << error;
    auto& bridge = dynamic_cast<kv::bridge_port&>(*port);
    struct probe {
        std::uint8_t line, level, reads;
    };
    const probe probes[] = {
        {kv::D6, kv::D6, kv::D6},     // PORTB's line, free
        {kv::D1, kv::D1, kv::D1},     // PORTD's, free
        {kv::D1, 0x00, 0x00},
        {kv::D3, kv::D3, 0x00},       // driven high, held low
    };
    for (const probe& p : probes) {
        ASSERT_TRUE(bridge.drive_lines(p.line, p.level)) << bridge.fault();
        EXPECT_EQ(port->read_lines(), std::optional<std::uint8_t>(p.reads)) << "line " << int(p.line);
    }
    // The next send drives all eight again.
    ASSERT_TRUE(port->out(0xFF));
    ASSERT_EQ(port->flush(), kv::flush_result::sent);
    EXPECT_EQ(port->read_lines(), std::optional<std::uint8_t>(0xFF & ~kv::D3));
    EXPECT_EQ(sim->lines(), 0xFF & ~kv::D3);
}

// A port this user may not open: one line naming group dialout, and
// nothing written (root here, so CAP_DAC_OVERRIDE is dropped first).
TEST(Bridge, APortWithoutPermissionNamesGroupDialout) {
    std::string skip;
    const std::unique_ptr<avr_sim> sim = start_sim("atmega328p", skip);
    if (!sim) GTEST_SKIP() << skip;
    const char* setpriv = "/usr/bin/setpriv";
    if (::access(setpriv, X_OK) != 0) GTEST_SKIP() << "no setpriv (util-linux)";
    ASSERT_EQ(::chmod(sim->port().c_str(), 0), 0);
    session_options o;
    o.args = {"--inh-caps", "-dac_override,-dac_read_search", "--bounding-set", "-dac_override,-dac_read_search",
              kvbench_path(), "--bridge", sim->port(), "378"};
    o.program = setpriv;
    pty_session s(o);
    EXPECT_EQ(s.wait_exit(), 1) << s.err();
    if (s.err().find("setpriv:") != std::string::npos) GTEST_SKIP() << "cannot drop capabilities here: " << s.err();
    const std::string line = "kvbench: --bridge " + sim->port() + ": permission denied; ";
    const std::size_t at = s.err().find(line);
    ASSERT_NE(at, std::string::npos) << s.err();
    EXPECT_NE(s.err().find("dialout", at), std::string::npos) << s.err();
    EXPECT_NE(s.err().find("60-kvbench-bridge.rules", at), std::string::npos) << s.err();
    EXPECT_EQ(s.err().find('\n', at), s.err().size() - 1) << s.err();
    EXPECT_TRUE(sim->received().empty());
}

// --probe opens each serial port without writing to it: the firmware's
// hello after the reset says it is a bridge, with the line that drives it;
// a port that stays silent gets the line that flashes it.
TEST(Bridge, ProbeTellsABridgeFromASilentPortWithTheLineForEach) {
    std::string skip;
    const std::unique_ptr<avr_sim> bridge = start_sim("atmega2560", skip);
    if (!bridge) GTEST_SKIP() << skip;
    const std::unique_ptr<avr_sim> mute = start_other("other-mute", skip);
    if (!mute) GTEST_SKIP() << skip;
    const std::vector<std::string> lines = kv::probe_bridges({bridge->port(), mute->port()});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], bridge->port() + ": kvbench bridge on an ATmega2560 (Mega 2560): kvbench --bridge " + bridge->port());
    EXPECT_EQ(lines[1].rfind(mute->port() + ": no bridge answered; flash it: avrdude -c arduino -p m328p -P " + mute->port(), 0),
              0u)
        << lines[1];
    EXPECT_TRUE(bridge->received().empty()) << "the probe wrote to the port";
    EXPECT_TRUE(mute->received().empty()) << "the probe wrote to the port";
    EXPECT_TRUE(driven_bytes(*bridge).empty());
}

#else

TEST(Bridge, NeedsSimavr) { GTEST_SKIP() << "libsimavr-dev or gcc-avr is not installed: the bridge's tests need both"; }

#endif

} // namespace
} // namespace e2e
