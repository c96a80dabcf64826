// SPDX-License-Identifier: GPL-3.0-or-later
// The catalog's rules: the real tables hold them, and each rule rejects a
// small table that breaks it, naming the board and sound at fault.
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "catalog/catalog.h"

namespace kv {
namespace {

// Runs the rule checker over the real tables, then over a small good table spoiled one way at a
// time, and last checks the line masks the clash rule rests on. Throughout, a fault with a null
// rule means the table passed; otherwise it carries the board and sound indexes, with -1 where no
// single one is to blame.
TEST(Catalog, EveryRuleHolds) {
    const catalog_fault f = check_catalog();
    // The indexes may be -1, so each is range-checked before the failure message uses it; the
    // sound's check reads its board's count only once the board is known to be valid.
    const bool named_board = f.board >= 0 && f.board < static_cast<int>(boards.size());
    const bool named_sound = named_board && f.sound >= 0 && f.sound < boards[static_cast<std::size_t>(f.board)].count;
    EXPECT_EQ(f.rule, nullptr) << "board " << f.board << " \""
                               << (named_board ? boards[static_cast<std::size_t>(f.board)].name : "") << "\" sound "
                               << f.sound << " \""
                               << (named_sound ? boards[static_cast<std::size_t>(f.board)].sounds[f.sound].name : "")
                               << "\": " << (f.rule ? f.rule : "");
}

// Two boards that keep every rule: board 0 has a direct line and CH_SR8_D0,
// board 1 has the two shift registers that share data and clock.
constexpr std::array<sound_rec, 5> good_sounds{{
    {"Direct", ACT_TOGGLE, 0, CH_DIRECT, 0x1, 0x1, 1},
    {"Pulse", ACT_PULSE, 1, CH_SR8_D0, 0x1, 0x1, 7},
    {"Speed", ACT_SET, 0, CH_SR8_D0, 0xF, 0x0, 0},
    {"Eight", ACT_TOGGLE, 0, CH_SR8_D1, 0x1, 0x0, 0},
    {"Sixteen", ACT_SET, 0, CH_SR16, 0xFFF, 0x0, 0},
}};

// The board records point into this object's own sounds array, so a copied fixture would still
// point at the original's sounds. Build each one in place.
struct fixture {
    std::array<sound_rec, 5> sounds = good_sounds;
    std::array<board_rec, 2> board_list{};
    fixture() {
        // Board 0 takes records 0 to 2 and board 1 records 3 and 4, so the boards follow one
        // another and cover the whole table.
        board_list[0] = {"First", 3, &sounds[0]};
        board_list[1] = {"Second", 2, &sounds[3]};
    }
    catalog_fault check() const { return check_catalog(board_list, sounds); }
};

TEST(Catalog, GoodFixturePasses) {
    const catalog_fault f = fixture{}.check();
    EXPECT_EQ(f.rule, nullptr) << f.rule;
}

struct bad_case {
    const char* what;
    void (*spoil)(fixture&);
    // Expected fault position: sound counts within its board, so record 3 of the table is board 1,
    // sound 0. -1 means the fault names none.
    int board;
    int sound;
    std::string_view rule_word; // a word the reported rule must contain
};

// Each change has to make the expected rule the one reported. Mask 0xF at shift 5 reaches bit 8
// and fails to fit, while 0x7 at shift 5 covers bits 5 to 7, which fits but overlaps the pulse on
// bit 7.
const bad_case bad_cases[] = {
    {"chan beyond CH_LATCH", [](fixture& f) { f.sounds[1].chan = static_cast<channel>(6); }, 0, 1, "chan"},
    {"kind beyond ACT_BURST", [](fixture& f) { f.sounds[2].kind = static_cast<action>(4); }, 0, 2, "kind"},
    {"mask with a gap", [](fixture& f) { f.sounds[2].mask = 0x5; }, 0, 2, "right-aligned"},
    {"empty mask", [](fixture& f) { f.sounds[3].mask = 0; f.sounds[3].invert = 0; }, 1, 0, "right-aligned"},
    {"8-bit field past bit 7", [](fixture& f) { f.sounds[2].shift = 5; }, 0, 2, "fit"},
    {"shift past the register", [](fixture& f) { f.sounds[3].shift = 8; }, 1, 0, "fit"},
    {"16-bit field past bit 15", [](fixture& f) { f.sounds[4].shift = 5; }, 1, 1, "fit"},
    {"CH_SR6 field on a bit never sent",
     [](fixture& f) {
         f.sounds[3].chan = CH_SR6;
         // Bit 6 would fit an 8-bit register, but this channel sends only bits 0 to 5.
         f.sounds[3].shift = 6;
     },
     1, 0, "6 bits"},
    {"invert outside mask", [](fixture& f) { f.sounds[1].invert = 0x2; }, 0, 1, "invert"},
    {"hold on ACT_SET", [](fixture& f) { f.sounds[2].hold = 1; }, 0, 2, "hold"},
    {"hold on ACT_TOGGLE", [](fixture& f) { f.sounds[0].hold = 2; }, 0, 0, "hold"},
    {"empty name", [](fixture& f) { f.sounds[4].name = ""; }, 1, 1, "name"},
    {"overlapping fields on one channel", [](fixture& f) { f.sounds[2].shift = 5; f.sounds[2].mask = 0x7; }, 0, 2,
     "disjoint"},
    {"direct line on the shift clock", [](fixture& f) { f.sounds[0].shift = 4; }, 0, 0, "CH_DIRECT"},
    {"direct line on the strobe", [](fixture& f) { f.sounds[0].shift = 0; }, 0, 0, "CH_DIRECT"},
    {"two shift registers on one strobe", [](fixture& f) { f.sounds[3].chan = CH_SR8_D0; }, 1, 1, "register channels"},
    {"latch address on a strobe line",
     [](fixture& f) {
         f.sounds[4].chan = CH_LATCH;
         f.sounds[4].mask = 0x1;
     },
     1, 1, "register channels"},
    {"CH_SR6 data on CH_SR8_D0's strobe",
     [](fixture& f) {
         f.sounds[2].chan = CH_SR6;
         f.sounds[2].mask = 0x7;
     },
     0, 2, "register channels"},
    {"board without sounds", [](fixture& f) { f.board_list[1].count = 0; }, 1, -1, "count"},
    {"board with 11 sounds", [](fixture& f) { f.board_list[1].count = 11; }, 1, -1, "count"},
    {"board skips a record", [](fixture& f) { f.board_list[1].sounds = &f.sounds[4]; f.board_list[1].count = 1; }, 1,
     -1, "follow"},
    {"board runs past the table", [](fixture& f) { f.board_list[1].count = 3; }, 1, -1, "follow"},
    {"record of no board", [](fixture& f) { f.board_list[1].count = 1; }, -1, -1, "belong"},
};

TEST(Catalog, EachRuleRejectsATableThatBreaksIt) {
    for (const bad_case& c : bad_cases) {
        // A fresh fixture for each case, so one case's damage never reaches the next.
        fixture f;
        c.spoil(f);
        const catalog_fault got = f.check();
        // Must stop here on null, since the next line builds a string_view from the rule.
        ASSERT_NE(got.rule, nullptr) << c.what;
        EXPECT_NE(std::string_view(got.rule).find(c.rule_word), std::string_view::npos) << c.what << ": " << got.rule;
        EXPECT_EQ(got.board, c.board) << c.what;
        EXPECT_EQ(got.sound, c.sound) << c.what;
    }
}

// The wiring the channel writers rely on, line by line.
TEST(Catalog, ChannelLines) {
    struct want {
        channel c;
        std::uint8_t lines;
    };
    const want wants[] = {{CH_SR8_D0, 0x91}, {CH_SR6, 0x07}, {CH_SR8_D1, 0x92}, {CH_SR16, 0x91}, {CH_LATCH, 0x1F}};
    for (const want& w : wants) EXPECT_EQ(chan_lines(w.c), w.lines) << channels[w.c].name;
    // 0x92 and 0x91 share 0x90, the data and clock lines, which is allowed because their strobes
    // differ (bit 1 and bit 0). Board 1 of the fixture depends on this.
    EXPECT_FALSE(lines_clash(CH_SR8_D1, CH_SR16));
    // Both use 0x91, strobe included, so a send to one would latch the other too.
    EXPECT_TRUE(lines_clash(CH_SR8_D0, CH_SR16));
}

} // namespace
} // namespace kv
