// SPDX-License-Identifier: GPL-3.0-or-later
// The wiring sheet: every sound's lines and bits, within 80 columns.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/wiring.h"

namespace kv::test {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Compares whole lines, so a column that has moved by one blank fails, where a substring search
// could still find the text.
bool has_line(const std::string& text, const std::string& line) {
    for (const std::string& l : lines_of(text))
        if (l == line) return true;
    return false;
}

TEST(Wiring, RowsNameLinesBitsHoldAndPolarity) {
    struct row {
        int board;
        const char* line;
    };
    // The hold column is in milliseconds and is "-" for toggle and set, which have no hold. One
    // delay unit is about 26.3 ms, so 157.9 is 6 units, 131.6 is 5 and 894.8 is 34. Direct lines
    // have neither clock nor strobe; the latch has no clock and lists its write enable D4 as the
    // strobe.
    const std::vector<row> rows{
        {0, "  0 Tank Enable       toggle       - CH_DIRECT D1    -   -     - 1     yes"},
        {0, "  7 Tank Speed        set          - CH_SR8_D0 D7    D4  D0    - 0-3   no"},
        {1, "  3 Background Speed  set          - CH_SR6    D0    D1  D2    - 3-5   no"},
        {2, "  5 Nuke              toggle       - CH_SR8_D1 D7    D4  D1    - 2     no"},
        {2, "  8 Music Volume      set          - CH_SR16   D7    D4  D0    - 12-14 yes"},
        {2, "  9 Music Pitch       set          - CH_SR16   D7    D4  D0    - 0-11  no"},
        {5, "  5 K Exit            toggle       - CH_DIRECT D7    -   -     - 7     no"},
        {6, "  5 Hatch             pulse    157.9 CH_DIRECT D7    -   -     - 7     yes"},
        {7, "  2 Laser             burst    131.6 CH_LATCH  D3    -   D4    2 2     yes"},
        {7, "    burst: on 26.3, off 26.3, on 26.3, off 26.3, on 131.6 ms, then off"},
        {7, "  5 Hyperspace        pulse    894.8 CH_LATCH  D3    -   D4    5 5     yes"},
    };
    for (const row& r : rows) EXPECT_TRUE(has_line(wiring_sheet(r.board), r.line)) << r.line;
}

TEST(Wiring, EachBoardHeadsItsChannelsLines) {
    // Neighbouring direct lines are joined into a range and gaps split it, so board 5 reads
    // D0-D4,D7.
    const std::vector<std::pair<int, const char*>> heads{
        {0, "  CH_DIRECT direct lines D1-D3"},
        {1, "  CH_SR6    6-bit shift register: data D0, clock D1, strobe D2"},
        {2, "  CH_SR8_D1 8-bit shift register: data D7, clock D4, strobe D1"},
        {2, "  CH_SR16   16-bit shift register: data D7, clock D4, strobe D0"},
        {5, "  CH_DIRECT direct lines D0-D4,D7"},
        {7, "  CH_LATCH  addressable latch: address D0-D2, data D3, write enable D4 (low)"},
    };
    for (const auto& [b, line] : heads) EXPECT_TRUE(has_line(wiring_sheet(b), line)) << line;
}

TEST(Wiring, TheWholeSheetFitsEightyColumnsAndListsEverySound) {
    // -1 asks for all boards in one sheet; an index from 0 up asks for that board alone.
    const std::string all = wiring_sheet(-1);
    for (const std::string& l : lines_of(all)) EXPECT_LE(l.size(), 80u) << l;
    for (std::size_t b = 0; b < boards.size(); ++b) {
        const std::string one = wiring_sheet(static_cast<int>(b));
        // Only the part before the closing "Hold" paragraph is looked up, because in the whole
        // sheet another board's section can stand between a board's section and that paragraph.
        EXPECT_NE(all.find(one.substr(0, one.find("\n\nHold"))), std::string::npos) << "board " << b;
        // The search starts at index 1 to pass over a "Board" at the very beginning; a second one
        // would mean that another board's section had slipped in.
        EXPECT_EQ(one.find("Board", 1), std::string::npos) << "board " << b << " alone";
        for (std::uint16_t i = 0; i < boards[b].count; ++i)
            EXPECT_NE(one.find(boards[b].sounds[i].name), std::string::npos) << boards[b].sounds[i].name;
    }
}

TEST(Wiring, HoldIsDelayUnitsOfTheTimer) {
    // Both values come from the same unit: 894.750 / 34 is 26.3162, within the 0.001 ms allowed
    // for one unit. Zero units must give exactly 0, so that check has no tolerance.
    EXPECT_NEAR(hold_ms(1), 26.3163, 1e-3);
    EXPECT_NEAR(hold_ms(34), 894.750, 1e-3);
    EXPECT_EQ(hold_ms(0), 0.0);
}

} // namespace
} // namespace kv::test
