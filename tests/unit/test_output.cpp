// SPDX-License-Identifier: GPL-3.0-or-later
// Field encoding and the six channel writers, byte by byte on a recording port.
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "process/stop.h"
#include "support/bench_rig.h"
#include "unit/wire_sequences.h"

namespace kv::test {
namespace {

// Drives a bank of channel registers and compares the bytes that reach a recording port. The bank
// keeps two values per channel: set_field changes the current one without output, and a flush
// writes the bytes for the difference and brings the sent one level with it. All channels share
// one data port, so a writer must carry the direct lines in its bytes, and the direct register
// follows what the others leave there. Sends can also be worked out ahead, then written at once or
// at a deadline. Most tests set up a state, empty the recording, act, and compare.
constexpr std::uint16_t PORT = 0x378;

// Finds a sound by name, so the tables do not depend on its position. A wrong name fails the test
// but still returns the board's first sound, because a reference has to refer to something. The
// board index is not checked.
const sound_rec& sound(std::size_t board, std::string_view name) {
    const board_rec& b = boards[board];
    for (std::uint16_t i = 0; i < b.count; ++i)
        if (name == b.sounds[i].name) return b.sounds[i];
    ADD_FAILURE() << "no sound \"" << name << "\" on board " << board;
    return b.sounds[0];
}

// Adds short access to both halves of a channel's register in the bank that the base fixture
// supplies.
class Output : public port_test {
protected:
    Output() : port_test(PORT) {}
    // What the register should hold, whether or not it has been written yet.
    std::uint16_t current(channel c) const { return output_registers(run.bank)[c].now; }
    // What the port was last given for this channel. A flush has work to do when it differs from
    // the current value.
    std::uint16_t sent(channel c) const { return output_registers(run.bank)[c].sent; }
};

// The value is what a caller asks for, before mask, inversion and shift. The result is the
// register those three produce.
struct field_case {
    std::size_t board;
    const char* name;
    std::uint16_t value;
    std::uint16_t want; // the whole channel register afterwards
};

// For example, Music Volume 5 is 101, inverted 010, and shifted to bit 12 gives 0x2000. Background
// Speed 5 is not inverted and is shifted by 3, giving 0x28. Music Pitch 0xFABC loses its top four
// bits to the mask.
const field_case field_cases[] = {
    {0, "Tank Enable", 1, 0x00},     // active-low line: 1 clears the bit
    {0, "Tank Enable", 0, 0x02},     // and 0 sets it
    {0, "Tank Fire", 1, 0x00},
    {0, "Tank Fire", 0, 0x80},
    {0, "Tank Speed", 0x1F, 0x0F},   // wider than the mask: only value AND mask is stored
    {0, "Tank Speed", 0x25, 0x05},
    {1, "Background Speed", 5, 0x28},
    {1, "Motor", 0, 0x01},
    {2, "Nuke", 1, 0x04},            // not inverted
    {2, "Music Enable", 1, 0x8000},
    {2, "Music Volume", 5, 0x2000},  // 010 in bits 12 to 14
    {2, "Music Volume", 7, 0x0000},
    {2, "Music Volume", 0, 0x7000},
    {2, "Music Pitch", 0xFABC, 0x0ABC},
    {5, "K Exit", 1, 0x80},
    {7, "Shield", 0, 0x08},
    {7, "Shield", 1, 0x00},
};

TEST_F(Output, SetFieldStoresMaskedInvertedBitsOnly) {
    for (const field_case& c : field_cases) {
        output_clear(run.bank);
        const sound_rec& s = sound(c.board, c.name);
        // The opposite value first, so that stale bits would show.
        set_field(run.bank, s, static_cast<std::uint16_t>(~c.value));
        // Tank Speed 0x25 follows its complement, whose low four bits are 1010, so a field that
        // was only ORed in would read 1111 and not 0101.
        set_field(run.bank, s, c.value);
        EXPECT_EQ(current(s.chan), c.want) << c.name << " = " << c.value;
        // Reading back undoes the shift and the inversion, but bits outside the mask are gone.
        EXPECT_EQ(get_field(run.bank, s), c.value & s.mask) << c.name << " = " << c.value;
        // The bank was cleared for this case, so any other register that is not 0 was touched by
        // mistake.
        for (std::size_t ch = 0; ch < CHANNEL_COUNT; ++ch) {
            if (ch == s.chan) continue;
            EXPECT_EQ(current(static_cast<channel>(ch)), 0) << c.name << ": channel " << ch;
        }
    }
    EXPECT_TRUE(port.writes.empty()) << "set_field must not touch the port";
}

// Every field of every board keeps its own value while its neighbours change.
TEST_F(Output, FieldsOfOneBoardStayApart) {
    // Nothing is cleared between patterns or boards, so each pass also has to overwrite what the
    // last one left.
    for (const board_rec& b : boards) {
        for (int pattern = 0; pattern < 3; ++pattern) {
            // Pattern 0 fills the fields with an odd index and zeroes the rest, and pattern 1 does
            // the reverse.
            auto value = [&](std::uint16_t i) {
                const std::uint16_t m = b.sounds[i].mask;
                // Pattern 2 gives neighbours different mixed bits: under a four-bit mask, indexes
                // 0, 1 and 2 get 5, 2 and 9.
                if (pattern == 2) return static_cast<std::uint16_t>((0x5A5u >> (i % 3)) & m);
                return (i + static_cast<unsigned>(pattern)) % 2 != 0 ? m : std::uint16_t{0};
            };
            // All fields are set before the first is read, so an overlap shows as an earlier field
            // spoiled by a later one.
            for (std::uint16_t i = 0; i < b.count; ++i) set_field(run.bank, b.sounds[i], value(i));
            for (std::uint16_t i = 0; i < b.count; ++i)
                EXPECT_EQ(get_field(run.bank, b.sounds[i]), value(i)) << b.name << " / " << b.sounds[i].name << " pattern " << pattern;
        }
    }
}

// The setup brings the registers to a state, and one flush of the named sound's channel must then
// give exactly the wanted bytes.
struct send_case {
    const char* what;
    void (*setup)(channel_bank& ch); // registers start at zero; may already write
    std::size_t board;
    const char* flushed;
    bytes want;
};

// Gives an empty sequence for a count of 0.
bytes repeat(const bytes& part, int times) {
    bytes out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// In the first case each bit takes three writes, lowest bit first: data on D7, then D4 high, then
// D4 low. A pulse on D0 ends it, so 8 bits make 26 writes. In the latch cases D0-D2 hold the
// address, D3 the bit and D4 drops for the write: 0x99, 0x89, 0x99 puts a 1 at address 1 with D7
// carried along.
const send_case send_cases[] = {
    {"CH_SR8_D0 holding 0x01: D7 high for bit 0 only, strobe on D0",
     [](channel_bank& ch) { set_field(ch, sound(0, "Tank Speed"), 1); }, 0, "Tank Speed",
     concat({{0x80, 0x90, 0x80}, repeat({0x00, 0x10, 0x00}, 7), {0x01, 0x00}})},
    {"CH_SR8_D0 carries board 0's direct lines D1-D3 in every byte",
     [](channel_bank& ch) {
         for (const char* n : {"Tank Enable", "Beep Enable", "Chopper Enable"}) set_field(ch, sound(0, n), 0);
         send_direct(ch);
         set_field(ch, sound(0, "Tank Fire"), 0);
         set_field(ch, sound(0, "Tank Speed"), 9);
     },
     0, "Tank Fire", sr8_d0_sequence(0x89, 0x0E)},
    {"CH_SR8_D1 strobes D1",
     [](channel_bank& ch) {
         set_field(ch, sound(2, "Nuke"), 1);
         set_field(ch, sound(2, "Photon"), 0);
     },
     2, "Photon", sr8_d1_sequence(0x06, 0x00)},
    {"CH_SR16 sends 16 bits and first clears the D7 the last send left high",
     [](channel_bank& ch) {
         set_field(ch, sound(2, "Loud Explosion"), 0);
         send_sr8_d1(ch);
         set_field(ch, sound(2, "Music Enable"), 1);
         set_field(ch, sound(2, "Music Volume"), 5);
     },
     2, "Music Volume", sr16_sequence(0xA000, 0x80)},
    {"CH_SR6 sends 6 bits on D0-D2 and leaves board 1's direct D3, D4, D7 alone",
     [](channel_bank& ch) {
         for (const char* n : {"Explosion", "Laser", "Torpedo"}) set_field(ch, sound(1, n), 0);
         send_direct(ch);
         set_field(ch, sound(1, "Background Speed"), 5);
         set_field(ch, sound(1, "Motor"), 0);
     },
     1, "Motor", sr6_sequence(0x29, 0x98)},
    {"CH_LATCH writes only the changed addresses, ascending, D5-D7 carried",
     [](channel_bank& ch) {
         set_field(ch, sound(5, "K Exit"), 1);
         send_direct(ch);
         set_field(ch, sound(7, "Shield"), 0);
         set_field(ch, sound(7, "Rumble"), 0);
     },
     7, "Rumble", {0x99, 0x89, 0x99, 0x9B, 0x8B, 0x9B}},
    {"CH_LATCH sent once, then bit 3 changes: three writes at address 3",
     [](channel_bank& ch) {
         set_field(ch, sound(7, "Shield"), 0);
         force_resend_registers(ch);
         send_latch(ch);
         set_field(ch, sound(7, "Shield"), 1);
     },
     7, "Shield", {0x13, 0x03, 0x13}},
    {"CH_DIRECT writes the data byte once", [](channel_bank& ch) { set_field(ch, sound(6, "Bong"), 0); }, 6, "Bong", {0x01}},
};

TEST_F(Output, WritersPutExactSequencesOnThePort) {
    for (const send_case& c : send_cases) {
        output_clear(run.bank);
        c.setup(run.bank);
        // The setup may have sent bytes of its own, and only those of the flush are compared.
        port.writes.clear();
        const sound_rec& s = sound(c.board, c.flushed);
        flush_channel(run.bank, s);
        EXPECT_EQ(port.bytes(), c.want) << c.what;
        for (const port_write& w : port.writes) EXPECT_EQ(w.address, PORT) << c.what;
        EXPECT_EQ(sent(CH_DIRECT), current(CH_DIRECT)) << c.what;
        if (!port.writes.empty()) {
            // Whichever channel was flushed, the direct register must know the last byte on the
            // port, or the next send_direct would compare with an outdated one.
            EXPECT_EQ(sent(CH_DIRECT), port.writes.back().byte) << c.what;
        }
        // Both halves level means that a second flush would find nothing to send.
        EXPECT_EQ(sent(s.chan), current(s.chan)) << c.what;
    }
}

TEST_F(Output, UnchangedRegisterWritesNothing) {
    const std::pair<std::size_t, const char*> one_per_channel[] = {
        {0, "Tank Enable"}, {0, "Tank Fire"}, {1, "Motor"}, {2, "Nuke"}, {2, "Music Pitch"}, {7, "Shield"},
    };
    for (const auto& [board, name] : one_per_channel) {
        output_clear(run.bank);
        const sound_rec& s = sound(board, name);
        port.writes.clear();
        flush_channel(run.bank, s); // registers and sent copies both start at zero
        EXPECT_TRUE(port.writes.empty()) << name << ": flush at start";
        // For an active-low sound such as Tank Enable, invert is 1 and this gives 0; for Nuke it
        // is 0 and this gives 1.
        const auto on = static_cast<std::uint16_t>(s.invert ^ 1u); // puts a 1 in the register
        set_field(run.bank, s, on);
        flush_channel(run.bank, s);
        EXPECT_FALSE(port.writes.empty()) << name << ": flush after a change";
        port.writes.clear();
        flush_channel(run.bank, s);
        // Storing the same value again must not count as a change.
        set_field(run.bank, s, on);
        flush_channel(run.bank, s);
        EXPECT_TRUE(port.writes.empty()) << name << ": flush without a change";
    }
}

// send_direct compares with the byte last put on the port by any writer: the
// shift register left D7 high, so the data byte with D7 high is already out.
TEST_F(Output, SendDirectComparesWithTheShiftRegistersLastByte) {
    set_field(run.bank, sound(0, "Tank Enable"), 0);
    send_direct(run.bank);
    EXPECT_EQ(port.bytes(), (bytes{0x02}));
    set_field(run.bank, sound(0, "Tank Fire"), 0);
    flush_channel(run.bank, sound(0, "Tank Fire"));
    // One write came from send_direct and 26 from the shift register. Tank Fire is bit 7, the last
    // one out, so D7 stays high beside D1: 0x82.
    ASSERT_EQ(port.writes.size(), 27u);
    EXPECT_EQ(port.writes.back().byte, 0x82);

    port.writes.clear();
    send_direct(run.bank);
    EXPECT_TRUE(port.writes.empty()) << "0x82 is on the port although send_direct last wrote 0x02";

    // Clears D1 alone. The D7 left by the shift register stays, so the single byte is 0x80.
    set_field(run.bank, sound(0, "Tank Enable"), 1);
    send_direct(run.bank);
    EXPECT_EQ(port.bytes(), (bytes{0x80}));
}

// Forcing matters when the real lines are unknown: registers and sent copies are both 0 here, and
// a plain send would write nothing.
TEST_F(Output, ForcedResendWritesEvenWhenNothingChanged) {
    force_resend_direct(run.bank);
    send_direct(run.bank);
    EXPECT_EQ(port.bytes(), (bytes{0x00}));

    port.writes.clear();
    // One call marks all five register channels, and each flush below then sends its channel in
    // full.
    force_resend_registers(run.bank);
    flush_channel(run.bank, sound(0, "Tank Fire"));
    flush_channel(run.bank, sound(1, "Motor"));
    flush_channel(run.bank, sound(2, "Nuke"));
    flush_channel(run.bank, sound(2, "Music Pitch"));
    flush_channel(run.bank, sound(7, "Shield"));
    // The order follows the flushes above. The mask 0xFF stands for all eight latch addresses,
    // each written with a 0.
    EXPECT_EQ(port.bytes(), concat({sr8_d0_sequence(0, 0), sr6_sequence(0, 0), sr8_d1_sequence(0, 0),
                                    sr16_sequence(0, 0), latch_sequence(0xFF, 0x00, 0)}));
}

// A send worked out ahead is the flush it stands for, and nothing happens
// until it is written: one sound per channel, from a state that already
// holds other bits.
TEST_F(Output, PreparedSendIsTheFlushItStandsFor) {
    const std::pair<std::size_t, const char*> one_per_channel[] = {
        {0, "Tank Enable"}, {0, "Tank Fire"}, {1, "Motor"}, {2, "Nuke"}, {2, "Music Pitch"}, {7, "Shield"},
    };
    for (const auto& [board, name] : one_per_channel) {
        const sound_rec& s = sound(board, name);
        // Both values are tried, so each sound is sent once with its register bit set and once
        // with it clear.
        for (std::uint16_t v : {std::uint16_t{1}, std::uint16_t{0}}) {
            output_clear(run.bank);
            // Without the two forced resends, a value equal to the cleared register would give no
            // bytes and leave nothing to compare.
            force_resend_direct(run.bank);
            force_resend_registers(run.bank);
            set_field(run.bank, sound(0, "Chopper Enable"), 1);
            set_field(run.bank, sound(2, "Music Volume"), 5);
            const output_state before = output_registers(run.bank);
            port.writes.clear();

            const channel_send p = prepare_send(run.bank, s, v);
            EXPECT_TRUE(port.writes.empty()) << name << ": prepared, not written";
            // Compares the whole state, so a change to the sent copies would show as well as one
            // to the current values.
            EXPECT_EQ(std::memcmp(&output_registers(run.bank), &before, sizeof before), 0) << name << ": registers untouched";

            // What set_field and flush_channel write from the same state.
            set_field(run.bank, s, v);
            flush_channel(run.bank, s);
            const bytes flushed = port.bytes();
            const output_state after = output_registers(run.bank);
            // Only the first count bytes of the prepared buffer belong to the send.
            EXPECT_EQ(bytes(p.bytes.bytes.begin(), p.bytes.bytes.begin() + static_cast<std::ptrdiff_t>(p.bytes.count)), flushed)
                << name << " = " << v;
            // The prepared send also carries the state the bank will have once it is written.
            EXPECT_EQ(std::memcmp(&p.after, &after, sizeof after), 0) << name << " = " << v;

            // The flush has moved the registers on, so the same starting state is built again
            // before the second way is tried.
            output_clear(run.bank);
            force_resend_direct(run.bank);
            force_resend_registers(run.bank);
            set_field(run.bank, sound(0, "Chopper Enable"), 1);
            set_field(run.bank, sound(2, "Music Volume"), 5);
            port.writes.clear();
            const channel_send again = prepare_send(run.bank, s, v);
            // Writes the bytes and takes over the state prepared with them, which the next two
            // checks compare with the flush.
            send_prepared(run.bank, again);
            EXPECT_EQ(port.bytes(), flushed) << name << " = " << v;
            EXPECT_EQ(std::memcmp(&output_registers(run.bank), &after, sizeof after), 0) << name << " = " << v;
        }
    }
}

// A timed send spins for its deadline and writes its first byte right there;
// after a stop it writes nothing and leaves the registers alone.
TEST_F(Output, TimedSendStartsAtItsDeadlineOrNotAtAll) {
    const sound_rec& fire = sound(0, "Tank Fire");
    // Brings the port to a known off state first, so that switching on is a real change with bytes
    // to send.
    set_field(run.bank, fire, 0); // active-low: off is the bit set
    flush_channel(run.bank, fire);
    port.writes.clear();
    const std::uint64_t deadline = clock.t + 1'000'000;
    ASSERT_TRUE(send_prepared_at(run.bank, prepare_send(run.bank, fire, 1), deadline).ok);
    // Eight bits of three writes and the two of the closing pulse, with no extra byte before them.
    ASSERT_EQ(port.writes.size(), 26u);
    EXPECT_GE(port.writes.front().t_ns, deadline);
    EXPECT_LE(port.writes.front().t_ns, deadline + 2) << "more than a clock reading after the deadline";
    EXPECT_EQ(get_field(run.bank, fire), 1);

    port.writes.clear();
    const output_state before = output_registers(run.bank);
    // The stop is set before the call, so the send must give up with its deadline still ahead.
    request_stop(1);
    // An expectation, not an assertion, so a failure still reaches clear_stop and the request does
    // not leak into later tests.
    EXPECT_FALSE(send_prepared_at(run.bank, prepare_send(run.bank, fire, 0), clock.t + 1'000'000).ok);
    clear_stop();
    EXPECT_TRUE(port.writes.empty());
    EXPECT_EQ(std::memcmp(&output_registers(run.bank), &before, sizeof before), 0);
    // Still on from the first send: the refused one would have stored 0.
    EXPECT_EQ(get_field(run.bank, fire), 1);
}

} // namespace
} // namespace kv::test
