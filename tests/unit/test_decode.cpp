// SPDX-License-Identifier: GPL-3.0-or-later
// The line decoder: the board's registers modelled on the recorded lines must
// read back what the output channels hold, for every sound of every board.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "board/decoder.h"
#include "recording/vcd.h"
#include "support/bench_rig.h"

namespace kv::test {
namespace {

std::vector<port_event> events_of(const recording_port& p) {
    std::vector<port_event> ev;
    for (const port_write& w : p.writes) ev.push_back({w.t_ns, w.address, w.byte, port_bus::lpt});
    return ev;
}

// Every sound's decoded value against get_field, after the writes so far.
void expect_board_reads(const channel_bank& ch, int b, const recording_port& p, const std::string& step) {
    const board_view v = decode_events(b, events_of(p));
    const board_rec& br = boards[static_cast<std::size_t>(b)];
    ASSERT_EQ(v.final_values.size(), br.count);
    for (std::uint16_t i = 0; i < br.count; ++i) {
        ASSERT_TRUE(v.final_values[i].has_value()) << "board " << b << " sound " << i << " after " << step;
        EXPECT_EQ(*v.final_values[i], get_field(ch, br.sounds[i])) << "board " << b << " sound " << i << " after " << step;
    }
}

// Values worth sending to a field: both ends, single bits, and a few mixed.
std::vector<std::uint16_t> values_for(const sound_rec& s) {
    std::vector<std::uint16_t> v{s.mask, 0, 1};
    for (unsigned bit = 1; (s.mask >> bit) != 0; ++bit) v.push_back(static_cast<std::uint16_t>(1u << bit));
    if (s.mask > 1) v.push_back(static_cast<std::uint16_t>(s.mask ^ 0x5u));
    if (s.mask > 7) v.push_back(static_cast<std::uint16_t>(0xA5Au & s.mask));
    v.push_back(0);
    return v;
}

TEST(Decode, EverySoundOfEveryBoardReadsBackWhatTheChannelsHold) {
    for (int b = 0; b < 8; ++b) {
        rig r;
        const board_rec& br = boards[static_cast<std::size_t>(b)];
        reset_board(r.state.bank, br);
        expect_board_reads(r.state.bank, b, r.port, "reset");
        for (std::uint16_t i = 0; i < br.count; ++i) {
            const sound_rec& s = br.sounds[i];
            // Another sound on the same board set first, so shared lines and
            // shared clocks must keep their own values.
            const sound_rec& other = br.sounds[(i + 1) % br.count];
            set_field(r.state.bank, other, other.mask);
            flush_channel(r.state.bank, other);
            for (std::uint16_t val : values_for(s)) {
                set_field(r.state.bank, s, val);
                flush_channel(r.state.bank, s);
                expect_board_reads(r.state.bank, b, r.port, std::string(s.name) + "=" + std::to_string(val));
            }
        }
        reset_board(r.state.bank, br);
        expect_board_reads(r.state.bank, b, r.port, "second reset");
    }
}

TEST(Decode, ChangesListEachInputOnlyWhenItsValueChanges) {
    rig r;
    const board_rec& br = boards[2];
    reset_board(r.state.bank, br);
    const std::size_t after_reset = r.port.writes.size();
    set_field(r.state.bank, br.sounds[8], 5); // Music Volume: the only change on CH_SR16
    flush_channel(r.state.bank, br.sounds[8]);
    const board_view v = decode_events(2, events_of(r.port));
    std::vector<sound_change> later;
    for (const sound_change& c : v.changes)
        if (c.t_ns > r.port.writes[after_reset - 1].t_ns) later.push_back(c);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].sound, 8);
    EXPECT_EQ(later[0].value, 5);
    EXPECT_EQ(v.value_at(8, later[0].t_ns), 5);
    EXPECT_EQ(v.value_at(8, later[0].t_ns - 1), 0);
}

TEST(Decode, InputsStayUndefinedUntilTheBoardHasSeenThem) {
    // Half a shift-register send: no strobe yet, so nothing on CH_SR8_D0 is known.
    const std::vector<line_sample> half{{10, 0x80, 0xFF}, {20, 0x90, 0xFF}, {30, 0x80, 0xFF}};
    const board_view v = decode_lines(0, half);
    EXPECT_TRUE(v.final_values[0].has_value()); // a direct line is known from the first write
    for (std::uint16_t i = 3; i < 8; ++i) EXPECT_FALSE(v.final_values[i].has_value()) << i;
}

