// SPDX-License-Identifier: GPL-3.0-or-later
// The command-line phase: options, the port address and its texts, the key wait.
#include <gtest/gtest.h>

#include "bench.h"

namespace e2e {
namespace {

// Starts kvbench on a pseudo-terminal with different arguments and checks the exit status, stdout,
// stderr and that the screen is still untouched while the command line is being handled.
// PortAddress goes on to the board screen key by key and then reads the port writes back from the
// trace; runs that should print something or fail early are simply waited for. A blank screen is
// 25 empty rows, each ending in a line feed, hence the comparison with exactly 25 of them.
bool screen_blank(const pty_session& s) { return screen_text(s) == std::string(25, '\n'); }

struct address_case {
    // Becomes the tail of the test's name, so it must be unique in the list and hold only letters,
    // digits or underscores.
    const char* name;
    std::vector<std::string> args;
    // The whole of stderr, compared at the key wait and again after quitting, so anything printed
    // there later fails the test too.
    std::string err;
    std::uint16_t port;
    const char* port_text; // as the trace writes it
};

class PortAddress : public testing::TestWithParam<address_case> {};

TEST_P(PortAddress, TextThenKeyWaitThenWritesThere) {
    const auto& c = GetParam();
    bench_run r(c.args);
    ASSERT_TRUE(r.wait_idle()) << r.dump();
    EXPECT_EQ(r.err(), c.err);
    // The key wait leaves the terminal alone.
    EXPECT_TRUE(screen_blank(r)) << r.dump();
    // ESC too only continues here.
    ASSERT_TRUE(r.step("\x1b")) << r.dump();
    EXPECT_EQ(r.text(3, 13, 22), "Choose a sound board: ") << r.dump();
    ASSERT_TRUE(r.step("3")) << r.dump();
    EXPECT_EQ(r.quit(), 0) << r.dump();
    EXPECT_EQ(r.err(), c.err);
    EXPECT_EQ(r.out(), "\n");
    // Board 3 is all direct lines: one write when picked, one when leaving.
    EXPECT_EQ(bytes_of(r.writes_to(c.port)), (std::vector<std::uint8_t>{0x1C, 0x1C}));
    // The numeric check above can't tell 000 from 0; this one looks at the trace's text, where
    // address 0 must show as three digits.
    EXPECT_NE(read_file(r.trace_path).find(std::string(" ") + c.port_text + " 1C\n"), std::string::npos);
    expect_timer_frame(r.trace());
}

// The address is read as hex up to the first character that doesn't fit: 378h gives 378, zz gives
// 0. A minus sign wraps in 16 bits: 0x10000 - 0x378 = 0xFC88. Only the first word counts, and
// without one the port is 0x278.
INSTANTIATE_TEST_SUITE_P(E2e, PortAddress,
    testing::Values(address_case{"Default", {}, USAGE_TEXT, 0x278, "278"},
                    address_case{"Plain", {"378"}, "\nUsing port address: 378\n", 0x378, "378"},
                    address_case{"Prefix", {"0x3bc"}, "\nUsing port address: 3BC\n", 0x3BC, "3BC"},
                    address_case{"StopsAtH", {"378h"}, "\nUsing port address: 378\n", 0x378, "378"},
                    address_case{"NoDigits", {"zz"}, "\nUsing port address: 000\n", 0x000, "000"},
                    address_case{"Negative", {"-378"}, "\nUsing port address: FC88\n", 0xFC88, "FC88"},
                    address_case{"FurtherWordsIgnored", {"3bc", "378"}, "\nUsing port address: 3BC\n", 0x3BC, "3BC"}),
    [](const testing::TestParamInfo<address_case>& i) { return std::string(i.param.name); });

TEST(Options, HelpAndVersionGoToStdoutAndLeaveTheTerminal) {
    pty_session help({"--help"});
    ASSERT_EQ(help.wait_exit(), 0) << help.dump();
    EXPECT_EQ(help.err(), "");
    EXPECT_EQ(help.out().rfind("Usage: kvbench [options] [port_adr]\n", 0), 0u) << help.out();
    for (const char* opt : {"--sim", "--trace FILE", "--vcd FILE", "--help", "--version"})
        EXPECT_NE(help.out().find(opt), std::string::npos) << opt;
    EXPECT_TRUE(screen_blank(help)) << help.dump();

    pty_session version({"--version"});
    ASSERT_EQ(version.wait_exit(), 0) << version.dump();
    EXPECT_EQ(version.err(), "");
    EXPECT_NE(version.out().find("0.1"), std::string::npos);
    // The first line feed is also the last character, so there is one line. Empty output would
    // pass here, as size() - 1 wraps to npos, but it fails the search for 0.1.
    EXPECT_EQ(version.out().find('\n'), version.out().size() - 1) << "one line";
    EXPECT_TRUE(screen_blank(version));
    EXPECT_FALSE(version.alt_screen_seen());
}

// The error stays on an 80x25 screen: the help would scroll it away.
TEST(Options, UsageErrorIsOneLineAndWhereTheHelpIs) {
    for (const char* bad : {"--bogus", "--sim=1", "--trace="}) {
        // The bad option stands between two arguments that other tests here accept, so it alone
        // accounts for status 2.
        pty_session r({"--sim", bad, "378"});
        EXPECT_EQ(r.wait_exit(), 2) << bad;
        EXPECT_EQ(r.out(), "");
        const auto eol = r.err().find('\n');
        // Has to stop the test: without a line feed eol is npos, and eol + 1 below would wrap to 0
        // and compare the whole text.
        ASSERT_NE(eol, std::string::npos) << r.err();
        // Five characters keep just the start of each option, --sim=1 as --sim and --trace= as
        // --tra, so the message may leave out the value.
        EXPECT_NE(r.err().substr(0, eol).find(std::string(bad).substr(0, 5)), std::string::npos) << r.err();
        EXPECT_EQ(r.err().substr(eol + 1), "Try 'kvbench --help' for more information.\n");
        EXPECT_TRUE(screen_blank(r));
    }
}

// Raw I/O reaches whatever sits at the address: a mistyped one ends the
// program before anything is opened, --force or not.
TEST(Options, RawIoAddressThatIsNotPlainHexIsRefusedNamingWhatWasTyped) {
    // xyz has no hex digit, 60 is hex yet refused as well, and 10378 needs more than 16 bits: cut
    // to 16 it would pass for 378.
    for (const char* typed : {"xyz", "60", "10378"}) {
        pty_session r({"--raw-io", "--force", typed});
        EXPECT_EQ(r.wait_exit(), 2) << typed;
        EXPECT_EQ(r.out(), "");
        const std::string want = std::string("kvbench: --raw-io: the port address \"") + typed + "\" is ";
        EXPECT_EQ(r.err().rfind(want, 0), 0u) << r.err();
        EXPECT_NE(r.err().find("\nTry 'kvbench --help' for more information.\n"), std::string::npos) << r.err();
        EXPECT_TRUE(screen_blank(r));
    }
}

TEST(Options, TraceFileThatCannotBeOpenedFailsBeforeTheKeyWait) {
    const std::string path = scratch_dir() + "/no/such/dir/trace";
    pty_session r({"--sim", "--trace", path, "378"});
    EXPECT_NE(r.wait_exit(), 0) << r.dump();
    EXPECT_EQ(r.out(), "");
    const std::string head = "\nUsing port address: 378\n";
    ASSERT_EQ(r.err().rfind(head, 0), 0u) << r.err();
    std::string rest = r.err().substr(head.size());
    // An empty line may separate the address from the message; it is dropped so that the one-line
    // check starts at the message itself.
    if (!rest.empty() && rest[0] == '\n') rest.erase(0, 1);
    EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "one line: " << rest;
    EXPECT_NE(rest.find(path), std::string::npos) << rest;
    EXPECT_TRUE(screen_blank(r));
}

TEST(Options, StartUpErrorIsTheLastLineNotAfterTheKeyPrompt) {
    // Without an address the usage comes first; the continue prompt would
    // follow only once everything is open.
    const std::string path = scratch_dir() + "/no/such/dir/trace";
    pty_session r({"--sim", "--trace", path});
    // A file that can't be opened gives status 1, a mistake in the options 2.
    EXPECT_EQ(r.wait_exit(), 1) << r.dump();
    const std::string usage = "\nUse: KVBENCH port_adr\n\nWhere:\n   port_adr = Address of parallel port (in hex).\n"
                              "\nUsing the default port address: 278\n";
    ASSERT_EQ(r.err().rfind(usage, 0), 0u) << r.err();
    const std::string rest = r.err().substr(usage.size());
    EXPECT_EQ(rest.rfind("kvbench: cannot write trace file " + path, 0), 0u) << rest;
    EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "one line: " << rest;
    EXPECT_EQ(r.err().find("Press any key"), std::string::npos) << r.err();
}

TEST(Options, RecordingCutShortByAFullDiskIsReported) {
    for (const char* opt : {"--trace", "--vcd"}) {
        // /dev/full opens normally but fails writes for lack of space, so start-up succeeds and
        // the keys still work; the loss shows in the exit status and on stderr.
        pty_session r({"--sim", opt, "/dev/full", "378"});
        ASSERT_TRUE(r.wait_idle()) << r.dump();
        r.type("x");
        ASSERT_TRUE(r.wait_idle()) << r.dump();
        r.type("3");
        ASSERT_TRUE(r.wait_idle()) << r.dump();
        r.press(key::escape);
        EXPECT_EQ(r.wait_exit(), 1) << opt;
        EXPECT_EQ(r.out(), "\n");
        const std::string& err = r.err();
        const std::string want = std::string(opt[2] == 't' ? "trace" : "VCD") + " file /dev/full is incomplete";
        EXPECT_NE(err.find(want), std::string::npos) << err;
        EXPECT_EQ(err.back(), '\n');
    }
}

} // namespace
} // namespace e2e
