// SPDX-License-Identifier: GPL-3.0-or-later
// A recorded session opens in GTKWave (headless, under xvfb-run) with the
// eight data lines and its whole time range, and decodes back to every action.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench.h"

namespace e2e {
namespace {

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// The last time stamp of a VCD ("#1234").
std::string last_time(const std::string& vcd) {
    const auto at = vcd.rfind("\n#");
    return at == std::string::npos ? "" : vcd.substr(at + 2, vcd.find('\n', at + 1) - at - 2);
}

TEST(Gtkwave, OpensABoardTwoSessionAndItDecodesBack) {
    if (!have("xvfb-run") || !have("gtkwave")) GTEST_SKIP() << "xvfb-run or gtkwave is not installed";
    const std::string dir = scratch_dir();
    const std::string vcd = dir + "/helionaut.vcd";
    {
        bench_run r({"--vcd", vcd});
        ASSERT_TRUE(r.open_board('2')) << r.dump();
        // Every sound of Helionaut: pulses, toggles, and the three values.
        ASSERT_TRUE(r.step("0123456785")) << r.dump();
        ASSERT_TRUE(r.step("94095\r")) << r.dump();
        ASSERT_EQ(r.quit(), 0);
    }
    const std::string script = dir + "/facs.tcl", out = dir + "/facs.txt";
    std::ofstream(script) << "set n [gtkwave::getNumFacs]\n"
                             "set f [open {" << out << "} w]\n"
                             "for {set i 0} {$i < $n} {incr i} { puts $f [gtkwave::getFacName $i] }\n"
                             "puts $f \"end [gtkwave::getMaxTime]\"\n"
                             "close $f\n"
                             "gtkwave::/File/Quit\n";
    const std::string cmd = "timeout 60 xvfb-run -a gtkwave -S " + script + " " + vcd + " >" + dir + "/gtkwave.log 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(dir + "/gtkwave.log");
    EXPECT_EQ(read_file(out), "lpt.d0\nlpt.d1\nlpt.d2\nlpt.d3\nlpt.d4\nlpt.d5\nlpt.d6\nlpt.d7\nend " +
                                  last_time(read_file(vcd)) + "\n");

    // Each sound went to a non-zero value at least once, as the decoder sees the lines.
    const std::string decoded = dir + "/decoded.txt";
    ASSERT_EQ(std::system((std::string(kvbench_path()) + " --decode " + vcd + " >" + decoded).c_str()), 0);
    const std::string text = read_file(decoded);
    const char* const names[] = {"Loud Explosion", "Soft Explosion", "Thrust", "Fire", "Capture",
                                 "Nuke", "Photon", "Music Enable", "Music Volume", "Music Pitch"};
    // Change lines read "<seconds> <key> <name...> <value>".
    bool went_on[10] = {};
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string time, key, word, name, value;
        if (!(words >> time >> key) || time.find('.') == std::string::npos) continue;
        while (words >> word) {
            if (!value.empty()) name += (name.empty() ? "" : " ") + value;
            value = word;
        }
        const int k = key.size() == 1 && key[0] >= '0' && key[0] <= '9' ? key[0] - '0' : -1;
        if (k >= 0 && name == names[k] && value != "0") went_on[k] = true;
    }
    for (int k = 0; k < 10; ++k) EXPECT_TRUE(went_on[k]) << names[k] << "\n" << text;
    EXPECT_NE(text.find(" 9  Music Pitch        4095"), std::string::npos) << text;
}

} // namespace
} // namespace e2e
