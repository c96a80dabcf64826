// SPDX-License-Identifier: GPL-3.0-or-later
// kvbench --decode and --list from the command line: output, errors, status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "pty_session.h"

namespace e2e {
namespace {

// Feeds small handwritten recordings to kvbench --decode and asks --list for the boards, then
// compares stdout, stderr and the exit status. Each recording goes through a file in the scratch
// directory, as the program takes a path. The stream is a temporary that closes at the end of its
// statement, so the text is written out before the path reaches the child process.
std::string write_file(const std::string& text) {
    const std::string path = scratch_dir() + "/rec";
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST(DecodeCli, BadInputIsOneLineOnStderrAndStatusTwo) {
    struct bad_case {
        std::string text;
        std::string suffix; // after "kvbench: FILE"
    };
    const bad_case cases[] = {
        {"hello\n", ":1: not a trace nor a VCD\n"},
        {"0.000000100 278 0E\n0.000000200 278 zz\n", ":2: bad data byte\n"},
        {"$var wire 1 ! d0 $end\n$enddefinitions $end\n#1\n1!\n#0\n", ":5: time goes backwards\n"},
        {"0.000000100 278 55\n", ": no board's reset opens the recording; give --board N\n"},
    };
    for (const auto& c : cases) {
        const std::string path = write_file(c.text);
        const command_result r = run_kvbench("--decode " + path);
        EXPECT_EQ(r.status, 2) << c.text;
        EXPECT_EQ(r.err, "kvbench: " + path + c.suffix);
        EXPECT_EQ(r.out, "");
    }
    // Kept out of the table because the path comes inside the message here, before the system's
    // reason, not at its head.
    const command_result missing = run_kvbench("--decode /nonexistent/rec");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "kvbench: cannot read /nonexistent/rec: No such file or directory\n");
}

TEST(DecodeCli, BoardResetDecodesToZerosAndGivenBoardOverridesIdentification) {
    // Board 3's reset: one write, D2-D4 high (active-low inputs off); then
    // Explosion (D0, active-high) on.
    const std::string path = write_file("0.000000010 043 34\n1.000000000 278 1C\n2.000000000 278 1D\n");
    const command_result r = run_kvbench("--decode " + path);
    ASSERT_EQ(r.status, 0) << r.err;
    // The reset 1C gives a row for each of the five sounds, even though all are 0. 1D differs from
    // it in D0 alone, so the second write adds a single row. The write to 043 is not to the
    // printer port and leaves no row.
    EXPECT_EQ(r.out,
              "Board 3: Orbit Duel (identified by the reset that opens the recording)\n"
              "            time (s)  key  sound              value\n"
              "         1.000000000    0  Explosion          0\n"
              "         1.000000000    1  Fire               0\n"
              "         1.000000000    2  Thrust 1           0\n"
              "         1.000000000    3  Thrust 2           0\n"
              "         1.000000000    4  Sound Enable       0\n"
              "         2.000000000    0  Explosion          1\n"
              "Final values:\n"
              "                        0  Explosion          1\n"
              "                        1  Fire               0\n"
              "                        2  Thrust 1           0\n"
              "                        3  Thrust 2           0\n"
              "                        4  Sound Enable       0\n");
    // The recording still opens with board 3's reset, but the given board wins, and the same bytes
    // are read by its wiring and sound names.
    const command_result as5 = run_kvbench("--decode " + path + " --board 5");
    ASSERT_EQ(as5.status, 0) << as5.err;
    EXPECT_NE(as5.out.find("Board 5: Void Harrier (given with --board)\n"), std::string::npos) << as5.out;
    EXPECT_NE(as5.out.find("  2  Laser 2            1\n"), std::string::npos) << as5.out;
}

TEST(DecodeCli, ListPrintsOneBoardOrAll) {
    const command_result one = run_kvbench("--list 6");
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.out.rfind("Board 6: Flare Pong\n", 0), 0u) << one.out;
    // Another board's heading must be missing, or a listing that ran on past the one asked for
    // would go unnoticed.
    EXPECT_EQ(one.out.find("Board 5"), std::string::npos);
    const command_result all = run_kvbench("--list");
    EXPECT_EQ(all.status, 0);
    for (int b = 0; b < 8; ++b) EXPECT_NE(all.out.find("Board " + std::to_string(b) + ": "), std::string::npos) << b;
}

} // namespace
} // namespace e2e