TEST(Decode, LatchTakesDataWhileEnableIsLowAndHoldsAfter) {
    // Board 7, address 3 (Shield, active-low): D3 low while D4 low, then D3
    // changes with D4 high again, which the latch must ignore.
    const std::vector<line_sample> s{
        {10, 0x13, 0xFF}, // address 3, data 0, enable high
        {20, 0x03, 0xFF}, // enable low: Shield line 0 = logical 1
        {30, 0x13, 0xFF}, // enable high: hold
        {40, 0x1B, 0xFF}, // data 1 with enable high: ignored
    };
    const board_view v = decode_lines(7, s);
    EXPECT_EQ(v.value_at(3, 15), std::nullopt);
    EXPECT_EQ(v.value_at(3, 20), 1);
    EXPECT_EQ(v.final_values[3], 1);
    EXPECT_FALSE(v.final_values[0].has_value()); // address 0 never written
}

TEST(Decode, UndefinedClockMakesTheShiftedBitsUndefined) {
    // A reset of board 0 whose clock line goes x midway: the strobe that
    // follows cannot present a known register.
    rig r;
    reset_board(r.state.bank, boards[0]);
    std::vector<line_sample> s = samples_from_events(events_of(r.port).data(), r.port.writes.size());
    ASSERT_EQ(s.size(), 27u);
    s[10].known = static_cast<std::uint8_t>(~D4);
    const board_view v = decode_lines(0, s);
    EXPECT_TRUE(v.final_values[0].has_value());
    EXPECT_FALSE(v.final_values[7].has_value());
}

// ---------------------------------------------------------------- identification

struct opening {
    const char* what;
    std::vector<line_sample> samples;
    bool prior;
};

std::vector<line_sample> reset_samples(int b, const std::string& then = {}) {
    rig r;
    const board_rec& br = boards[static_cast<std::size_t>(b)];
    reset_board(r.state.bank, br);
    for (char c : then) {
        const sound_rec& s = br.sounds[c - '0'];
        set_field(r.state.bank, s, static_cast<std::uint16_t>(get_field(r.state.bank, s) ^ 1u));
        flush_channel(r.state.bank, s);
    }
    return samples_from_events(events_of(r.port).data(), r.port.writes.size());
}

TEST(Decode, TheResetThatOpensTheRecordingNamesTheBoard) {
    for (int b = 0; b < 8; ++b) {
        EXPECT_EQ(identify_board(reset_samples(b)).board, b) << "reset alone, board " << b;
        EXPECT_EQ(identify_board(reset_samples(b, "0120")).board, b) << "reset and actions, board " << b;
        // An analyzer's capture: the idle lines before the program wrote, then the reset.
        for (std::uint8_t idle : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
            std::vector<line_sample> s{{0, idle, 0xFF}};
            for (line_sample x : reset_samples(b, "1")) s.push_back({x.t_ns + 5, x.level, x.known});
            EXPECT_EQ(identify_board(s, true).board, b) << "after idle " << int(idle) << ", board " << b;
        }
    }
}

TEST(Decode, NoResetOrAnAmbiguousOpeningNamesNoBoard) {
    EXPECT_EQ(identify_board({}).board, -1);
    // A toggle of board 0 with no reset before it.
    const board_guess g = identify_board({{1, 0x0C, 0xFF}});
    EXPECT_EQ(g.board, -1);
    EXPECT_TRUE(g.candidates.empty());
    // Every line low is a complete reset of no board; 0x18 alone fits board 5.
    EXPECT_EQ(identify_board({{1, 0x00, 0xFF}}).board, -1);
    EXPECT_EQ(identify_board({{1, 0x18, 0xFF}}).board, 5);
}

// ---------------------------------------------------------------- reading files

bool parse(const std::string& text, recording& rec, std::string& err) { return parse_recording(text, "rec", rec, err); }

