// SPDX-License-Identifier: GPL-3.0-or-later
// ESC from every state of the board screen: the board reset, the screen left
// as it is, one line feed on stdout, the timer restored last, status 0.
#include <gtest/gtest.h>

#include "bench.h"

namespace e2e {
namespace {

struct board_inputs {
    char key;
    int reset_writes;
    std::vector<sound_input> inputs;
};

const board_inputs TREAD_STORM{'0', 27,
    {{wiring::direct, 1, 1, 1}, {wiring::direct, 2, 1, 1}, {wiring::direct, 3, 1, 1},
     {wiring::sr8_d0, 7, 1, 1}, {wiring::sr8_d0, 6, 1, 1}, {wiring::sr8_d0, 5, 1, 1},
     {wiring::sr8_d0, 4, 1, 1}, {wiring::sr8_d0, 0, 0xF, 0}}};
const board_inputs POD_GRAB{'1', 21,
    {{wiring::direct, 7, 1, 1}, {wiring::direct, 4, 1, 1}, {wiring::direct, 3, 1, 1},
     {wiring::sr6, 3, 7, 0}, {wiring::sr6, 2, 1, 1}, {wiring::sr6, 1, 1, 1}, {wiring::sr6, 0, 1, 1}}};
const board_inputs HELIONAUT{'2', 76,
    {{wiring::sr8_d1, 7, 1, 1}, {wiring::sr8_d1, 6, 1, 1}, {wiring::sr8_d1, 5, 1, 1},
     {wiring::sr8_d1, 4, 1, 1}, {wiring::sr8_d1, 3, 1, 1}, {wiring::sr8_d1, 2, 1, 0},
     {wiring::sr8_d1, 1, 1, 1}, {wiring::sr16, 15, 1, 0}, {wiring::sr16, 12, 7, 7},
     {wiring::sr16, 0, 0xFFF, 0}}};

struct escape_case {
    const char* name;
    const board_inputs* board;
    const char* keys; // up to the state ESC is pressed in
    int count;        // sounds on the board
};

class Escape : public testing::TestWithParam<escape_case> {};

TEST_P(Escape, ResetsAndEnds) {
    const auto& c = GetParam();
    const board_inputs& b = *c.board;
    bench_run r;
    ASSERT_TRUE(r.open_board(b.key)) << r.dump();
    const std::string title = r.row(2);
    ASSERT_TRUE(r.step(c.keys)) << r.dump();
    EXPECT_EQ(r.quit(), 0) << r.dump();
    EXPECT_EQ(r.out(), "\n");
    EXPECT_EQ(r.err(), USAGE_TEXT);
    EXPECT_FALSE(r.alt_screen_seen());
    EXPECT_EQ(r.cursor_col(), 1) << r.dump();
    EXPECT_EQ(r.cursor_row(), 25);
    EXPECT_EQ(r.row(2), title);
    for (int i = 0; i < c.count; ++i) EXPECT_EQ(r.text(7, 4 + i, 4), "   0") << "sound " << i << "\n" << r.dump();
    EXPECT_EQ(r.text(27, 25, 26), "Press <ESC> to exit to DOS");

    const auto w = r.writes_to(LPT);
    ASSERT_GE(w.size(), 2u * static_cast<std::size_t>(b.reset_writes));
    // The last writes are one whole reset: every input goes out as 0.
    const std::vector<port_write> last(w.end() - b.reset_writes, w.end());
    for (const auto& in : b.inputs) EXPECT_EQ(values_of(board_sees(last, in)), std::vector<unsigned>{0}) << in.shift;
    expect_timer_frame(r.trace());
}

INSTANTIATE_TEST_SUITE_P(E2e, Escape,
    testing::Values(escape_case{"Prompt", &TREAD_STORM, "T2T3", 8},
                    escape_case{"ToggleSubPrompt", &TREAD_STORM, "T2T", 8},
                    escape_case{"SetSubPrompt", &TREAD_STORM, "t2S", 8},
                    escape_case{"SetValueEntry", &TREAD_STORM, "T2S3", 8},
                    escape_case{"OneKeyValueEntry", &POD_GRAB, "35t43", 7},
                    escape_case{"ValueEditor", &HELIONAUT, "8791237", 10}),
    [](const testing::TestParamInfo<escape_case>& i) { return std::string(i.param.name); });

} // namespace
} // namespace e2e
