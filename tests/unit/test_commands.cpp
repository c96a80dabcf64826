// SPDX-License-Identifier: GPL-3.0-or-later
// The command loop, value entry and sound actions, driven by scripted keys
// on virtual time; the screen and registers are read where the script ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "exerciser/board_screen.h"
#include "support/bench_rig.h"
#include "support/param_name.h"
#include "time/units.h"

namespace kv::test {
namespace {

struct key_case {
    const char* what;
    std::string keys;   // board key first, then the commands
    int sound;          // whose value is checked
    std::uint16_t want; // value on screen and in the register
    const char* entry;  // text expected at column 3 of the entry line ("" for none)
};

class CommandKeys : public ::testing::TestWithParam<key_case> {};

TEST_P(CommandKeys, ScreenAndRegisterAgree) {
    const key_case& c = GetParam();
    rig r;
    ASSERT_EQ(r.run(c.keys), 0);
    ASSERT_TRUE(r.console.drained);
    const board_rec& b = boards[static_cast<std::size_t>(c.keys[0] - '0')];
    const sound_rec& s = b.sounds[c.sound];
    const screen_pos p = sound_pos(static_cast<std::uint16_t>(c.sound));
    char field[8];
    std::snprintf(field, sizeof field, "%4u", static_cast<unsigned>(c.want));
    EXPECT_EQ(r.final_text(p.col + 4, p.row, 4), field);
    EXPECT_EQ(r.final_values[static_cast<std::size_t>(c.sound)], c.want) << s.name;
    if (*c.entry != 0) {
        EXPECT_EQ(r.final_text(3, prompt_row(b) + 1, static_cast<int>(std::strlen(c.entry))), c.entry);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandKeys,
    ::testing::Values(
        key_case{"toggle sound key", "00", 0, 1, ""},
        key_case{"toggle twice", "000", 0, 0, ""},
        key_case{"T then 2 toggles Chopper Enable", "0T2", 2, 1, ""},
        key_case{"T then 7 flips bit 0 of Tank Speed", "0T7", 7, 1, ""},
        key_case{"lower-case t works", "0t2", 2, 1, ""},
        key_case{"Tank Speed 1,5 gives 15", "0715\r", 7, 15, ""},
        key_case{"Tank Speed 1,6 refuses the 6", "0716\r", 7, 1, ""},
        key_case{"Tank Speed: entry shows the refused state", "0716", 7, 0, "Enter new value: 1 "},
        key_case{"single-key entry skips 8, 9, letters", "138x5", 3, 5, ""},
        key_case{"single-key entry echoes nothing refused", "138x", 3, 0, "Enter new value:  "},
        key_case{"single-key entry: Enter cancels", "13\r", 3, 0, ""},
        key_case{"Music Pitch 4095, further digit refused", "2940951\r", 9, 4095, ""},
        key_case{"Music Pitch backspaced empty cancels", "294095\b\b\b\b\r", 9, 0, ""},
        key_case{"a lone 0 is shown", "290", 9, 0, "Enter new value: 0 "},
        key_case{"a lone 0 is accepted", "295\r90\r", 9, 0, ""},
        key_case{"backspace then digits", "29123\b7\r", 9, 127, ""},
        key_case{"pulse ends at 0", "03", 3, 0, ""},
        key_case{"pulse with hold 0 ends at 0", "10", 0, 0, ""},
        key_case{"toggled pulse input stays on", "0T3", 3, 1, ""},
        key_case{"S holds a pulse input on", "0S31", 3, 1, ""},
        key_case{"S sets a multi-bit value", "2S8\x35", 8, 5, ""},
        key_case{"S then Enter cancels", "0S3\r", 3, 0, ""},
        key_case{"I resets every value", "0T2715\rI", 7, 0, ""},
        key_case{"unknown keys are ignored", "3789Zq!", 0, 0, ""},
        key_case{"I after an ignored sound key still initialises", "1T67I", 6, 0, ""},
        key_case{"type-ahead keeps the last key", "0[12]", 2, 1, ""},
        key_case{"type-ahead dropped the earlier key", "0[12]", 1, 0, ""},
        key_case{"type-ahead of ignored keys ends the drain on them", "0[2x]2", 2, 1, ""}),
    by_what());

TEST(CommandLoop, PromptAndEntryLinePlaces) {
    rig r;
    ASSERT_EQ(r.run("37"), 0); // board 3, key 7 ignored
    EXPECT_EQ(prompt_row(boards[3]), 10);
    EXPECT_EQ(r.final_text(3, 10, 67), "Choose sound, or 'T' to Toggle, 'S' to Set, or 'I' to Initialize:  ");
    EXPECT_EQ(r.final_screen.col(), 69);
    EXPECT_EQ(r.final_screen.row(), 10);
    EXPECT_EQ(prompt_row(boards[2]), 15);
}

TEST(CommandLoop, SubPromptsShowTheirLabels) {
    for (const char* keys : {"0T", "0S"}) {
        rig r;
        ASSERT_EQ(r.run(keys), 0);
        const std::string want = keys[1] == 'T' ? "Toggle sound: " : "Set sound: ";
        EXPECT_EQ(r.final_text(3, 13, static_cast<int>(want.size()) + 1), want + " ");
        EXPECT_EQ(r.final_screen.col(), 3 + static_cast<int>(want.size()));
    }
}

// Time from the write that latched the input on to the write that latched it off.
TEST(Actions, PulseHoldsAtLeastItsUnitsFromTheStrobe) {
    rig r;
    ASSERT_EQ(r.run("03"), 0); // Tank Fire: CH_SR8_D0 bit 7, active-low, hold 1
    const auto& w = r.port.writes;
    // Reset: 1 direct + 26; pulse on: 26; pulse off: 26; reset on ESC: 1 + 26.
    ASSERT_EQ(w.size(), 27u + 26u + 26u + 27u);
    const port_write& on = w[27 + 24];  // strobe D0 high
    const port_write& off = w[53 + 24];
    EXPECT_EQ(on.byte & 0x01, 1);
    EXPECT_EQ(off.byte & 0x01, 1);
    const std::uint64_t unit_ns = DELAY_UNIT_NS;
    EXPECT_GE(off.t_ns - on.t_ns, unit_ns);
    // Bit 7 goes out last: 0 while on (active-low), 1 once off.
    EXPECT_EQ(w[27 + 21].byte & 0x80, 0);
    EXPECT_EQ(w[53 + 21].byte & 0x80, 0x80);
}

TEST(Actions, LaserBurstOnTheLatch) {
    rig r;
    ASSERT_EQ(r.run("72"), 0);
    const auto& w = r.port.writes;
    // Reset 24, then six changes of latch address 2 (1 0 1 0 1, then 0), reset 24.
    ASSERT_EQ(w.size(), 24u + 6 * 3 + 24u);
    const std::uint64_t unit_ns = DELAY_UNIT_NS;
    const int want_logical[6] = {1, 0, 1, 0, 1, 0};
    for (int n = 0; n < 6; ++n) {
        const std::size_t base = 24 + static_cast<std::size_t>(n) * 3;
        for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(w[base + k].byte & 0x07, 2) << "change " << n;
        EXPECT_EQ(w[base + 1].byte & 0x10, 0);
        // Active-low: logical 1 puts 0 on D3.
        EXPECT_EQ((w[base + 1].byte >> 3) & 1, want_logical[n] ^ 1) << "change " << n;
    }
    for (int n = 1; n < 5; ++n)
        EXPECT_GE(w[24 + n * 3 + 1].t_ns - w[24 + (n - 1) * 3 + 1].t_ns, unit_ns - 1000) << n;
    EXPECT_GE(w[24 + 5 * 3 + 1].t_ns - w[24 + 1].t_ns, 9 * unit_ns);
}

TEST(Actions, SetZeroWritesTheInvertPattern) {
    rig r;
    ASSERT_EQ(r.run("28\x35\x38\x30"), 0); // Music Volume 5, then 0
    EXPECT_EQ((r.final_regs[CH_SR16].now >> 12) & 0x7, 0x7);
    EXPECT_EQ(r.final_text(7, 12, 4), "   0");
}

// The off send (and each burst edge) starts at its deadline: the mark of the
// send before it (its last write) plus the units, to within two clock readings.
TEST(Actions, EachSendStartsAtTheMarkPlusItsUnits) {
    struct timed_case {
        const char* keys;
        std::size_t reset, send; // writes of the opening reset, of one change
        std::vector<std::uint32_t> units; // of each later change after the one before
    };
    const timed_case cases[] = {
        {"03", 27, 26, {1}},                // Tank Fire: pulse, 1 unit
        {"75", 24, 3, {34}},                // Hyperspace: pulse, 34 units
        {"72", 24, 3, {1, 1, 1, 1, 5}},     // Laser: burst edges, then off after one more and the hold of 4
    };
    for (const timed_case& c : cases) {
        rig r;
        ASSERT_EQ(r.run(c.keys), 0);
        const auto& w = r.port.writes;
        ASSERT_GE(w.size(), c.reset + (c.units.size() + 1) * c.send) << c.keys;
        for (std::size_t n = 0; n < c.units.size(); ++n) {
            const std::uint64_t mark = w[c.reset + (n + 1) * c.send - 1].t_ns;
            const std::uint64_t first = w[c.reset + (n + 1) * c.send].t_ns;
            const std::uint64_t due = mark + c.units[n] * DELAY_UNIT_NS;
            EXPECT_GE(first, due) << c.keys << " change " << n + 1;
            EXPECT_LE(first, due + 2 * 50) << c.keys << " change " << n + 1;
        }
    }
}

// An adapter puts a send on the lines when its transfer returns: the hold
// counts from there, not from the last byte it queued.
TEST(Actions, HoldCountsFromTheEndOfAnAdaptersTransfer) {
    constexpr std::uint64_t TRANSFER_NS = 400'000;
    struct transfer_port final : output_port {
        transfer_port() : output_port(0x278) {}
        bool out(std::uint8_t) override {
            if (queued++ == 0) sends.push_back({clock->t, 0});
            return true;
        }
        flush_result flush() override {
            if (queued == 0) return flush_result::none;
            queued = 0;
            clock->advance(TRANSFER_NS);
            sends.back().second = clock->t;
            return flush_result::sent;
        }
        const char* describe() const override { return "transfer"; }
        hook_clock* clock = nullptr;
        std::size_t queued = 0;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> sends; // first byte queued, transfer's end
    } adapter;
    rig r(&adapter);
    adapter.clock = &r.clock;
    ASSERT_EQ(r.run("03"), 0); // Tank Fire: a pulse of 1 unit
    bool timed = false;
    for (std::size_t k = 0; k + 1 < adapter.sends.size(); ++k) {
        const std::uint64_t gap = adapter.sends[k + 1].first - adapter.sends[k].second;
        timed = timed || (gap >= DELAY_UNIT_NS && gap <= DELAY_UNIT_NS + 2 * 50);
    }
    EXPECT_TRUE(timed) << "no send starts one unit after the end of the one before";
}

} // namespace
} // namespace kv::test
