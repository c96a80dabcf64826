// SPDX-License-Identifier: GPL-3.0-or-later
// The numeric keypad works like the digit row, in both keypad modes and
// under the terminal types a bench uses; sequences and Alt keys nobody uses
// do nothing.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "bench.h"

namespace e2e {
namespace {

struct keypad_case {
    const char* term;
    bool application; // keypad transmit mode: ESC O p to y, ESC O M
};

std::string kp(const keypad_case& c, char k) {
    if (!c.application) return std::string(1, k == '\n' ? '\r' : k);
    if (k == '\n') return "\x1bOM";
    return std::string("\x1bO") + static_cast<char>('p' + (k - '0'));
}

class Keypad : public testing::TestWithParam<keypad_case> {
protected:
    // kvbench under the case's TERM, recording into `trace`.
    session_options options(const std::string& trace) const {
        session_options o;
        o.args = {"--sim", "--trace", trace, "278"};
        o.env = {std::string("TERM=") + GetParam().term, "LC_ALL=C", "PATH=/usr/bin:/bin"};
        return o;
    }
    static bool send(pty_session& s, const std::string& bytes) {
        s.send_raw(bytes);
        return s.wait_idle();
    }
    static std::size_t lpt_writes(const std::string& trace) {
        std::vector<port_write> w;
        std::string error;
        EXPECT_TRUE(parse_trace(read_file(trace), w, error)) << error;
        std::size_t n = 0;
        for (const auto& x : w) n += x.addr == LPT;
        return n;
    }
};

TEST_P(Keypad, DigitsPickBoardsFireSoundsAndEnterValues) {
    const keypad_case& c = GetParam();
    const std::string trace = scratch_dir() + "/trace";
    pty_session s(options(trace));
    ASSERT_TRUE(s.wait_idle()) << s.dump();
    ASSERT_TRUE(send(s, kp(c, '5'))) << s.dump(); // any key continues
    ASSERT_EQ(s.text(3, 13, 22), "Choose a sound board: ") << s.dump();
    ASSERT_TRUE(send(s, kp(c, '7'))) << s.dump();
    ASSERT_EQ(s.text(29, 2, 21), "R E A R   T U R R E T") << s.dump();

    // Keypad 1 toggles Rumble, keypad 3 after S sets Shield to keypad 1.
    ASSERT_TRUE(send(s, kp(c, '1'))) << s.dump();
    EXPECT_EQ(s.text(7, 5, 4), "   1") << s.dump();
    ASSERT_TRUE(send(s, "S") && send(s, kp(c, '3'))) << s.dump();
    EXPECT_EQ(s.text(3, 12, 17), "Enter new value: ") << s.dump();
    ASSERT_TRUE(send(s, kp(c, '1'))) << s.dump();
    EXPECT_EQ(s.text(7, 7, 4), "   1") << s.dump();

    // Nothing a focus report, a paste marker or Alt+b sends acts.
    const std::size_t before = lpt_writes(trace);
    const auto screen = s.screen();
    ASSERT_TRUE(send(s, "\x1b[I") && send(s, "\x1b[O") && send(s, "\x1b[200~") && send(s, "\x1b" "b") &&
                send(s, "\x1b" "1"))
        << s.dump();
    EXPECT_FALSE(s.exited());
    EXPECT_EQ(s.screen(), screen) << s.dump();
    EXPECT_EQ(lpt_writes(trace), before);

    s.send_raw("\x1b");
    EXPECT_EQ(s.wait_exit(), 0) << s.dump();
}

TEST_P(Keypad, DigitsAndEnterInAWideValue) {
    const keypad_case& c = GetParam();
    const std::string trace = scratch_dir() + "/trace";
    pty_session s(options(trace));
    ASSERT_TRUE(s.wait_idle()) << s.dump();
    ASSERT_TRUE(send(s, " ") && send(s, kp(c, '2'))) << s.dump();
    // Music Pitch: digits, then keypad Enter.
    ASSERT_TRUE(send(s, kp(c, '9'))) << s.dump();
    EXPECT_EQ(s.text(3, 16, 17), "Enter new value: ") << s.dump();
    ASSERT_TRUE(send(s, kp(c, '4')) && send(s, kp(c, '0')) && send(s, kp(c, '\n'))) << s.dump();
    EXPECT_FALSE(s.exited());
    EXPECT_EQ(s.text(7, 13, 4), "  40") << s.dump();
    s.send_raw("\x1b");
    EXPECT_EQ(s.wait_exit(), 0) << s.dump();
}

void PrintTo(const keypad_case& c, std::ostream* os) { *os << c.term << (c.application ? " application" : " numeric"); }

std::vector<keypad_case> cases() {
    std::vector<keypad_case> v;
    for (const char* t : {"xterm-256color", "tmux-256color", "screen", "linux", "vt100", "vt220"})
        for (bool app : {true, false}) v.push_back({t, app});
    return v;
}

INSTANTIATE_TEST_SUITE_P(E2e, Keypad, testing::ValuesIn(cases()), [](const testing::TestParamInfo<keypad_case>& i) {
    std::string n = i.param.term;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n + (i.param.application ? "_Application" : "_Numeric");
});

} // namespace
} // namespace e2e
