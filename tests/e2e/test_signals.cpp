// SPDX-License-Identifier: GPL-3.0-or-later
// Every way out from outside (SIGTERM, SIGHUP, SIGINT, SIGQUIT, a lost
// terminal) at every kind of moment ends as ESC does: the board gets its
// reset, the timer is restored last, trace and VCD are complete, and the
// status tells what ended it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "pty_session.h"

namespace e2e {
namespace {

constexpr std::uint16_t LPT = 0x278, PIT_CONTROL = 0x43, PIT_COUNTER = 0x40;

// SIGHUP is ignored in the child (as under nohup) and the terminal goes away.
constexpr int LOST_TERMINAL = 0;

struct board_info {
    char key;
    int sounds;
    // Writes of one reset: each register channel the board uses, sent in full.
    // Neither board has direct inputs, so every reset writes the same bytes.
    std::size_t reset_writes;
};
const board_info HELIONAUT{'2', 10, 26 + 50};
const board_info REAR_TURRET{'7', 6, 24};

struct moment {
    const char* name;
    const board_info* board; // nullptr: the stop comes before a board is picked
    // Keys, each taken before the next is typed; the first key ends the
    // command-line phase.
    std::vector<std::string> keys;
    // Sound whose value field reads "   1" once the stop may come (a pulse's
    // hold); -1 to stop when the program waits for a key.
    int on_sound;
    // LPT writes between the two resets.
    std::size_t action_writes;
};

const moment MOMENTS[] = {
    {"CommandLine", nullptr, {}, -1, 0},
    {"BoardMenu", nullptr, {"x"}, -1, 0},
    {"Prompt", &REAR_TURRET, {"x", "7"}, -1, 0},
    // Hyperspace: 34 units on; the off goes out before the reset.
    {"PulseHold", &REAR_TURRET, {"x", "7", "5"}, 5, 3 + 3},
    {"ToggleSubPrompt", &REAR_TURRET, {"x", "7", "T"}, -1, 0},
    {"SetSubPrompt", &REAR_TURRET, {"x", "7", "S"}, -1, 0},
    {"OneKeyValueEntry", &REAR_TURRET, {"x", "7", "S", "3"}, -1, 0},
    // Music Pitch, "40" typed and not yet accepted: nothing is sent for it.
    {"DigitsValueEntry", &HELIONAUT, {"x", "2", "9", "4", "0"}, -1, 0},
};

// ESC typed: the program's own way out, for the rows about broken pipes.
constexpr int ESC_KEY = -1;

struct way_case {
    int sig; // the signal sent, LOST_TERMINAL or ESC_KEY
    const moment* at;
    int then_sig = 0;          // sent right after the first
    bool broken_pipes = false; // stdout and stderr lead to a pipe nobody reads
};

std::string way_name(int sig) {
    switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case ESC_KEY: return "Esc";
    default: return "LostTerminal";
    }
}

const moment& moment_named(const std::string& name) {
    for (const moment& m : MOMENTS)
        if (name == m.name) return m;
    std::abort();
}

std::vector<way_case> all_cases() {
    std::vector<way_case> v;
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, LOST_TERMINAL})
        for (const moment& m : MOMENTS) v.push_back({sig, &m});
    // A second signal while the first one's quit path runs changes nothing.
    for (const char* m : {"Prompt", "PulseHold", "DigitsValueEntry"}) {
        v.push_back({SIGTERM, &moment_named(m), SIGINT});
        v.push_back({SIGHUP, &moment_named(m), SIGTERM});
    }
    // The line feed at the end, or the start-up messages, into a broken pipe
    // fail quietly instead of ending the program before the timer is restored.
    for (int sig : {SIGTERM, ESC_KEY, LOST_TERMINAL}) v.push_back({sig, &moment_named("Prompt"), 0, true});
    v.push_back({SIGINT, &moment_named("PulseHold"), 0, true});
    return v;
}

std::string describe(const way_case& c) {
    std::string n = way_name(c.sig) + "_" + c.at->name;
    if (c.then_sig != 0) n += "_Then" + way_name(c.then_sig);
    if (c.broken_pipes) n += "_BrokenPipes";
    return n;
}
std::string case_name(const testing::TestParamInfo<way_case>& i) { return describe(i.param); }
void PrintTo(const way_case& c, std::ostream* os) { *os << describe(c); }

// Closes this process's pty master, the only one open: the child's terminal
// hangs up. The descriptor stays valid (it reads /dev/null) so the session
// still closes it once.
void hang_up_terminal() {
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    int masters = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(e.path(), ec).string();
        if (ec || (target != "/dev/ptmx" && target != "/dev/pts/ptmx")) continue;
        const int fd = std::atoi(e.path().filename().c_str());
        ASSERT_GE(::dup2(null_fd, fd), 0);
        ++masters;
    }
    ::close(null_fd);
    ASSERT_EQ(masters, 1);
}

std::vector<std::uint8_t> bytes(const std::vector<port_write>& w, std::size_t from, std::size_t to) {
    std::vector<std::uint8_t> b;
    for (std::size_t i = from; i < to; ++i) b.push_back(w[i].byte);
    return b;
}

std::vector<port_write> at_address(const std::vector<port_write>& trace, std::uint16_t addr) {
    std::vector<port_write> w;
    for (const auto& x : trace)
        if (x.addr == addr) w.push_back(x);
    return w;
}

// The bytes of a VCD's data-line changes, in order.
std::vector<std::uint8_t> vcd_bytes(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (const auto& c : parse_vcd_changes(text)) out.push_back(c.second);
    return out;
}

