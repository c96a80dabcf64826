// SPDX-License-Identifier: GPL-3.0-or-later
// Sounds worked from the keyboard, checked on the screen and in the port trace.
#include <gtest/gtest.h>

#include "bench.h"

namespace e2e {
namespace {

using bytes = std::vector<std::uint8_t>;
using values = std::vector<unsigned>;

// Concatenates `times` copies of the group; a negative `times` would turn into a huge reserve
// through the cast.
bytes repeat(std::initializer_list<std::uint8_t> group, int times) {
    bytes b;
    // Sized first: GCC 12 at -O3 otherwise warns of an overflow it imagines
    // in the growing insert (-Wstringop-overflow, -Warray-bounds).
    b.reserve(group.size() * static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i) b.insert(b.end(), group);
    return b;
}

// Joins the parts in the order given, so an expected trace can be written as one reset after
// another.
bytes concat(std::initializer_list<bytes> parts) {
    bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Board 0's reset: the direct lines D1-D3 high (active-low, off), then the
// 8-bit register 0xF0 shifted out on D7/D4 and latched on D0. `first` is the
// data byte, which keeps D7 as the last shift left it.
bytes tread_storm_reset(std::uint8_t first) {
    // A reset is 27 writes: 1 for the direct lines, 8 bits of 3 writes each and 2 for the latch.
    // Bit 0 goes first, so the four low groups and then the four high ones make 0xF0. The braced
    // {first} is a vector holding that one byte, not a vector of that length. The last byte is
    // 0x8E, which is why a reset that follows another starts with 0x8E.
    return concat({{first}, repeat({0x0E, 0x1E, 0x0E}, 4), repeat({0x8E, 0x9E, 0x8E}, 4), {0x8F, 0x8E}});
}

// Board 7's reset: all eight latch addresses, enable pulsed low on D4, data
// D3 high (off) for the six inputs and low for the unused 6 and 7.
bytes rear_turret_reset() {
    bytes b;
    for (std::uint8_t a = 0; a < 8; ++a) {
        // Address 2 gives v = 0x0A and the writes 0x1A, 0x0A, 0x1A; address 6 gives 0x16, 0x06,
        // 0x16. Eight addresses of three writes make the 24 writes that the burst test counts on.
        const auto v = static_cast<std::uint8_t>(a | (a < 6 ? 0x08 : 0x00));
        b.insert(b.end(), {static_cast<std::uint8_t>(v | 0x10), v, static_cast<std::uint8_t>(v | 0x10)});
    }
    return b;
}

// Compares the whole list of bytes, so a missing, extra or reordered write fails as much as a
// wrong one.
TEST(Reset, WhenPickedAndWhenLeaving) {
    struct reset_case {
        char board;
        bytes expected; // picked, then ESC
    };
    // Board 0's second reset differs from its first only in the opening byte, because D7 is still
    // high from the last bit shifted. The other two boards send the same bytes both times.
    const reset_case cases[] = {
        {'0', concat({tread_storm_reset(0x0E), tread_storm_reset(0x8E)})},
        {'3', {0x1C, 0x1C}},
        {'7', concat({rear_turret_reset(), rear_turret_reset()})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("board ") + c.board);
        bench_run r;
        ASSERT_TRUE(r.open_board(c.board)) << r.dump();
        // The writes are read only after quitting, so that the reset on leaving is among them.
        ASSERT_EQ(r.quit(), 0) << r.dump();
        EXPECT_EQ(bytes_of(r.writes_to(LPT)), c.expected);
        expect_timer_frame(r.trace());
    }
}

TEST(Reset, HelionautSendsBothRegistersInFull) {
    bench_run r;
    ASSERT_TRUE(r.open_board('2')) << r.dump();
    ASSERT_EQ(r.quit(), 0) << r.dump();
    const auto w = r.writes_to(LPT);
    // Each shifted bit takes three writes and each latch pulse two: 8 * 3 + 2 = 26 and 16 * 3 + 2
    // = 50. The factor 2 is for the reset on picking and the one on leaving. This has to hold
    // before the first 76 writes can be copied out below.
    ASSERT_EQ(w.size(), 2u * (26 + 50));
    const std::vector<port_write> first(w.begin(), w.begin() + 76);
    // 8 bits latched on D1, then 16 bits latched on D0.
    EXPECT_EQ(first[24].byte & 0x03, 0x02);
    // The second register starts at write 26 and its 16 bits take 48 writes, so its latch rises at
    // index 26 + 48 = 74. The mask 0x03 also checks that the other register's latch line stays
    // low.
    EXPECT_EQ(first[74].byte & 0x03, 0x01);
    // A single 0 means that the input read as off or zero after the first reset and that the
    // second one changed nothing.
    EXPECT_EQ(values_of(board_sees(w, {wiring::sr8_d1, 7, 1, 1})), values{0});
    EXPECT_EQ(values_of(board_sees(w, {wiring::sr8_d1, 2, 1, 0})), values{0});
    EXPECT_EQ(values_of(board_sees(w, {wiring::sr16, 15, 1, 0})), values{0});
    EXPECT_EQ(values_of(board_sees(w, {wiring::sr16, 12, 7, 7})), values{0});
    EXPECT_EQ(values_of(board_sees(w, {wiring::sr16, 0, 0xFFF, 0})), values{0});
}

// Takes a picture of the untouched screen, changes one direct line and one register value, and
// expects either case of the key to bring back both the picture and the board's reset state.
TEST(Reset, InitializeKeyResetsAndRedraws) {
    bench_run r;
    ASSERT_TRUE(r.open_board('0')) << r.dump();
    const std::string fresh = screen_text(r);
    ASSERT_TRUE(r.step("T2")) << r.dump();
    ASSERT_TRUE(r.step("7")) << r.dump();
    ASSERT_TRUE(r.step("9\r")) << r.dump();
    EXPECT_EQ(r.text(7, 6, 4), "   1");
    EXPECT_EQ(r.text(7, 11, 4), "   9");
    ASSERT_TRUE(r.step("i")) << r.dump();
    EXPECT_EQ(screen_text(r), fresh) << r.dump();
    EXPECT_EQ(r.cursor_col(), 69);
    ASSERT_TRUE(r.step("I")) << r.dump();
    EXPECT_EQ(screen_text(r), fresh) << r.dump();
    ASSERT_EQ(r.quit(), 0);
    const auto w = r.writes_to(LPT);
    // Picked, two actions, 'i', 'I', ESC: each reset in full.
    const bytes b = bytes_of(w);
    // One reset for the pick and three at the end are the least there can be; the check also keeps
    // the iterator arithmetic below within the vector.
    ASSERT_GE(b.size(), 4u * 27);
    const bytes tail(b.end() - 3 * 27, b.end());
    // All three start with 0x8E, the first one too: the register sent for value 9 still ends with
    // a high bit 7, Tank Fire being off, and that leaves D7 high.
    EXPECT_EQ(tail, concat({tread_storm_reset(0x8E), tread_storm_reset(0x8E), tread_storm_reset(0x8E)}));
    // Only 'i' switches the sound off. The resets from 'I' and ESC find it off already and add no
    // further change.
    EXPECT_EQ(values_of(board_sees(w, {wiring::direct, 3, 1, 1})), (values{0, 1, 0}));
    EXPECT_EQ(values_of(board_sees(w, {wiring::sr8_d0, 0, 0xF, 0})), (values{0, 9, 0}));
}

// `hold` counts units of UNIT_NS and is the least time the sound stays on. `field_row` is the
// screen row of the sound's value, 4 plus the sound's digit.
struct pulse_case {
    const char* name;
    char board, sound;
    sound_input input;
    unsigned hold;
    int field_row;
};

class Pulse : public testing::TestWithParam<pulse_case> {};

TEST_P(Pulse, OnForItsHoldThenOff) {
    const auto& c = GetParam();
    bench_run r;
    ASSERT_TRUE(r.open_board(c.board)) << r.dump();
    // The prompt's row depends on how many sounds the board lists, so it is taken from the cursor
    // rather than written into the cases.
    const int prompt_row = r.cursor_row();
    ASSERT_TRUE(r.step(std::string(1, c.sound))) << r.dump();
    // The step ends only after the pulse is over, so the field already shows 0 again. That it was
    // on at all is proved by the trace further down.
    EXPECT_EQ(r.text(7, c.field_row, 4), "   0") << r.dump();
    // The prompt is back and the echo wiped.
    EXPECT_EQ(r.text(66, prompt_row, 4), "e:  ") << r.dump();
    EXPECT_EQ(r.cursor_col(), 69);
    EXPECT_EQ(r.cursor_row(), prompt_row);
    ASSERT_EQ(r.quit(), 0);
    const auto seen = board_sees(r.writes_to(LPT), c.input);
    // Must be an ASSERT, since the next line indexes the second and third change. A hold of zero
    // still has to produce both the on and the off change.
    ASSERT_EQ(values_of(seen), (values{0, 1, 0}));
    // Only a lower bound: a busy machine can lengthen a pulse, so an upper one would fail at
    // random.
    EXPECT_GE(seen[2].t_ns - seen[1].t_ns, c.hold * UNIT_NS);
    expect_timer_frame(r.trace());
}

// The last argument names each test after its case; googletest needs these names to be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(E2e, Pulse,
    testing::Values(pulse_case{"TankFire", '0', '3', {wiring::sr8_d0, 7, 1, 1}, 1, 7},
                    pulse_case{"ExplosionHoldZero", '1', '0', {wiring::direct, 7, 1, 1}, 0, 4},
                    pulse_case{"Torpedo", '1', '2', {wiring::direct, 3, 1, 1}, 3, 6},
                    pulse_case{"Photon", '2', '6', {wiring::sr8_d1, 1, 1, 1}, 1, 10},
                    pulse_case{"Hatch", '6', '5', {wiring::direct, 7, 1, 1}, 6, 9},
                    pulse_case{"ShieldBounceHoldZero", '7', '4', {wiring::latch, 4, 1, 1}, 0, 8}),
    [](const testing::TestParamInfo<pulse_case>& i) { return std::string(i.param.name); });

TEST(Burst, LaserOnRearTurret) {
    bench_run r;
    ASSERT_TRUE(r.open_board('7')) << r.dump();
    // Typed without waiting for idle, because the field shows 1 only while the burst runs and a
    // full step would return after it.
    r.type("2");
    ASSERT_TRUE(r.wait_until([&] { return r.text(7, 6, 4) == "   1"; })) << r.dump();
    EXPECT_EQ(r.text(69, 11, 1), "2") << "the key is echoed";
    ASSERT_TRUE(r.wait_idle()) << r.dump();
    EXPECT_EQ(r.text(7, 6, 4), "   0") << r.dump();
    ASSERT_EQ(r.quit(), 0);
    const auto w = r.writes_to(LPT);
    const auto seen = board_sees(w, {wiring::latch, 2, 1, 1});
    ASSERT_EQ(values_of(seen), (values{0, 1, 0, 1, 0, 1, 0}));
    // One unit apart, counted from the first edge, then four more units on.
    for (std::size_t k = 2; k <= 5; ++k) EXPECT_GE(seen[k].t_ns - seen[1].t_ns, (k - 1) * UNIT_NS) << k;
    // The third pulse starts at 4 units and lasts its own unit plus four more, hence 9.
    EXPECT_GE(seen[6].t_ns - seen[1].t_ns, 9 * UNIT_NS);
    // Each change is three writes at latch address 2; nothing else is written.
    ASSERT_EQ(w.size(), 24u + 6 * 3 + 24u);
    for (std::size_t i = 24; i < 24 + 18; ++i) EXPECT_EQ(w[i].byte & 0x07, 2) << i;
    // The other five inputs must hold still through both resets and the burst.
    for (unsigned a : {0u, 1u, 3u, 4u, 5u}) EXPECT_EQ(values_of(board_sees(w, {wiring::latch, static_cast<int>(a), 1, 1})), values{0}) << a;
}

// `rumble` and `shield` are flags: whether sound 1 and sound 3 are expected on afterwards.
struct type_ahead_case {
    const char* name;
    const char* typed; // during the pulse, one key after the other
    unsigned rumble, shield;
};

class TypeAhead : public testing::TestWithParam<type_ahead_case> {};

// In "3x1" the 3 would switch the shield on if keys were queued, but only the 1 takes effect. In
// "13z" the last key picks no sound, so the valid keys before it are lost as well.
TEST_P(TypeAhead, OnlyTheLastKeyTypedDuringHyperspaceCounts) {
    const auto& c = GetParam();
    bench_run r;
    ASSERT_TRUE(r.open_board('7')) << r.dump();
    r.type("5");
    // The keys may go only once the pulse is known to be on; sent earlier, they would not test
    // typing during it.
    ASSERT_TRUE(r.wait_until([&] { return r.text(7, 9, 4) == "   1"; })) << r.dump();
    r.type(c.typed);
    ASSERT_TRUE(r.wait_idle()) << r.dump();
    EXPECT_EQ(r.text(7, 9, 4), "   0") << r.dump();
    EXPECT_EQ(r.text(7, 5, 4), c.rumble ? "   1" : "   0") << r.dump();
    EXPECT_EQ(r.text(7, 7, 4), c.shield ? "   1" : "   0") << r.dump();
    EXPECT_EQ(r.text(3, 11, 67), "Choose sound, or 'T' to Toggle, 'S' to Set, or 'I' to Initialize:  ") << r.dump();
    EXPECT_EQ(r.cursor_col(), 69);
    ASSERT_EQ(r.quit(), 0);
    const auto w = r.writes_to(LPT);
    const auto hyper = board_sees(w, {wiring::latch, 5, 1, 1});
    ASSERT_EQ(values_of(hyper), (values{0, 1, 0}));
    EXPECT_GE(hyper[2].t_ns - hyper[1].t_ns, 34 * UNIT_NS);
    // The final 0 comes from the reset on leaving, as the field above still showed 1.
    EXPECT_EQ(values_of(board_sees(w, {wiring::latch, 1, 1, 1})), (c.rumble ? values{0, 1, 0} : values{0}));
    EXPECT_EQ(values_of(board_sees(w, {wiring::latch, 3, 1, 1})), (c.shield ? values{0, 1, 0} : values{0}));
}

INSTANTIATE_TEST_SUITE_P(E2e, TypeAhead,
    testing::Values(type_ahead_case{"LastPicksRumble", "3x1", 1, 0},
                    type_ahead_case{"LastPicksNothing", "13z", 0, 0}),
    [](const testing::TestParamInfo<type_ahead_case>& i) { return std::string(i.param.name); });

// Follows one run through refused keys, a direct line, a multi-bit value and a pulse sound, then
// checks that toggling one of them left the others alone.
TEST(Toggle, SubPromptTakesOnlySoundKeys) {
    bench_run r;
    ASSERT_TRUE(r.open_board('0')) << r.dump();
    ASSERT_TRUE(r.step("T")) << r.dump();
    EXPECT_EQ(r.row(13), "  Toggle sound: " + std::string(64, ' ')) << r.dump();
    EXPECT_EQ(r.cursor_col(), 17);
    EXPECT_EQ(r.cursor_row(), 13);
    // I, S and T are commands at the main prompt but mean nothing here, and board 0 has no sound
    // 8. F2 arrives as an escape sequence, whose leading ESC must not be taken for the Escape key.
    ASSERT_TRUE(r.step("8xIST")) << r.dump();
    r.press(key::f2);
    ASSERT_TRUE(r.wait_idle()) << r.dump();
    EXPECT_EQ(r.row(13), "  Toggle sound: " + std::string(64, ' ')) << r.dump();
    EXPECT_EQ(r.cursor_col(), 17);
    ASSERT_TRUE(r.step("2")) << r.dump(); // Chopper Enable
    EXPECT_EQ(r.text(7, 6, 4), "   1");
    EXPECT_EQ(r.cursor_col(), 69);
    ASSERT_TRUE(r.step("t7")) << r.dump(); // Tank Speed: bit 0, no value asked
    EXPECT_EQ(r.text(7, 11, 4), "   1");
    EXPECT_EQ(r.row(14), std::string(80, ' '));
    ASSERT_TRUE(r.step("T3")) << r.dump(); // Tank Fire: on, and it stays on
    EXPECT_EQ(r.text(7, 7, 4), "   1");
    ASSERT_TRUE(r.step("T2")) << r.dump();
    EXPECT_EQ(r.text(7, 6, 4), "   0");
    // Switching sound 2 off must not disturb sound 3, which was toggled on before it.
    EXPECT_EQ(r.text(7, 7, 4), "   1");
    ASSERT_EQ(r.quit(), 0);
    const auto w = r.writes_to(LPT);
    EXPECT_EQ(values_of(board_sees(w, {wiring::direct, 3, 1, 1})), (values{0, 1, 0}));
    // Tank Fire shares this register, so toggling it sends the speed bits again; they must keep
    // their value, or a further change would appear here.
    EXPECT_EQ(values_of(board_sees(w, {wiring::sr8_d0, 0, 0xF, 0})), (values{0, 1, 0}));
    EXPECT_EQ(values_of(board_sees(w, {wiring::sr8_d0, 7, 1, 1})), (values{0, 1, 0}));
    // Still on until the reset on leaving (the last 27 writes) switches it off.
    const std::vector<port_write> before_leaving(w.begin(), w.end() - 27);
    // The full trace reads 0, 1, 0 whenever the sound went off, so only the part before the last
    // reset shows that it did not end by itself.
    EXPECT_EQ(values_of(board_sees(before_leaving, {wiring::sr8_d0, 7, 1, 1})), (values{0, 1}));
}

// Set asks for a value even for a sound that would otherwise pulse or toggle, and it leaves the
// sound at that value.
TEST(Set, SubPromptThenValueWhateverTheKind) {
    bench_run r;
    ASSERT_TRUE(r.open_board('0')) << r.dump();
    ASSERT_TRUE(r.step("S")) << r.dump();
    EXPECT_EQ(r.row(13), "  Set sound: " + std::string(67, ' ')) << r.dump();
    EXPECT_EQ(r.cursor_col(), 14);
    EXPECT_EQ(r.cursor_row(), 13);
    ASSERT_TRUE(r.step("9IxT")) << r.dump();
    EXPECT_EQ(r.text(3, 13, 12), "Set sound:  ") << r.dump();
    ASSERT_TRUE(r.step("3")) << r.dump(); // Tank Fire, a pulse: set, not pulsed
    EXPECT_EQ(r.text(3, 13, 12), "Set sound: 3") << r.dump();
    EXPECT_EQ(r.row(14), "  Enter new value: " + std::string(61, ' ')) << r.dump();
    EXPECT_EQ(r.cursor_col(), 20);
    EXPECT_EQ(r.cursor_row(), 14);
    // A one-bit value is complete after one key, so no Enter is needed; Tank Speed goes up to 15
    // and has to be ended with Enter.
    ASSERT_TRUE(r.step("1")) << r.dump();
    EXPECT_EQ(r.text(7, 7, 4), "   1") << r.dump();
    EXPECT_EQ(r.row(14), std::string(80, ' '));
    EXPECT_EQ(r.cursor_col(), 69);
    ASSERT_TRUE(r.step("s7")) << r.dump(); // Tank Speed through the line editor
    EXPECT_EQ(r.cursor_col(), 20);
    ASSERT_TRUE(r.step("12")) << r.dump();
    EXPECT_EQ(r.text(20, 14, 3), "12 ");
    ASSERT_TRUE(r.step("\r")) << r.dump();
    EXPECT_EQ(r.text(7, 11, 4), "  12") << r.dump();
    // Tank Fire is at 1 here, so a cancel that stored 0 instead would show in the field.
    ASSERT_TRUE(r.step("S3\r")) << r.dump(); // nothing entered: cancelled
    EXPECT_EQ(r.text(7, 7, 4), "   1") << r.dump();
    EXPECT_EQ(r.cursor_col(), 69);
    // The 3 picks the sound and the 0 is its new value.
    ASSERT_TRUE(r.step("S30")) << r.dump();
    EXPECT_EQ(r.text(7, 7, 4), "   0") << r.dump();
    ASSERT_EQ(r.quit(), 0);
    const auto w = r.writes_to(LPT);
    EXPECT_EQ(values_of(board_sees(w, {wiring::sr8_d0, 7, 1, 1})), (values{0, 1, 0}));
    EXPECT_EQ(values_of(board_sees(w, {wiring::sr8_d0, 0, 0xF, 0})), (values{0, 12, 0}));
}

// One edit of a value on a fresh board. `typed` must leave the entry open, so that `shown` can be
// compared before `last` closes it.
struct entry_case {
    const char* name;
    char board, sound;
    int entry_row;
    sound_input input;
    const char* typed;  // before the last key
    const char* shown;  // the entry then, from column 20
    const char* last;   // the key that ends the entry
    const char* field;  // the value field afterwards
    values sent;        // what the board took, reset and leaving included
};

class ValueEntry : public testing::TestWithParam<entry_case> {};

TEST_P(ValueEntry, EditsAndSends) {
    const auto& c = GetParam();
    bench_run r;
    ASSERT_TRUE(r.open_board(c.board)) << r.dump();
    ASSERT_TRUE(r.step(std::string(1, c.sound))) << r.dump();
    EXPECT_EQ(r.text(3, c.entry_row, 17), "Enter new value: ") << r.dump();
    ASSERT_TRUE(r.step(c.typed)) << r.dump();
    const std::string shown = c.shown;
    // The comparison runs to the right edge, columns 20 to 80, so a refused key that left a mark
    // anywhere behind the entry would fail.
    EXPECT_EQ(r.text(20, c.entry_row, 61), shown + std::string(61 - shown.size(), ' ')) << r.dump();
    EXPECT_EQ(r.cursor_col(), 20 + static_cast<int>(shown.size()));
    EXPECT_EQ(r.cursor_row(), c.entry_row);
    ASSERT_TRUE(r.step(c.last)) << r.dump();
    const auto pos = c.sound - '0';
    EXPECT_EQ(r.text(7, pos + 4, 4), c.field) << r.dump();
    EXPECT_EQ(r.row(c.entry_row), std::string(80, ' ')) << r.dump();
    // The entry sits one row below the main prompt, to which the cursor returns whether the value
    // was sent or cancelled.
    EXPECT_EQ(r.cursor_row(), c.entry_row - 1);
    ASSERT_EQ(r.quit(), 0);
    EXPECT_EQ(values_of(board_sees(r.writes_to(LPT), c.input)), c.sent);
}

// The numbers are the lowest bit, the mask and the bits that are active-low. Music Volume's three
// bits are all inverted, so volume 5 travels as 5 ^ 7 = 2 and is read back as 5.
const sound_input TANK_SPEED{wiring::sr8_d0, 0, 0xF, 0};
const sound_input MUSIC_PITCH{wiring::sr16, 0, 0xFFF, 0};
const sound_input MUSIC_VOLUME{wiring::sr16, 12, 0x7, 0x7};
const sound_input BACKGROUND_SPEED{wiring::sr6, 3, 0x7, 0};

// A digit that would push the value over the mask is dropped: with mask 15, "16" stays at 1. In
// "075" the 7 replaces the zero, the 5 makes 75 and the backspace leaves 7. With mask 7 one key
// completes the value, so 8 and 9 are refused and 5 is taken without Enter. A lone {0} in the last
// column means the board saw no change, either because the entry was cancelled or because the
// value entered was already 0.
INSTANTIATE_TEST_SUITE_P(E2e, ValueEntry,
    testing::Values(
        entry_case{"TwoDigits", '0', '7', 14, TANK_SPEED, "15", "15", "\r", "  15", {0, 15, 0}},
        entry_case{"DigitOverMaskRefused", '0', '7', 14, TANK_SPEED, "16", "1", "\r", "   1", {0, 1, 0}},
        entry_case{"LoneZeroAccepted", '0', '7', 14, TANK_SPEED, "0", "0", "\r", "   0", {0}},
        entry_case{"LeadingZeroReplaced", '0', '7', 14, TANK_SPEED, "07", "7", "\r", "   7", {0, 7, 0}},
        entry_case{"OthersIgnored", '0', '7', 14, TANK_SPEED, "1x-", "1", "\r", "   1", {0, 1, 0}},
        entry_case{"FullWidth", '2', '9', 16, MUSIC_PITCH, "40951", "4095", "\r", "4095", {0, 4095, 0}},
        entry_case{"BackspacedToEmptyCancels", '2', '9', 16, MUSIC_PITCH, "4095\x7f\x7f\x7f\x7f", "", "\r", "   0", {0}},
        entry_case{"BackspaceDropsADigit", '2', '9', 16, MUSIC_PITCH, "075\x7f", "7", "\r", "   7", {0, 7, 0}},
        entry_case{"EnterAloneCancels", '2', '9', 16, MUSIC_PITCH, "", "", "\r", "   0", {0}},
        entry_case{"OneKeyInverted", '2', '8', 16, MUSIC_VOLUME, "89x", "", "5", "   5", {0, 5, 0}},
        entry_case{"OneKeyTakenAtOnce", '1', '3', 13, BACKGROUND_SPEED, "8a", "", "7", "   7", {0, 7, 0}},
        entry_case{"OneKeyEnterCancels", '1', '3', 13, BACKGROUND_SPEED, "9", "", "\r", "   0", {0}}),
    [](const testing::TestParamInfo<entry_case>& i) { return std::string(i.param.name); });

} // namespace
} // namespace e2e
