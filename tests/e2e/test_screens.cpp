// SPDX-License-Identifier: GPL-3.0-or-later
// The board menu and the board screens as the terminal shows them.
#include <gtest/gtest.h>

#include "bench.h"

namespace e2e {
namespace {

// The raw string opens with a line break, and taking the address of element 1 skips it, so the
// next line of the literal is screen row 1. That row is blank, the title is on row 2, boards 0 to
// 7 fill rows 4 to 11 and the question is on row 13, out of 25 rows.
const char* const MENU = &R"(

                  S O U N D   B O A R D   S E L E C T I O N

  0) Tread Storm
  1) Pod Grab
  2) Helionaut
  3) Orbit Duel
  4) Ring Keep
  5) Void Harrier
  6) Flare Pong
  7) Rear Turret

  Choose a sound board:




                     Kestrelvision Sound Board Exercisor

                                 Version 0.1

                            Written by Orvelle


                          Press <ESC> to exit to DOS
)"[1];

// Laid out like MENU, so a sound's row is its key plus 4: Tank Speed, key 7, is on row 11.
const char* const TREAD_STORM = &R"(

                            T R E A D   S T O R M

  0) [   0] Tank Enable
  1) [   0] Beep Enable
  2) [   0] Chopper Enable
  3) [   0] Tank Fire
  4) [   0] Hi Explosion
  5) [   0] Jeep Fire
  6) [   0] Lo Explosion
  7) [   0] Tank Speed

  Choose sound, or 'T' to Toggle, 'S' to Set, or 'I' to Initialize:




                     Kestrelvision Sound Board Exercisor

                                 Version 0.1

                            Written by Orvelle


                          Press <ESC> to exit to DOS
)"[1];

TEST(Menu, IgnoresOtherKeysAndEscLeavesItOnScreen) {
    bench_run r;
    ASSERT_TRUE(r.step(" ")) << r.dump();
    EXPECT_EQ(screen_text(r), MENU) << r.dump();
    EXPECT_EQ(r.cursor_col(), 25);
    EXPECT_EQ(r.cursor_row(), 13);
    // 8 and 9 are the first digits past the last board, 7.
    ASSERT_TRUE(r.step("89aZx \r\t\x7f")) << r.dump();
    // Terminals send these keys as sequences that begin with an ESC byte; one taken for a bare ESC
    // would end the run here.
    for (key k : {key::f1, key::f10, key::up, key::page_down, key::del}) r.press(k);
    ASSERT_TRUE(r.wait_idle()) << r.dump();
    EXPECT_EQ(screen_text(r), MENU) << r.dump();
    EXPECT_EQ(r.cursor_col(), 25);
    EXPECT_EQ(r.cursor_row(), 13);

    EXPECT_EQ(r.quit(), 0) << r.dump();
    EXPECT_EQ(screen_text(r), MENU) << r.dump();
    EXPECT_EQ(r.cursor_col(), 1);
    EXPECT_EQ(r.cursor_row(), 25);
    // Leaving an alternate screen would bring back the earlier contents and take away the menu
    // that has to stay.
    EXPECT_FALSE(r.alt_screen_seen());
    EXPECT_EQ(r.out(), "\n");
    EXPECT_EQ(r.err(), USAGE_TEXT);
    EXPECT_TRUE(r.writes_to(LPT).empty()) << "nothing goes to the port before a board is picked";
    expect_timer_frame(r.trace());
}

TEST(BoardScreen, TreadStormAsDrawn) {
    bench_run r;
    ASSERT_TRUE(r.open_board('0')) << r.dump();
    EXPECT_EQ(screen_text(r), TREAD_STORM) << r.dump();
    // The prompt fills columns 3 to 68, 66 characters with its closing space, so the cursor waits
    // in 69.
    EXPECT_EQ(r.cursor_col(), 69);
    EXPECT_EQ(r.cursor_row(), 13);
    EXPECT_EQ(r.quit(), 0);
    // The last screen stays, all values 0, the cursor at the start of the last row.
    EXPECT_EQ(screen_text(r), TREAD_STORM) << r.dump();
    EXPECT_EQ(r.cursor_col(), 1);
    EXPECT_EQ(r.cursor_row(), 25);
    EXPECT_FALSE(r.alt_screen_seen());
}