class Stop : public testing::TestWithParam<way_case> {};

TEST_P(Stop, SilencesTheBoardAndEnds) {
    const way_case& c = GetParam();
    const moment& m = *c.at;
    const std::string dir = scratch_dir();
    const std::string trace_path = dir + "/trace.txt", vcd_path = dir + "/lines.vcd";
    session_options opt;
    opt.args = {"--sim", "--trace", trace_path, "--vcd", vcd_path, "278"};
    std::string wrap;
    // SIGHUP ignored from the start, as nohup leaves it.
    if (c.sig == LOST_TERMINAL) wrap += "trap '' HUP; ";
    // A pipe whose reader has already gone.
    if (c.broken_pipes) wrap += "exec 3> >(:); wait $!; exec 1>&3 2>&3 3>&-; ";
    if (!wrap.empty()) {
        opt.args.insert(opt.args.begin(), {"-c", wrap + "exec \"$0\" \"$@\"", opt.program});
        opt.program = "/bin/bash";
    }
    pty_session s(opt);
    ASSERT_TRUE(s.wait_idle()) << s.dump();
    for (const std::string& k : m.keys) {
        s.type(k);
        const bool holding = m.on_sound >= 0 && &k == &m.keys.back();
        const bool ready = holding ? s.wait_until([&] { return s.text(7, 4 + m.on_sound, 4) == "   1"; }) : s.wait_idle();
        ASSERT_TRUE(ready) << "after " << k << "\n" << s.dump();
    }

    if (c.sig == LOST_TERMINAL) {
        hang_up_terminal();
    } else if (c.sig == ESC_KEY) {
        s.press(key::escape);
    } else {
        ASSERT_EQ(::kill(s.pid(), c.sig), 0);
    }
    if (c.then_sig != 0) {
        ASSERT_EQ(::kill(s.pid(), c.then_sig), 0);
    }
    const int status = c.sig == LOST_TERMINAL ? 1 : c.sig == ESC_KEY ? 0 : 128 + c.sig;
    const int got = s.wait_exit();
    // Two signals pending at once are taken lowest number first, so either
    // may be the one the program saw first.
    if (c.then_sig != 0 && got == 128 + c.then_sig) {
        SUCCEED();
    } else {
        EXPECT_EQ(got, status) << s.dump();
    }
    EXPECT_EQ(s.out(), c.broken_pipes ? "" : "\n");
    if (c.sig != LOST_TERMINAL && m.keys.empty()) {
        // The command-line phase writes to stderr only: the terminal stays untouched.
        for (const std::string& row : s.screen()) EXPECT_EQ(row, std::string(80, ' ')) << s.dump();
    } else if (c.sig != LOST_TERMINAL) {
        EXPECT_EQ(s.cursor_col(), 1) << s.dump();
        EXPECT_EQ(s.cursor_row(), 25) << s.dump();
        for (int i = 0; m.board != nullptr && i < m.board->sounds; ++i) {
            EXPECT_EQ(s.text(7, 4 + i, 4), "   0") << "sound " << i << "\n" << s.dump();
        }
    }

    std::vector<port_write> trace;
    std::string error;
    ASSERT_TRUE(parse_trace(read_file(trace_path), trace, error)) << error;
    const auto lpt = at_address(trace, LPT);
    if (m.board == nullptr) {
        EXPECT_TRUE(lpt.empty());
        // Before the screen phase the timer is never touched; in the menu it
        // is switched and restored.
        const std::vector<std::uint8_t> timer = m.keys.empty() ? std::vector<std::uint8_t>{}
                                                               : std::vector<std::uint8_t>{0x34, 0x00, 0x00, 0x36, 0x00, 0x00};
        EXPECT_EQ(bytes(trace, 0, trace.size()), timer);
        return;
    }
    const std::size_t n = m.board->reset_writes;
    ASSERT_EQ(lpt.size(), 2 * n + m.action_writes);
    if (m.on_sound >= 0) {
        // The stop came soon after the input went on: the hold is cut short,
        // not waited out (34 units, about 0.89 s, for Hyperspace).
        const std::uint64_t on = lpt[n + 1].t_ns, off = lpt[n + 4].t_ns;
        EXPECT_LT(off - on, 34ull * 31400 * 1'000'000'000ull / 1'193'182) << "hold not cut short";
    }
    // The last writes repeat the reset the board got when it was picked.
    EXPECT_EQ(bytes(lpt, lpt.size() - n, lpt.size()), bytes(lpt, 0, n));
    // After it only the timer's restore.
    std::size_t last_lpt = trace.size();
    while (last_lpt > 0 && trace[last_lpt - 1].addr != LPT) --last_lpt;
    ASSERT_EQ(trace.size() - last_lpt, 3u);
    const port_write restore[] = {{0, PIT_CONTROL, 0x36}, {0, PIT_COUNTER, 0x00}, {0, PIT_COUNTER, 0x00}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(trace[last_lpt + i].addr, restore[i].addr) << i;
        EXPECT_EQ(trace[last_lpt + i].byte, restore[i].byte) << i;
    }
    // The VCD is complete too: every change of the data lines, the reset's last.
    std::vector<std::uint8_t> changes;
    for (const auto& w : lpt)
        if (changes.empty() || w.byte != changes.back()) changes.push_back(w.byte);
    EXPECT_EQ(vcd_bytes(read_file(vcd_path)), changes);
}

INSTANTIATE_TEST_SUITE_P(WayAndMoment, Stop, testing::ValuesIn(all_cases()), case_name);

} // namespace
} // namespace e2e
