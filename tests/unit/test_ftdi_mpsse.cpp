// SPDX-License-Identifier: GPL-3.0-or-later
// --ftdi-mpsse on a stand-in bus: the command streams (waits to the clock,
// each send's SET_HIGH writes), which chips and channels take it, the open
// sequence, a pulse as one transfer timed by the chip, and a stop mid-hold.
#include <gtest/gtest.h>

#include <memory>

#include "port/ftdi_mpsse.h"
#include "port/ftdi_mpsse_port.h"
#include "port/ftdi_port.h"
#include "process/stop.h"
#include "support/fake_ftdi.h"
#include "support/fakes.h"
#include "time/clock.h"

namespace kv::test {
namespace {

using namespace kv::mpsse;

// The clocks a stream's clock-only commands last, and the longest one.
struct wait_sum {
    std::uint64_t clocks = 0, longest = 0;
    bool only_waits = true;
};
wait_sum sum_waits(const std::vector<std::uint8_t>& s) {
    wait_sum w;
    for (std::size_t i = 0; i < s.size();) {
        std::uint64_t c = 0;
        if (s[i] == CLOCK_BITS) {
            c = s[i + 1] + 1u;
            i += 2;
        } else if (s[i] == CLOCK_BYTES) {
            c = (s[i + 1] + 256u * s[i + 2] + 1u) * 8u;
            i += 3;
        } else {
            w.only_waits = false;
            ++i;
        }
        w.clocks += c;
        w.longest = std::max(w.longest, c);
    }
    return w;
}

TEST(FtdiMpsse, WaitsLastExactlyTheirClocksInCommandsOfAFewMs) {
    static_assert(TCK_HZ == 1'000'000 && CLOCK_NS == 1000);
    for (std::uint64_t clocks : {1ull, 7ull, 8ull, 9ull, 15ull, 16ull, 4'999ull, 5'000ull, 5'001ull, 26'317ull, 894'755ull}) {
        std::vector<std::uint8_t> s;
        append_wait(s, clocks);
        const wait_sum w = sum_waits(s);
        EXPECT_TRUE(w.only_waits) << clocks;
        EXPECT_EQ(w.clocks, clocks);
        EXPECT_LE(w.longest, MAX_WAIT_CLOCKS) << clocks;
    }
    // A delay unit (26,316,306 ns) is 26,317 clocks: rounded up, never short.
    EXPECT_EQ(clocks_for(26'316'306), 26'317u);
    EXPECT_EQ(clocks_for(26'317'000), 26'317u);
    EXPECT_EQ(byte_clocks_for(500'000), 2u);
    EXPECT_EQ(byte_clocks_for(3'000), 334u);
}

TEST(FtdiMpsse, SetUpIsTheOneMegahertzClockWithTheExtrasOffAndTheCPinsLeftAlone) {
    EXPECT_EQ(setup_commands(), (std::vector<std::uint8_t>{0x8A, 0x97, 0x8D, 0x85, 0x86, 29, 0, 0x80, 0x00, 0x01}));
}

// A pulse: the on send's bytes a byte time apart, the hold from its last
// byte to the off send's first, the off send, then read-back and flush.
TEST(FtdiMpsse, APulseIsItsSendsWritesAndTheHoldOnTheClock) {
    const std::uint8_t on[] = {0x11, 0x13, 0x11}, off[] = {0x10, 0x12, 0x10};
    const stream_send sends[] = {{on, 3, 0}, {off, 3, 26'316'306}};
    std::vector<std::uint8_t> s;
    send_clocks at[2];
    const std::uint64_t total = build_stream(sends, 2, 2, true, s, at);
    std::vector<std::uint8_t> want;
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) append_wait(want, 2);
        want.insert(want.end(), {0x82, on[i], 0xFF});
    }
    append_wait(want, 26'317);
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) append_wait(want, 2);
        want.insert(want.end(), {0x82, off[i], 0xFF});
    }
    append_wait(want, 2);
    want.insert(want.end(), {0x83, 0x87});
    EXPECT_EQ(s, want);
    EXPECT_EQ(at[0].first, 0u);
    EXPECT_EQ(at[0].last, 4u);
    EXPECT_EQ(at[1].first, 4u + 26'317u);
    EXPECT_EQ(at[1].last, 4u + 26'317u + 4u);
    EXPECT_EQ(total, at[1].last + 2u);
    // A hold of 0 still keeps the on byte a byte time.
    s.clear();
    const stream_send zero[] = {{on, 1, 0}, {off, 1, 0}};
    EXPECT_EQ(build_stream(zero, 2, 2, false, s, at), 4u);
    EXPECT_EQ(s, (std::vector<std::uint8_t>{0x82, 0x11, 0xFF, 0x8E, 0x01, 0x82, 0x10, 0xFF, 0x8E, 0x01}));
}

struct opened {
    std::unique_ptr<output_port> port;
    std::string error;
    fake_ftdi* bus = nullptr;
};

opened open_mpsse(fake_ftdi_log& log, usb_device_info dev, int channel = 0, bool answers = true) {
    auto sys = std::make_unique<fake_ftdi>(log);
    sys->attached = {dev};
    sys->mpsse_answers = answers;
    opened o;
    o.bus = sys.get();
    ftdi_request req;
    req.channel = channel;
    req.mpsse = true;
    o.port = open_ftdi_port(req, std::move(sys), o.error);
    if (o.port == nullptr) o.bus = nullptr;
    return o;
}

TEST(FtdiMpsse, OpenEntersSynchronisesAndSetsUpBeforeAnySend) {
    fake_ftdi_log log;
    const opened o = open_mpsse(log, ft2232h(), 1);
    ASSERT_NE(o.port, nullptr) << o.error;
    EXPECT_STREQ(o.port->describe(), "FT2232H at d:1/2 channel B");
    // No baud rate (MPSSE has its own clock), no pin driven yet.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"open 1/2 1", "mpsse", "write 2", "write 2", "write 10"}));
    ASSERT_EQ(log.transfers.size(), 3u);
    EXPECT_EQ(log.transfers[0], (std::vector<std::uint8_t>{0xAA, 0x87}));
    EXPECT_EQ(log.transfers[1], (std::vector<std::uint8_t>{0xAB, 0x87}));
    EXPECT_EQ(log.transfers[2], setup_commands());
}

TEST(FtdiMpsse, ChipsWithoutEightCPinsAreRefusedNamingTheBitBangWiring) {
    struct refusal {
        usb_device_info dev;
        int channel;
        const char* error;
    };
    for (const refusal& c : std::vector<refusal>{
             {ft232r(), 0,
              "kvbench: the FT232R at d:1/2 has no MPSSE with eight C pins for --ftdi-mpsse (an FT232H, or channel A "
              "or B of an FT2232H, has); drop --ftdi-mpsse to bit-bang D0-D7 on TXD RXD RTS CTS DTR DSR DCD RI"},
             {{1, 2, 0x0403, 0x6011, 0x0800}, 1,
              "kvbench: the FT4232H at d:1/2 has no MPSSE with eight C pins for --ftdi-mpsse (an FT232H, or channel "
              "A or B of an FT2232H, has); drop --ftdi-mpsse to bit-bang D0-D7 on BDBUS0-7"},
             {ft232h(), 1, "kvbench: the FT232H at d:1/2 has channel A only, no channel B: drop --ftdi-channel B"},
         }) {
        fake_ftdi_log log;
        const opened o = open_mpsse(log, c.dev, c.channel);
        EXPECT_EQ(o.port, nullptr);
        EXPECT_EQ(o.error, c.error);
        EXPECT_TRUE(log.transfers.empty());
        for (const std::string& call : log.calls) EXPECT_NE(call, "mpsse");
    }
    // FT2232H channel C and D have no MPSSE at all.
    fake_ftdi_log log;
    const opened o = open_mpsse(log, ft2232h(), 2);
    EXPECT_EQ(o.port, nullptr);
    EXPECT_NE(o.error.find("has no channel C"), std::string::npos) << o.error;
}

TEST(FtdiMpsse, AChipThatDoesNotEchoTheBadCommandIsRefusedInOneLine) {
    fake_ftdi_log log;
    const opened o = open_mpsse(log, ft232h(), 0, false);
    EXPECT_EQ(o.port, nullptr);
    EXPECT_EQ(o.error, "kvbench: the FT232H at d:1/2 did not answer as an MPSSE engine (no echo of the bad command "
                       "0xAA); unplug it and plug it in again");
}

port_bytes send_of(std::initializer_list<std::uint8_t> bytes, std::size_t taken) {
    port_bytes s;
    for (std::uint8_t b : bytes) s.add(b);
    s.taken = taken;
    return s;
}

// The whole pulse goes out as one transfer; the host then sleeps until the
// chip is done and reads the one answer. The reports are the chip's times.
TEST(FtdiMpsse, APulseIsOneTransferAndTheHostSleepsForItsAnswer) {
    clear_stop();
    hook_clock clock(1);
    bind_clock(&clock);
    std::vector<std::uint64_t> sleeps;
    clock.on_wait = [&](std::uint64_t until) { sleeps.push_back(until); };
    fake_ftdi_log log;
    opened o = open_mpsse(log, ft232h());
    ASSERT_NE(o.port, nullptr) << o.error;
    const std::size_t before = log.transfers.size();
    const port_bytes on = send_of({0x11, 0x13, 0x11}, 1), off = send_of({0x10, 0x12, 0x10}, 1);
    const timed_send seq[] = {{&on, 0}, {&off, 26'316'306}};
    send_report reports[2];
    const std::optional<std::size_t> done = o.port->send_sequence(seq, 2, reports, plain_watch());
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, 2u);
    ASSERT_EQ(log.transfers.size(), before + 1) << "one transfer for the pulse";
    EXPECT_EQ(log.transfers.back().back(), 0x87);
    EXPECT_TRUE(o.bus->answers.empty()) << "the read-back was read";
    ASSERT_EQ(sleeps.size(), 1u);
    // The host's times: submit, then the chip's edges from the hand-over.
    const std::uint64_t written = reports[0].first_ns;
    EXPECT_GT(written, reports[0].submit_ns);
    EXPECT_EQ(reports[0].taken_ns, written + 2'000);
    EXPECT_EQ(reports[0].last_ns, written + 4'000);
    EXPECT_EQ(reports[1].first_ns - reports[0].last_ns, 26'317'000u);
    EXPECT_EQ(reports[1].taken_ns - reports[0].taken_ns, 26'317'000u + 4'000u);
    EXPECT_EQ(sleeps[0], reports[1].last_ns + 2'000) << "asleep to the chip's end, no spin";
    EXPECT_GT(reports[1].done_ns, sleeps[0]);
    EXPECT_EQ(reports[0].done_ns, reports[1].done_ns);
    bind_clock(nullptr);
}

// A stop in the hold: what the chip has not begun is purged, and the
// sequence reports the on send alone, so the caller sends the off at once.
TEST(FtdiMpsse, AStopInTheHoldPurgesTheRestAndCountsTheSendsBegun) {
    clear_stop();
    hook_clock clock(1);
    bind_clock(&clock);
    clock.on_wait = [&](std::uint64_t) {
        clock.advance(3'000'000); // 3 ms into the hold
        request_stop(143);
    };
    fake_ftdi_log log;
    opened o = open_mpsse(log, ft232h());
    ASSERT_NE(o.port, nullptr) << o.error;
    const port_bytes on = send_of({0x01}, 0), off = send_of({0x00}, 0);
    const timed_send seq[] = {{&on, 0}, {&off, 26'316'306}};
    send_report reports[2];
    EXPECT_EQ(o.port->send_sequence(seq, 2, reports, plain_watch()), std::optional<std::size_t>(1));
    EXPECT_EQ(log.calls.back(), "purge");
    EXPECT_TRUE(reports[0].wrote);
    EXPECT_EQ(o.port->fault(), "");
    clear_stop();
    bind_clock(nullptr);
}

// A chip that took the whole pulse and then never answered: every send is
// reported as taken, none confirmed, and the loss line says the off and the
// reset may not have reached the board.
TEST(FtdiMpsse, NoAnswerAfterTheHandOverReportsTheSendsTakenAndUnconfirmed) {
    clear_stop();
    hook_clock clock(1);
    bind_clock(&clock);
    fake_ftdi_log log;
    opened o = open_mpsse(log, ft232h());
    ASSERT_NE(o.port, nullptr) << o.error;
    o.bus->mpsse_answers = false; // gone silent after the set-up
    const port_bytes on = send_of({0x01}, 0), off = send_of({0x00}, 0);
    const timed_send seq[] = {{&on, 0}, {&off, 26'316'306}};
    send_report reports[2];
    EXPECT_EQ(o.port->send_sequence(seq, 2, reports, plain_watch()), std::optional<std::size_t>(2));
    for (const send_report& r : reports) {
        EXPECT_TRUE(r.wrote);
        EXPECT_FALSE(r.confirmed);
        EXPECT_EQ(r.done_ns, 0u);
    }
    EXPECT_EQ(reports[1].first_ns - reports[0].last_ns, 26'317'000u) << "the chip's times, as when it answers";
    EXPECT_EQ(o.port->fault(), "kvbench: lost the FTDI adapter FT232H at d:1/2 (no answer from the chip within 500 ms; "
                               "unplugged?): it took the last pulse or burst without confirming it, so its off and "
                               "the board's reset may not have reached the board");
    bind_clock(nullptr);
}

// What does not fit the chip's buffer is left to the write loop.
TEST(FtdiMpsse, AStreamLongerThanTheChipsBufferIsLeftToTheWriteLoop) {
    fake_ftdi_log log;
    opened o = open_mpsse(log, ft232h());
    ASSERT_NE(o.port, nullptr) << o.error;
    const std::size_t calls = log.calls.size();
    const port_bytes on = send_of({0x01}, 0), off = send_of({0x00}, 0);
    const timed_send seq[] = {{&on, 0}, {&off, 10'000'000'000ull}}; // 2000 waits of 5 ms
    send_report reports[2];
    EXPECT_FALSE(o.port->send_sequence(seq, 2, reports, plain_watch()));
    EXPECT_EQ(log.calls.size(), calls);
}

} // namespace
} // namespace kv::test