// Columns and rows count from 1. A title of 21 characters starts at (80 - 21) / 2 = 29, rounded
// down; a last key of 7 gives last_row 11, and prompt_row is two further down, 13.
struct board_case {
    char key;
    int title_col;
    const char* title;
    int last_row;
    const char* last_sound; // its row from column 3
    int prompt_row;
};

class EveryBoard : public testing::TestWithParam<board_case> {};

TEST_P(EveryBoard, TitleRowsAndPrompt) {
    const auto& c = GetParam();
    bench_run r;
    ASSERT_TRUE(r.open_board(c.key)) << r.dump();
    const std::string title = c.title;
    // Reads one cell more on each side, 23 cells from column 28 for a 21-character title at 29, so
    // a shifted or longer title fails.
    EXPECT_EQ(r.text(c.title_col - 1, 2, static_cast<int>(title.size()) + 2), " " + title + " ") << r.dump();
    EXPECT_EQ(r.text(1, c.last_row, 80).substr(0, 2), "  ");
    EXPECT_EQ(r.text(3, c.last_row, static_cast<int>(std::string(c.last_sound).size())), c.last_sound) << r.dump();
    // A sound beyond the expected last one would be drawn on this row.
    EXPECT_EQ(r.text(1, c.last_row + 1, 80), std::string(80, ' ')) << r.dump();
    EXPECT_EQ(r.text(3, c.prompt_row, 66), "Choose sound, or 'T' to Toggle, 'S' to Set, or 'I' to Initialize: ") << r.dump();
    EXPECT_EQ(r.cursor_col(), 69);
    EXPECT_EQ(r.cursor_row(), c.prompt_row);
    // Nothing in the right half: no board has more than ten sounds.
    for (int row = 4; row <= c.last_row; ++row) EXPECT_EQ(r.text(41, row, 40), std::string(40, ' ')) << row;
    EXPECT_EQ(r.quit(), 0);
}

// The key completes each test's name, Board0 to Board7, as GoogleTest needs the names within a
// suite to be unique.
INSTANTIATE_TEST_SUITE_P(E2e, EveryBoard,
    testing::Values(board_case{'0', 29, "T R E A D   S T O R M", 11, "7) [   0] Tank Speed", 13},
                    board_case{'1', 32, "P O D   G R A B", 10, "6) [   0] Motor", 12},
                    board_case{'2', 31, "H E L I O N A U T", 13, "9) [   0] Music Pitch", 15},
                    board_case{'3', 30, "O R B I T   D U E L", 8, "4) [   0] Sound Enable", 10},
                    board_case{'4', 31, "R I N G   K E E P", 12, "8) [   0] Background Speed", 14},
                    board_case{'5', 28, "V O I D   H A R R I E R", 9, "5) [   0] K Exit", 11},
                    board_case{'6', 30, "F L A R E   P O N G", 9, "5) [   0] Hatch", 11},
                    board_case{'7', 29, "R E A R   T U R R E T", 9, "5) [   0] Hyperspace", 11}),
    [](const testing::TestParamInfo<board_case>& i) { return std::string("Board") + i.param.key; });

TEST(Prompt, IgnoresKeysThatPickNothing) {
    bench_run r;
    ASSERT_TRUE(r.open_board('3')) << r.dump();
    // A snapshot is enough, since only a change matters here; TitleRowsAndPrompt checks the
    // layout.
    const std::string before = screen_text(r);
    // Board 3 has five sounds; 'I', 'S' and 'T' are the only letters taken.
    ASSERT_TRUE(r.step("56789abcxyzABCXYZ \t\r\x7f")) << r.dump();
    for (key k : {key::f1, key::f5, key::up, key::left, key::home, key::insert}) r.press(k);
    ASSERT_TRUE(r.wait_idle()) << r.dump();
    EXPECT_EQ(screen_text(r), before) << r.dump();
    EXPECT_EQ(r.cursor_col(), 69);
    EXPECT_EQ(r.cursor_row(), 10);
    EXPECT_EQ(r.quit(), 0);
    // Compared after the run has ended, so these two bytes are all the port got: an ignored key
    // that wrote anything fails here even if the screen stayed the same.
    EXPECT_EQ(bytes_of(r.writes_to(LPT)), (std::vector<std::uint8_t>{0x1C, 0x1C}));
}

} // namespace
} // namespace e2e