TEST(Decode, TraceLinesGiveThePortWritesAndSkipTheTimer) {
    recording rec;
    std::string err;
    ASSERT_TRUE(parse("0.000001000 43 34\n0.000002000 40 00\n0.5 278 0E\r\n\n1.000000001 278 ff\n", rec, err)) << err;
    EXPECT_FALSE(rec.vcd);
    EXPECT_EQ(rec.port, 0x278);
    ASSERT_EQ(rec.samples.size(), 2u);
    EXPECT_EQ(rec.samples[0].t_ns, 500'000'000u);
    EXPECT_EQ(rec.samples[0].level, 0x0E);
    EXPECT_EQ(rec.samples[1].t_ns, 1'000'000'001u);
    EXPECT_EQ(rec.samples[1].level, 0xFF);
}

// The note a recording carries where its output was lost: in a trace, in a
// VCD, and a trace lost before its first write; other comments are no note.
TEST(Decode, TheNoteOfALostOutputGivesWhereItWasLost) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> lost_ns;
        std::size_t samples;
    } cases[] = {
        {"0.5 278 0E\n# 0.700000000 output lost: nothing after this reached the board\n0.8 43 36\n", 700'000'000u, 1},
        {"# 0.000000100 output lost: nothing after this reached the board\n", 100u, 0},
        {"0.5 278 0E\n# 0.6 a remark\n", std::nullopt, 1},
        {"$timescale 1ns $end\n$var wire 1 ! d0 $end\n$enddefinitions $end\n#5\n1!\n#9\n"
         "$comment output lost: nothing after this reached the board $end\n",
         9u, 1},
        {"$timescale 1ns $end\n$var wire 1 ! d0 $end\n$enddefinitions $end\n#5\n1!\n$comment other $end\n",
         std::nullopt, 1},
    };
    for (const auto& c : cases) {
        recording rec;
        std::string err;
        ASSERT_TRUE(parse(c.text, rec, err)) << err << "\n" << c.text;
        EXPECT_EQ(rec.output_lost_ns, c.lost_ns) << c.text;
        EXPECT_EQ(rec.samples.size(), c.samples) << c.text;
    }
}

TEST(Decode, APortAtTheTimersCounterAddressKeepsItsOwnWrites) {
    recording rec;
    std::string err;
    ASSERT_TRUE(parse("0.1 43 34\n0.1 40 00\n0.1 40 00\n0.2 40 1C\n0.3 43 00\n0.4 40 1D\n0.5 43 36\n"
                      "0.5 40 00\n0.5 40 00\n",
                      rec, err))
        << err;
    EXPECT_EQ(rec.port, 0x40);
    ASSERT_EQ(rec.samples.size(), 2u);
    EXPECT_EQ(rec.samples[0].level, 0x1C);
    EXPECT_EQ(rec.samples[1].level, 0x1D);
}

TEST(Decode, VcdLayoutsFromOtherToolsReadTheSame) {
    // Lines D1 then D4 high, the same in each layout.
    const std::vector<std::pair<const char*, std::string>> files{
        {"scalars, sigrok style",
         "$date today $end\n$version sigrok $end\n$timescale 1 us $end\n$scope module top $end\n"
         "$var wire 1 ! D0 $end\n$var wire 1 \" D1 $end\n$var wire 1 # D2 $end\n$var wire 1 $ D3 $end\n"
         "$var wire 1 % D4 $end\n$var wire 1 & D5 $end\n$var wire 1 ' D6 $end\n$var wire 1 ( D7 $end\n"
         "$upscope $end\n$enddefinitions $end\n#0 0! 0\" 0# 0$ 0% 0& 0' 0(\n#2 1\"\n#5\n1%\n"},
        {"vector only, 10 ns",
         "$timescale 10ns $end\n$scope module a $end $scope module b $end\n$var wire 8 v data [7:0] $end\n"
         "$upscope $end $upscope $end\n$enddefinitions $end\n$dumpvars\nb0 v\n$end\n#200\nb10 v\n#500\nb10010 v\n"},
        {"bit-selected wires, ps",
         "$timescale 100 ps $end\n$var wire 1 a d [0] $end\n$var wire 1 b d [1] $end\n$var wire 1 c d[2] $end\n"
         "$var wire 1 e d [3] $end\n$var wire 1 f d [4] $end\n$var wire 1 g d [5] $end\n$var wire 1 h d [6] $end\n"
         "$var wire 1 i d [7] $end\n$enddefinitions $end\n#0\n$dumpvars 0a 0b 0c 0e 0f 0g 0h 0i $end\n"
         "#20000 1b\n#50000 1f\n"},
    };
    for (const auto& [what, text] : files) {
        recording rec;
        std::string err;
        ASSERT_TRUE(parse(text, rec, err)) << what << ": " << err;
        EXPECT_TRUE(rec.vcd);
        ASSERT_EQ(rec.samples.size(), 3u) << what;
        EXPECT_EQ(rec.samples[0].known, 0xFF) << what;
        EXPECT_EQ(rec.samples[0].level, 0x00) << what;
        EXPECT_EQ(rec.samples[1].t_ns, 2000u) << what;
        EXPECT_EQ(rec.samples[1].level, 0x02) << what;
        EXPECT_EQ(rec.samples[2].t_ns, 5000u) << what;
        EXPECT_EQ(rec.samples[2].level, 0x12) << what;
    }
}

