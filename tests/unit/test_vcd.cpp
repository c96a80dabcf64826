// SPDX-License-Identifier: GPL-3.0-or-later
// The VCD recording: a file the viewers open, with strictly increasing time
// stamps, complete however the recording ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "board/decoder.h"
#include "recording/vcd.h"
#include "support/bench_rig.h"

namespace kv::test {
namespace {

// Per process: test runs of several build trees may share the temporary folder.
std::string temp_path(const char* name) { return ::testing::TempDir() + std::to_string(::getpid()) + "_" + name; }

// A file that cannot be opened gives an empty string, so the failure shows in the caller's checks
// and not here.
std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The line feeds are dropped, and one at the very end of the text adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Time stamps in file order.
std::vector<unsigned long long> stamps(const std::string& text) {
    std::vector<unsigned long long> t;
    for (const std::string& l : lines_of(text))
        if (!l.empty() && l[0] == '#') t.push_back(std::stoull(l.substr(1)));
    return t;
}

// Runs the events through a real file and returns its text. The inner scope matters: the file is
// read back only after the destructor has completed it. EXPECT is used because ASSERT cannot
// return from a function that yields a value.
std::string record(const std::vector<port_event>& ev, const char* name) {
    const std::string path = temp_path(name);
    {
        vcd_file f(path);
        EXPECT_TRUE(f.ok()) << f.error();
        f.take(ev.data(), ev.size());
    } // the destructor completes the file
    std::string text = slurp(path);
    std::remove(path.c_str());
    return text;
}

TEST(Vcd, HeaderDeclaresTheEightLinesAndStartsUndefined) {
    const std::string text = record({}, "kv_vcd_header.vcd");
    const std::vector<std::string> l = lines_of(text);
    EXPECT_NE(text.find("$timescale 1 ns $end\n"), std::string::npos);
    for (int n = 0; n < 8; ++n) {
        // The identifiers are consecutive characters from '!', so d0 is '!', d4 is '%' and d7 is
        // '('. The expected dumps in these tests rely on this order.
        const std::string var = std::string("$var wire 1 ") + char('!' + n) + " d" + std::to_string(n) + " $end";
        EXPECT_NE(text.find(var), std::string::npos) << var;
    }
    EXPECT_EQ(text.find("$var wire 8"), std::string::npos); // sigrok-cli 0.7 refuses vectors
    const std::string dump = "$enddefinitions $end\n#0\n$dumpvars\nx!\nx\"\nx#\nx$\nx%\nx&\nx'\nx(\n$end\n";
    EXPECT_NE(text.find(dump), std::string::npos) << text;
    // With no events nothing follows the initial dump, not even a further time stamp.
    EXPECT_EQ(l.back(), "$end");
}

TEST(Vcd, WritesInOneNanosecondMoveOnAndOnlyChangesAreDumped) {
    // Each change is stamped with its own time or one past the last stamp, whichever is later. The
    // third write at 100 therefore lands on 102, and the 0x8F written at 101 lands on 103. The
    // repeated 0x8E before it uses up no stamp.
    const std::vector<port_event> ev{
        {0, 0x278, 0x0E, port_bus::lpt},   // at the $dumpvars stamp: moves to 1
        {100, 0x43, 0x34, port_bus::pit},  // timer: not a data line
        {100, 0x278, 0x8E, port_bus::lpt},
        {100, 0x278, 0x9E, port_bus::lpt}, // same nanosecond: 101
        {100, 0x278, 0x8E, port_bus::lpt}, // 102
        {101, 0x278, 0x8E, port_bus::lpt}, // no change: nothing
        {101, 0x278, 0x8F, port_bus::lpt}, // 103, after the moved one
        {500, 0x278, 0x0F, port_bus::lpt},
    };
    const std::string text = record(ev, "kv_vcd_merge.vcd");
    EXPECT_EQ(stamps(text), (std::vector<unsigned long long>{0, 1, 100, 101, 102, 103, 500}));
    const std::string body = text.substr(text.find("#1\n"));
    // The first write dumps all eight lines, since each leaves the x state: 0x0E sets d1 to d3 and
    // clears the rest. After that only the changed bits appear, as 0x0E to 0x8E touches d7 alone.
    EXPECT_EQ(body,
              "#1\n0!\n1\"\n1#\n1$\n0%\n0&\n0'\n0(\n"
              "#100\n1(\n"
              "#101\n1%\n"
              "#102\n0%\n"
              "#103\n1!\n"
              "#500\n0(\n");
}

TEST(Vcd, ARecordingEndsCompleteThroughFinishAndIgnoresLaterEvents) {
    const std::string path = temp_path("kv_vcd_finish.vcd");
    vcd_file f(path);
    const port_event a{10, 0x378, 0x01, port_bus::lpt}, b{20, 0x378, 0x00, port_bus::lpt};
    f.take(&a, 1);
    // The file must be complete from here on: it is read back below while f still exists, so the
    // destructor cannot have helped. The event after it is dropped, and a second finish does no
    // harm.
    f.finish();
    f.take(&b, 1);
    f.finish();
    recording rec;
    std::string err;
    ASSERT_TRUE(read_recording(path, rec, err)) << err;
    ASSERT_EQ(rec.samples.size(), 2u); // the x state at 0, then the one write
    EXPECT_EQ(rec.samples[1].t_ns, 10u);
    EXPECT_EQ(rec.samples[1].level, 0x01);
    std::remove(path.c_str());
}

// The constructor reports the failure through ok() and error() instead of throwing, and the
// message carries both the path and the system's reason.
TEST(Vcd, AFileThatCannotBeOpenedIsAOneLineErrorNamingIt) {
    vcd_file f("/nonexistent/dir/x.vcd");
    EXPECT_FALSE(f.ok());
    EXPECT_EQ(f.error(), "kvbench: cannot write VCD file /nonexistent/dir/x.vcd: No such file or directory");
}

TEST(Vcd, TimeStampsOfAWholeBoardSessionStrictlyIncrease) {
    rig r;
    // Resets every board and drives each sound's field to its full mask, which gives a long run of
    // writes with real bit changes.
    for (const board_rec& b : boards) {
        reset_board(r.state.bank, b);
        for (std::uint16_t i = 0; i < b.count; ++i) {
            set_field(r.state.bank, b.sounds[i], b.sounds[i].mask);
            flush_channel(r.state.bank, b.sounds[i]);
        }
    }
    std::vector<port_event> ev;
    // Every write in the same few nanoseconds: the worst case for merging.
    for (std::size_t k = 0; k < r.port.writes.size(); ++k)
        ev.push_back({k / 16, r.port.writes[k].address, r.port.writes[k].byte, port_bus::lpt});
    // Sixteen writes share each nanosecond, so stamps run ahead of the event times and must keep
    // moving on even when the next event's own time is already behind them.
    const std::vector<unsigned long long> t = stamps(record(ev, "kv_vcd_session.vcd"));
    // Keeps the loop below from passing on an empty or tiny recording.
    ASSERT_GT(t.size(), 100u);
    for (std::size_t k = 1; k < t.size(); ++k) ASSERT_LT(t[k - 1], t[k]) << "stamp " << k;
}

// sigrok-cli's SPI decoder (clock d4, data d7, least significant bit first)
// reads the shift-register traffic of board 0 as the register bytes sent.
TEST(Vcd, SigrokSpiDecoderReadsBoardZerosShiftRegisterBytes) {
    // The tool is optional on a test machine, so its absence skips the test and does not fail it.
    if (std::system("command -v sigrok-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "sigrok-cli is not installed";
    rig r;
    const board_rec& b = boards[0];
    std::vector<unsigned> sent;
    reset_board(r.state.bank, b);
    // The expected bytes are the register's value after each flush, so the list must be taken in
    // step with the sends: one after the reset, one after each of the two sounds.
    sent.push_back(output_registers(r.state.bank)[CH_SR8_D0].now);
    set_field(r.state.bank, b.sounds[7], 0xA); // Tank Speed
    flush_channel(r.state.bank, b.sounds[7]);
    sent.push_back(output_registers(r.state.bank)[CH_SR8_D0].now);
    set_field(r.state.bank, b.sounds[3], 1); // Tank Fire, active-low
    flush_channel(r.state.bank, b.sounds[3]);
    sent.push_back(output_registers(r.state.bank)[CH_SR8_D0].now);
    std::vector<port_event> ev;
    // The rig's own write times are kept here, unlike the session test, so the decoder sees the
    // traffic as it was timed.
    for (const port_write& w : r.port.writes) ev.push_back({w.t_ns, w.address, w.byte, port_bus::lpt});
    const std::string path = temp_path("kv_vcd_sigrok.vcd");
    {
        vcd_file f(path);
        // The scope ends right after this, which completes the file before the other process opens
        // it.
        f.take(ev.data(), ev.size());
    }
    const std::string cmd = "sigrok-cli -I vcd -i " + path +
                            " -P spi:clk=d4:mosi=d7:bitorder=lsb-first:wordsize=8 -A spi=mosi-data 2>&1";
    std::FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    // The command sends its error output into the same pipe, so a failed run shows its own message
    // here.
    ASSERT_EQ(pclose(p), 0) << out;
    std::remove(path.c_str());
    // Lines like "spi-1: F0".
    std::vector<unsigned> got;
    for (const std::string& l : lines_of(out)) {
        // Takes the text after the last colon and space as hexadecimal, so "spi-1: F0" gives 240;
        // lines without that mark are passed over.
        const std::size_t colon = l.rfind(": ");
        if (colon == std::string::npos) continue;
        got.push_back(static_cast<unsigned>(std::stoul(l.substr(colon + 2), nullptr, 16)));
    }
    EXPECT_EQ(got, sent) << out;
}

} // namespace
} // namespace kv::test
