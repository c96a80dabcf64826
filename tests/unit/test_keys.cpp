// Terminal keys as the PC keyboard reports them.
#include <gtest/gtest.h>

#include "console/terminal.h"

#define NCURSES_NOMACROS
#include <curses.h>

namespace kv {
namespace {

TEST(TerminalKeys, MapToPcCodes) {
    const std::pair<int, pc_key> cases[] = {
        {'a', {'a', 0}},          {'Z', {'Z', 0}},        {'0', {'0', 0}},
        {27, {27, 0}},            {3, {3, 0}},            // Ctrl-C is an ordinary key
        {'\r', {13, 0}},          {KEY_ENTER, {13, 0}},
        {127, {8, 0}},            {KEY_BACKSPACE, {8, 0}}, {8, {8, 0}},
        {KEY_F(1), {0, 59}},      {KEY_F(5), {0, 63}},    {KEY_F(10), {0, 68}},
        {KEY_HOME, {0, 71}},      {KEY_UP, {0, 72}},      {KEY_PPAGE, {0, 73}},
        {KEY_LEFT, {0, 75}},      {KEY_RIGHT, {0, 77}},   {KEY_END, {0, 79}},
        {KEY_DOWN, {0, 80}},      {KEY_NPAGE, {0, 81}},   {KEY_IC, {0, 82}},
        {KEY_DC, {0, 83}},
    };
    for (const auto& [curses_key, want] : cases) {
        const auto got = pc_key_of(curses_key);
        ASSERT_TRUE(got.has_value()) << curses_key;
        EXPECT_EQ(*got, want) << curses_key;
    }
}

TEST(TerminalKeys, KeysWithoutAPcCodeAreIgnored) {
    for (int curses_key : {ERR, KEY_RESIZE, KEY_F(11), KEY_F(12), KEY_MOUSE, KEY_MAX + 1}) {
        EXPECT_FALSE(pc_key_of(curses_key).has_value()) << curses_key;
    }
}

} // namespace
} // namespace kv