TEST(Decode, BadInputIsOneLineNamingTheFileAndLine) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "kvbench: rec:1: empty: not a trace nor a VCD"},
        {"\n\nhello world\n", "kvbench: rec:3: not a trace nor a VCD"},
        {"0.1 278 0E\n0.2 278\n", "kvbench: rec:2: expected \"seconds address byte\""},
        {"0.1 278 0E\nx.2 278 0E\n", "kvbench: rec:2: bad time stamp"},
        {"0.1 278 0E\n0.2 27G 0E\n", "kvbench: rec:2: bad port address"},
        {"0.1 278 0E\n0.2 278 100\n", "kvbench: rec:2: bad data byte"},
        {"0.1 278 0E\n0.2 278 0E\n0.15 278 0E\n", "kvbench: rec:3: time goes backwards"},
        {"0.1234567891 278 0E\n", "kvbench: rec:1: bad time stamp"},
        {"$timescale 1 ns $end\n$var wire 1 ! d0 $end\n", "kvbench: rec:2: VCD ends before $enddefinitions"},
        {"$timescale 3 ns $end\n", "kvbench: rec:1: bad timescale \"3ns\""},
        {"$var wire 1 ! clk $end\n$enddefinitions $end\n", "kvbench: rec:2: no data lines d0-d7"},
        {"$var wire 1 ! d0 $end\n$enddefinitions $end\n#5\n1!\n#3\n", "kvbench: rec:5: time goes backwards"},
        {"$var wire 1 ! d0 $end\n$enddefinitions $end\n#5\n1!\n#x\n", "kvbench: rec:5: bad time stamp"},
        {"$var wire 1 ! d0 $end\n$enddefinitions $end\n#5\nq!\n", "kvbench: rec:4: unexpected \"q!\""},
        {"$var wire 8 ! data $end\n$enddefinitions $end\n#5\nb102 !\n", "kvbench: rec:4: bad vector value"},
        {"$var wire 1 ! d0\n", "kvbench: rec:1: $var without $end"},
        {std::string("0.1 278 0E\n\0\n", 13), "kvbench: rec:1: binary data: not a trace nor a VCD"},
    };
    for (const auto& [text, want] : cases) {
        recording rec;
        std::string err;
        EXPECT_FALSE(parse(text, rec, err)) << want;
        EXPECT_EQ(err.rfind(want, 0), 0u) << "got: " << err << "\nwant: " << want;
        EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    }
}

TEST(Decode, AMissingOrUnreadableFileIsAnErrorNamingIt) {
    recording rec;
    std::string err;
    EXPECT_FALSE(read_recording("/nonexistent/kv.trace", rec, err));
    EXPECT_EQ(err, "kvbench: cannot read /nonexistent/kv.trace: No such file or directory");
    // A directory opens, but does not read: it is no empty recording.
    EXPECT_FALSE(read_recording("/", rec, err));
    EXPECT_EQ(err, "kvbench: cannot read /: Is a directory");
}

// Our own VCD, read back, decodes the same as the events it was made from.
TEST(Decode, OurVcdDecodesLikeTheEventsItRecords) {
    rig r;
    const board_rec& br = boards[2];
    reset_board(r.state.bank, br);
    for (std::uint16_t i = 0; i < br.count; ++i) {
        set_field(r.state.bank, br.sounds[i], br.sounds[i].mask);
        flush_channel(r.state.bank, br.sounds[i]);
    }
    std::vector<port_event> ev = events_of(r.port);
    // Writes in one nanosecond, as a fast port may produce them.
    for (std::size_t k = 0; k < ev.size(); ++k) ev[k].t_ns = 1000 + k / 3;
    const std::string path = ::testing::TempDir() + "kv_decode_roundtrip.vcd";
    {
        vcd_file f(path);
        ASSERT_TRUE(f.ok());
        f.take(ev.data(), ev.size());
    }
    recording rec;
    std::string err;
    ASSERT_TRUE(read_recording(path, rec, err)) << err;
    EXPECT_EQ(identify_board(rec.samples, rec.vcd).board, 2);
    const board_view v = decode_lines(2, rec.samples);
    for (std::uint16_t i = 0; i < br.count; ++i) EXPECT_EQ(v.final_values[i], br.sounds[i].mask) << br.sounds[i].name;
    std::remove(path.c_str());
}

} // namespace
} // namespace kv::test
