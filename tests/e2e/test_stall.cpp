// SPDX-License-Identifier: GPL-3.0-or-later
// A terminal or a recording reader that stops reading never holds the board
// on: after a stop request the reset reaches the port within 100 ms.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pty_session.h"

namespace e2e {
namespace {

using steady = std::chrono::steady_clock;

constexpr std::uint16_t LPT = 0x278;
// Rear Turret: a latch write is three port writes; its reset is 24.
constexpr std::size_t RESET_WRITES = 24;
// The reset's first write after the last key's action, at most this long
// after the stop request was sent.
constexpr std::uint64_t REACTION_NS = 100'000'000;

std::vector<port_write> lpt_writes(const std::string& text) {
    std::vector<port_write> all, lpt;
    std::string error;
    EXPECT_TRUE(parse_trace(text, all, error)) << error;
    for (const auto& w : all)
        if (w.addr == LPT) lpt.push_back(w);
    return lpt;
}

// Shield's latch address (D0-D2 of its writes).
constexpr int SHIELD = 3;

struct stall_case {
    const char* name;
    bool lose_terminal; // the terminal goes away instead of a SIGTERM
    bool stdout_on_terminal; // standard output is the terminal, as in a shell
};

class StalledTerminal : public testing::TestWithParam<stall_case> {};

TEST_P(StalledTerminal, ResetGoesOutAtOnce) {
    const std::string dir = scratch_dir();
    const std::string trace = dir + "/trace.txt";
    session_options opt;
    opt.args = {"--sim", "--trace", trace, "278"};
    if (GetParam().lose_terminal || GetParam().stdout_on_terminal) {
        const std::string wrap = std::string(GetParam().lose_terminal ? "trap '' HUP; " : "") + "exec \"$0\" \"$@\"" +
                                 (GetParam().stdout_on_terminal ? " >/dev/tty" : "");
        opt.args.insert(opt.args.begin(), {"-c", wrap, opt.program});
        opt.program = "/bin/bash";
    }
    pty_session s(opt);
    ASSERT_TRUE(s.wait_idle()) << s.dump();
    s.type("x");
    ASSERT_TRUE(s.wait_idle()) << s.dump();
    s.type("7");
    ASSERT_TRUE(s.wait_until([&] { return s.text(3, 11, 12) == "Choose sound"; })) << s.dump();
    ASSERT_TRUE(s.wait_idle()) << s.dump();

    // From here nothing of the screen is read: Rumble toggled until the
    // terminal holds no more, and on: the keys are still read.
    // (Full for a while: right after a write the pty may still be moving
    // bytes over to its reading side.)
    int keys = 0, full_for = 0;
    while (full_for < 200 && keys < 20000) {
        ASSERT_TRUE(s.type_unread("1")) << "key " << keys << " not taken";
        ++keys;
        full_for = s.output_full() ? full_for + 1 : 0;
    }
    ASSERT_EQ(full_for, 200) << "the terminal never filled";
    // The last key toggles Shield: its write in the trace marks a time.
    ASSERT_TRUE(s.type_unread("3"));
    const auto seen_deadline = steady::now() + std::chrono::seconds(10);
    std::vector<port_write> w;
    for (;;) {
        w = lpt_writes(read_file(trace));
        if (!w.empty() && (w.back().byte & 7) == SHIELD) break;
        ASSERT_LT(steady::now(), seen_deadline) << "the Shield toggle never reached the trace";
    }
    const auto seen = steady::now();
    const std::uint64_t shield_ns = w.back().t_ns;

    const auto stop = steady::now();
    if (GetParam().lose_terminal) s.hang_up();
    else ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
    EXPECT_EQ(s.wait_exit_unread(), GetParam().lose_terminal ? 1 : 143);

    // The Shield toggle, then the reset and nothing else.
    const std::size_t before = w.size();
    w = lpt_writes(read_file(trace));
    ASSERT_EQ(w.size(), before + RESET_WRITES);
    const std::uint64_t reset_ns = w[before].t_ns;
    // reset - stop <= (reset - shield) - (stop - seen), as seen >= shield.
    const auto waited = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(stop - seen).count());
    EXPECT_LT(reset_ns - shield_ns, waited + REACTION_NS) << "reset " << (reset_ns - shield_ns - waited) / 1000 << " us after the stop";
}

// Output dropped while the terminal did not read is made good: once it reads
// again the whole screen is redrawn.
TEST(StalledTerminal, ScreenRedrawnWhenItReadsAgain) {
    pty_session s({"--sim", "278"});
    ASSERT_TRUE(s.wait_idle()) << s.dump();
    s.type("x");
    ASSERT_TRUE(s.wait_idle()) << s.dump();
    s.type("7");
    ASSERT_TRUE(s.wait_idle()) << s.dump();
    int full_for = 0, keys = 0;
    while (full_for < 200 && keys < 20000) {
        ASSERT_TRUE(s.type_unread(keys % 2 == 0 ? "1" : "4")) << "key " << keys << " not taken";
        ++keys;
        full_for = s.output_full() ? full_for + 1 : 0;
    }
    ASSERT_EQ(full_for, 200) << "the terminal never filled";
    // Then Shield on, the last key.
    ASSERT_TRUE(s.type_unread("3"));
    ASSERT_TRUE(s.wait_until([&] { return s.text(10, 7, 1) == "1"; })) << s.dump();
    ASSERT_TRUE(s.wait_idle()) << s.dump();
    EXPECT_EQ(s.text(29, 2, 21), "R E A R   T U R R E T") << s.dump();
    EXPECT_EQ(s.text(3, 7, 17), "3) [   1] Shield ") << s.dump();
    EXPECT_EQ(s.text(3, 11, 65), "Choose sound, or 'T' to Toggle, 'S' to Set, or 'I' to Initialize:") << s.dump();
    EXPECT_EQ(s.text(27, 25, 26), "Press <ESC> to exit to DOS") << s.dump();
    EXPECT_EQ(s.cursor_row(), 11);
    s.type("\x1b");
    EXPECT_EQ(s.wait_exit(), 0) << s.dump();
}

INSTANTIATE_TEST_SUITE_P(E2e, StalledTerminal,
                         testing::Values(stall_case{"Sigterm", false, false}, stall_case{"LostTerminal", true, false},
                                         stall_case{"SigtermStdoutOnTheTerminal", false, true}),
                         [](const testing::TestParamInfo<stall_case>& i) { return std::string(i.param.name); });

// A FIFO without a reader holds the open of the recording: a stop there ends
// the program with the stop's status, before anything was sent.
TEST(StalledRecording, SigtermWhileATraceFifoWaitsForItsReader) {
    const std::string dir = scratch_dir();
    const std::string fifo = dir + "/trace.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    pty_session s({"--sim", "--trace", fifo, "278"});
    const std::string wchan = "/proc/" + std::to_string(s.pid()) + "/wchan";
    ASSERT_TRUE(s.wait_until([&] { return read_file(wchan) == "wait_for_partner"; })) << read_file(wchan);
    ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
    EXPECT_EQ(s.wait_exit(), 143) << s.err();
    EXPECT_EQ(s.err().find("kvbench: "), std::string::npos) << s.err();
}

TEST(StalledRecording, TraceFifoReaderStopsThenSigterm) {
    const std::string dir = scratch_dir();
    const std::string fifo = dir + "/trace.fifo", vcd = dir + "/lines.vcd";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader that never reads, with the smallest pipe there is.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ::fcntl(reader, F_SETPIPE_SZ, 4096);
    pty_session s({"--sim", "--trace", fifo, "--vcd", vcd, "278"});
    ASSERT_TRUE(s.wait_idle()) << s.dump();
    s.type("x");
    ASSERT_TRUE(s.wait_idle()) << s.dump();
    s.type("7");
    ASSERT_TRUE(s.wait_idle()) << s.dump();
    // Far more trace than the pipe holds; each toggle is on screen at once.
    for (int i = 0; i < 300; ++i) {
        s.type("1");
        ASSERT_TRUE(s.wait_until([&] { return s.text(10, 5, 1) == (i % 2 == 0 ? "1" : "0"); })) << i << "\n" << s.dump();
    }
    s.type("3");
    ASSERT_TRUE(s.wait_until([&] { return s.text(10, 7, 1) == "1"; })) << s.dump();
    const auto seen = steady::now();
    std::uint64_t shield_ns = 0;
    const auto deadline = seen + std::chrono::seconds(10);
    for (;;) {
        const auto c = parse_vcd_changes(read_file(vcd));
        if (!c.empty() && c.size() >= 3 * 302) {
            shield_ns = c.back().first;
            break;
        }
        ASSERT_LT(steady::now(), deadline) << "the Shield toggle never reached the VCD";
    }
    const auto stop = steady::now();
    ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
    EXPECT_EQ(s.wait_exit(), 143);
    EXPECT_NE(s.err().find("the trace file " + fifo + " is incomplete"), std::string::npos) << s.err();
    ::close(reader);

    const auto c = parse_vcd_changes(read_file(vcd));
    ASSERT_GT(c.size(), 3u * 302);
    // After the Shield toggle: the reset's changes, ending with every input off.
    std::size_t i = 0;
    while (i < c.size() && c[i].first <= shield_ns) ++i;
    ASSERT_LT(i, c.size()) << "no reset after the stop";
    const auto waited = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(stop - seen).count());
    EXPECT_LT(c[i].first - shield_ns, waited + REACTION_NS);
}

} // namespace
} // namespace e2e
