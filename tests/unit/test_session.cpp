// SPDX-License-Identifier: GPL-3.0-or-later
// The screen phases on the test rig: menu, board screen, ESC.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/bench_rig.h"

namespace kv::test {
namespace {

// Compares the whole screen with `want` (rows 1-25, trailing blanks ignored).
void expect_screen(const screen_model& s, const std::vector<std::string>& want) {
    // A list that is too short would make the `want[row - 1]` below read past its end, so a wrong
    // size leaves this helper at once. ASSERT returns from the helper only; the calling test goes
    // on.
    ASSERT_EQ(want.size(), static_cast<std::size_t>(CON_ROWS));
    for (int row = 1; row <= CON_ROWS; ++row) {
        std::string got = s.line(row);
        // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole string
        // is erased and the row matches "".
        got.erase(got.find_last_not_of(' ') + 1);
        const std::string& w = want[static_cast<std::size_t>(row - 1)];
        EXPECT_EQ(got, w) << "row " << row;
    }
}

// Rows 1-17 as given, then the frame every screen carries on rows 18-25.
std::vector<std::string> with_frame(std::vector<std::string> top) {
    // These eight strings are rows 18-25. They land there only when `top` has exactly 17 entries,
    // blank rows included; any other number fails the size check in expect_screen.
    top.insert(top.end(), {"                     Kestrelvision Sound Board Exercisor", "",
                           "                                 Version 0.1", "",
                           "                            Written by Orvelle", "", "",
                           "                          Press <ESC> to exit to DOS"});
    return top;
}

// None of the three keys picks a board, so the last screen must still be the menu, and the run
// still ends with status 0.
TEST(Session, MenuScreen) {
    rig r;
    EXPECT_EQ(r.run("89x"), 0);
    expect_screen(r.final_screen, with_frame({
        "",
        "                  S O U N D   B O A R D   S E L E C T I O N",
        "",
        "  0) Tread Storm",
        "  1) Pod Grab",
        "  2) Helionaut",
        "  3) Orbit Duel",
        "  4) Ring Keep",
        "  5) Void Harrier",
        "  6) Flare Pong",
        "  7) Rear Turret",
        "",
        "  Choose a sound board:",
        "", "", "", "",
    }));
    // The prompt on row 13 is 23 characters long, so column 25 means that one blank follows it
    // before the cursor. expect_screen trims trailing blanks and can't see that, hence the
    // separate cursor check.
    EXPECT_EQ(r.final_screen.col(), 25);
    EXPECT_EQ(r.final_screen.row(), 13);
}

TEST(Session, EscInMenuWritesNothingToThePort) {
    rig r;
    EXPECT_EQ(r.run(""), 0);
    EXPECT_TRUE(r.port.writes.empty());
    // The arguments are column, row and length: the heading is 41 characters long and starts in
    // column 19 of row 2. Finding it shows that the menu was really drawn, so the empty write list
    // isn't the result of a run that did nothing.
    EXPECT_EQ(r.text(19, 2, 41), "S O U N D   B O A R D   S E L E C T I O N");
    EXPECT_EQ(con_col(), 1);
    EXPECT_EQ(con_row(), 25);
    EXPECT_TRUE(r.console.ended);
}

TEST(Session, BoardScreenOfTreadStorm) {
    rig r;
    EXPECT_EQ(r.run("0"), 0);
    expect_screen(r.final_screen, with_frame({
        "",
        "                            T R E A D   S T O R M",
        "",
        "  0) [   0] Tank Enable",
        "  1) [   0] Beep Enable",
        "  2) [   0] Chopper Enable",
        "  3) [   0] Tank Fire",
        "  4) [   0] Hi Explosion",
        "  5) [   0] Jeep Fire",
        "  6) [   0] Lo Explosion",
        "  7) [   0] Tank Speed",
        "",
        "  Choose sound, or 'T' to Toggle, 'S' to Set, or 'I' to Initialize:",
        "", "", "", "",
    }));
}

// The starting column is (80 - length) / 2, rounded down: 15 characters give 32, 17 give 31 and 23
// give 28.
TEST(Session, TitlesAreCentredAndSoundsFillTheLeftColumn) {
    struct title_case {
        char key;
        int col;
        const char* title;
    };
    for (const title_case& c : {title_case{'1', 32, "P O D   G R A B"}, title_case{'2', 31, "H E L I O N A U T"},
                                title_case{'5', 28, "V O I D   H A R R I E R"}}) {
        rig r;
        EXPECT_EQ(r.run(std::string(1, c.key)), 0);
        const std::string row2 = r.final_screen.line(2);
        // The find result counts from 0 and screen columns from 1, hence the + 1. An empty row
        // gives npos + 1 = 0, which matches no expected column.
        EXPECT_EQ(row2.find_first_not_of(' ') + 1, static_cast<std::size_t>(c.col)) << c.title;
        EXPECT_EQ(row2.substr(static_cast<std::size_t>(c.col - 1), std::strlen(c.title)), c.title);
        const board_rec& b = boards[static_cast<std::size_t>(c.key - '0')];
        // Sounds start on row 4. The loop goes one row past the last sound to check that it is
        // empty: 8 sounds fill rows 4-11, and row 12 must be blank. Row 13 is the limit, so a
        // board with ten or more sounds has no such blank row checked.
        for (int row = 4; row <= 4 + b.count && row <= 13; ++row) {
            const std::string line = r.final_screen.line(row);
            EXPECT_EQ(line.substr(40), std::string(40, ' ')) << "right column, row " << row;
            // Index 2 is the third column, where a sound's key stands.
            EXPECT_EQ(line[2] != ' ', row - 4 < b.count) << "row " << row;
        }
    }
}

TEST(Session, EscOnTheBoardScreenResetsFirst) {
    rig r;
    EXPECT_EQ(r.run("3"), 0);
    // Board 3 is all direct lines: one write when picked, the same one on the way out.
    ASSERT_EQ(r.port.writes.size(), 2u);
    // Comparing the two recorded writes with each other keeps the test free of the board's actual
    // reset value.
    EXPECT_EQ(r.port.writes[0], r.port.writes[1]);
    EXPECT_EQ(con_row(), 25);
    EXPECT_EQ(con_col(), 1);
}

TEST(Session, FunctionKeysAreIgnoredInTheMenu) {
    rig r;
    r.console.function_key(59); // F1
    r.console.function_key(72); // Up
    EXPECT_EQ(r.run("1"), 0);
    // Offset 31 is column 32, where the 15-character title starts, so key 1 was still taken as the
    // choice after both function keys.
    EXPECT_EQ(r.final_screen.line(2).substr(31, 15), "P O D   G R A B");
}

} // namespace
} // namespace kv::test
