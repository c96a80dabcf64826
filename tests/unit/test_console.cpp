// SPDX-License-Identifier: GPL-3.0-or-later
// The console model's writing rules, checked as cells and cursor.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "console/console.h"

namespace kv {
namespace {

// line() returns the full width, so an expected text is padded with blanks; this also proves
// nothing else was written on the row.
std::string row_of(std::string text) {
    text.resize(CON_COLS, ' ');
    return text;
}

// One writing rule on a freshly cleared screen. Columns and rows count from 1, and rows not listed
// in want_rows are not checked.
struct write_case {
    const char* rule;
    int col, row;            // where writing starts
    const char* text;        // written character by character
    int want_col, want_row;  // cursor afterwards
    std::vector<std::pair<int, std::string>> want_rows; // (row, leading text)
    int want_bells = 0;
};

// First case traced: a and b fill columns 5 and 6, the line feed moves to row 4 still at column 7,
// c and d fill 7 and 8, and the cursor ends at 9. In the scroll cases the text written on row 25
// is found on row 24 afterwards.
const write_case write_cases[] = {
    {"line feed keeps the column", 5, 3, "ab\ncd", 9, 4, {{3, "    ab"}, {4, "      cd"}}},
    {"backspace stops at column 1", 2, 1, "\b\b\bX", 2, 1, {{1, "X"}}},
    {"backspace then overwrite", 1, 1, "ab\bc", 3, 1, {{1, "ac"}}},
    {"carriage return goes to column 1", 10, 2, "ab\rc", 2, 2, {{2, "c        ab"}}},
    {"bell rings and writes nothing", 1, 1, "a\a\ab", 3, 1, {{1, "ab"}}, 2},
    {"wrap after column 80", 79, 1, "abc", 2, 2, {{1, std::string(78, ' ') + "ab"}, {2, "c"}}},
    {"wrap past row 25 scrolls", 80, 25, "xy", 2, 25, {{24, std::string(79, ' ') + "x"}, {25, "y"}}},
    {"line feed on row 25 scrolls", 3, 25, "a\nb", 5, 25, {{24, "  a"}, {25, "   b"}}},
};

TEST(ConsoleModel, WritingRules) {
    for (const auto& c : write_cases) {
        SCOPED_TRACE(c.rule);
        screen_model m;
        m.clear();
        m.go(c.col, c.row);
        const auto before = m.version();
        for (const char* p = c.text; *p != 0; ++p) m.put(*p);
        // The version must move with every case, as it is how a change of the screen can be
        // noticed.
        EXPECT_NE(m.version(), before);
        EXPECT_EQ(m.col(), c.want_col);
        EXPECT_EQ(m.row(), c.want_row);
        for (const auto& [row, text] : c.want_rows) EXPECT_EQ(m.line(row), row_of(text)) << "row " << row;
        EXPECT_EQ(m.take_bells(), c.want_bells);
        // Taking the bells resets the count, so a second call finds none.
        EXPECT_EQ(m.take_bells(), 0);
    }
}

TEST(ConsoleModel, GotoOutsideTheScreenIsIgnored) {
    // Each edge is passed by one: columns run from 1 to 80, rows from 1 to 25.
    const std::pair<int, int> outside[] = {{0, 5}, {81, 5}, {5, 0}, {5, 26}, {-1, -1}};
    for (const auto& [col, row] : outside) {
        screen_model m;
        m.clear();
        m.go(7, 9);
        // Neither coordinate may be clamped or applied alone; the cursor stays at 7,9.
        m.go(col, row);
        EXPECT_EQ(m.col(), 7) << col << "," << row;
        EXPECT_EQ(m.row(), 9) << col << "," << row;
    }
}

TEST(ConsoleModel, ClearToEndOfLineKeepsCursorAndOtherRows) {
    screen_model m;
    m.clear();
    for (int r = 1; r <= 3; ++r) {
        m.go(1, r);
        for (char ch : std::string("abcdef")) m.put(ch);
    }
    m.go(3, 2);
    m.clear_eol();
    // The cursor's own cell is cleared too: from column 3 on, only "ab" is left.
    EXPECT_EQ(m.line(2), row_of("ab"));
    EXPECT_EQ(m.line(1), row_of("abcdef"));
    EXPECT_EQ(m.line(3), row_of("abcdef"));
    EXPECT_EQ(m.col(), 3);
    EXPECT_EQ(m.row(), 2);
}

TEST(ConsoleModel, LiveFromTheFirstClear) {
    screen_model m;
    EXPECT_FALSE(m.live());
    m.put('x');
    EXPECT_FALSE(m.live());
    m.clear();
    EXPECT_TRUE(m.live());
    // The x put before the first clear is gone.
    EXPECT_EQ(m.line(1), row_of(""));
    EXPECT_EQ(m.col(), 1);
    EXPECT_EQ(m.row(), 1);
}

TEST(ConsoleOperations, PrintfRightAlignsInFourColumns) {
    const std::pair<unsigned, const char*> cases[] = {{0, "[   0]"}, {7, "[   7]"}, {1234, "[1234]"}, {65535, "[65535]"}};
    for (const auto& [value, want] : cases) {
        // These calls share one screen, so each value starts from a cleared one.
        con_clear();
        con_goto(1, 1);
        con_printf("[%4u]", value);
        EXPECT_EQ(con_screen().line(1), row_of(want));
        // The cursor rests one past the text: "[   0]" has 6 characters and leaves it at 7. 65535
        // needs five digits, so the field widens instead of cutting it.
        EXPECT_EQ(con_col(), static_cast<int>(std::string(want).size()) + 1);
    }
}

} // namespace
} // namespace kv
