// SPDX-License-Identifier: GPL-3.0-or-later
// Board reset: every input to logical 0 and every used channel sent in full.
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>

#include "support/bench_rig.h"
#include "unit/wire_sequences.h"

namespace kv::test {
namespace {

constexpr std::uint16_t PORT = 0x278;

class Reset : public port_test {
protected:
    Reset() : port_test(PORT) {}
};

struct reset_case {
    std::size_t board;
    bytes want;
};

// Registers after the reset, worked out from the catalog by hand: an
// active-low input at logical 0 holds a 1. The direct byte goes first.
const reset_case reset_cases[] = {
    // D1-D3 high; CH_SR8_D0 = 0xF0 shifted on D7 with D1-D3 carried, strobe D0.
    {0, {0x0E,                                                      //
         0x0E, 0x1E, 0x0E, 0x0E, 0x1E, 0x0E, 0x0E, 0x1E, 0x0E, 0x0E, 0x1E, 0x0E, // bits 0-3
         0x8E, 0x9E, 0x8E, 0x8E, 0x9E, 0x8E, 0x8E, 0x9E, 0x8E, 0x8E, 0x9E, 0x8E, // bits 4-7
         0x8F, 0x8E}},
    {1, concat({{0x98}, sr6_sequence(0x07, 0x98)})},
    // No direct lines: CH_SR8_D1 (first in the table), then CH_SR16 with Music Volume's 111.
    {2, concat({sr8_d1_sequence(0xFA, 0x00), sr16_sequence(0x7000, 0x80)})},
    {3, {0x1C}},
    {4, concat({{0x0E}, sr8_d0_sequence(0xD8, 0x0E)})},
    {5, {0x18}},
    {6, {0x9F}},
    // All eight latch addresses, 0 first, even 6 and 7 that no sound uses.
    {7, latch_sequence(0xFF, 0x3F, 0x00)},
};

TEST_F(Reset, SendsEveryUsedChannelInFullAndRepeatsOnASecondRun) {
    for (const reset_case& c : reset_cases) {
        const board_rec& b = boards[c.board];
        output_clear(run.bank);
        port.writes.clear();
        reset_board(run.bank, b);
        EXPECT_EQ(port.bytes(), c.want) << b.name;
        for (const port_write& w : port.writes) EXPECT_EQ(w.address, PORT) << b.name;
        // Again, with nothing changed: the same writes, except that the direct
        // byte now carries the register lines as the last writer left them
        // (boards 0 and 4: D7 still holds the last bit shifted).
        bytes again = c.want;
        if (std::any_of(b.sounds, b.sounds + b.count, [](const sound_rec& s) { return s.chan == CH_DIRECT; }))
            again.front() = c.want.back();
        port.writes.clear();
        reset_board(run.bank, b);
        EXPECT_EQ(port.bytes(), again) << b.name << ", second reset";
    }
}

// Whatever the registers held, afterwards every field reads 0, the port holds
// the image, the board's channels are sent and the other register channels
// stay marked for a full send.
TEST_F(Reset, LeavesEveryFieldAtZeroAndOtherChannelsMarked) {
    for (const board_rec& b : boards) {
        output_clear(run.bank);
        for (const board_rec& other : boards)
            for (std::uint16_t i = 0; i < other.count; ++i) {
                set_field(run.bank, other.sounds[i], other.sounds[i].mask);
                flush_channel(run.bank, other.sounds[i]);
            }
        reset_board(run.bank, b);

        std::bitset<CHANNEL_COUNT> used;
        for (std::uint16_t i = 0; i < b.count; ++i) {
            used.set(b.sounds[i].chan);
            EXPECT_EQ(get_field(run.bank, b.sounds[i]), 0) << b.name << " / " << b.sounds[i].name;
        }
        const output_state& regs = output_registers(run.bank);
        EXPECT_EQ(regs[CH_DIRECT].sent, regs[CH_DIRECT].now) << b.name;
        const std::uint16_t width_mask[CHANNEL_COUNT] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFFFF, 0xFF};
        for (std::size_t c = 1; c < CHANNEL_COUNT; ++c) {
            const auto [cur, snt] = regs[c];
            if (used[c]) {
                EXPECT_EQ(snt, cur) << b.name << ": " << channels[c].name << " sent";
            } else {
                EXPECT_EQ(snt, static_cast<std::uint16_t>(~cur & width_mask[c]))
                    << b.name << ": " << channels[c].name << " left marked";
            }
        }
    }
}

} // namespace
} // namespace kv::test
