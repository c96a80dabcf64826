// SPDX-License-Identifier: GPL-3.0-or-later
// The FTDI backend on a stand-in bus: which adapter it takes, every way that
// can fail, one transfer per channel send, and what it does to the chip's
// bit mode at the first write and at the end.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "app/options.h"
#include "port/output_table.h"
#include "port/parport_output.h"
#include "port/ftdi_port.h"
#include "support/bench_rig.h"
#include "support/fake_ftdi.h"

namespace kv::test {
namespace {

// Result of one open: on success port is set, and on failure it is null and error holds the
// message for the user.
struct opened {
    std::unique_ptr<output_port> port;
    std::string error;
};

// Opens an adapter through the same open_ftdi_port call the program's backend offers, with the USB
// side replaced by a fake. The log belongs to the caller and is handed over by reference, because
// the fake itself moves into open_ftdi_port and may be gone when the test looks: after a failed
// open, or once the port is destroyed, the calls can still be read from the log.
opened open_with(fake_ftdi_log& log, const std::vector<usb_device_info>& attached, ftdi_request req = {},
                 ftdi_open_result result = ftdi_open_result::ok, int baud_result = 0) {
    auto sys = std::make_unique<fake_ftdi>(log);
    sys->attached = attached;
    // Serials are keyed by bus and address, not by chip: whatever a test places at 1/2 has serial
    // A1 and whatever it places at 1/3 has B2. Adapters at other addresses have no serial here.
    sys->serials = {{{1, 2}, "A1"}, {{1, 3}, "B2"}};
    sys->open_result = result;
    // No permission on the node: no serial over USB either (sysfs has it).
    if (result == ftdi_open_result::access) sys->serial_error = EACCES;
    sys->baud_result = baud_result;
    opened o;
    o.port = open_ftdi_port(req, std::move(sys), o.error);
    return o;
}

// One way for an open to fail: what is plugged in, what the user asked for, and what the fake
// answers. An empty description stands for no choice by the user, and channel counts from 0 for A,
// so 2 asks for channel C. The result and baud_result fields script the two later steps, opening
// the channel and setting its rate, and stay at ok and 0 where the failure comes earlier.
struct failure_case {
    const char* name;
    std::vector<usb_device_info> attached;
    std::string description;
    int channel;
    ftdi_open_result result;
    int baud_result;
    std::vector<std::string> said; // parts of the one-line error
};

class FtdiFailure : public ::testing::TestWithParam<failure_case> {};

// Each case must end with a null port and one line of text. rfind with position 0 can match at the
// very start alone, so comparing with 0 checks a prefix, and comparing with npos checks that the
// prefix is absent. Calls such as open and baud may be in the log, since a refused rate is found
// out after the channel is open, but a bitbang or write call would mean that the pins had been
// touched before the failure.
TEST_P(FtdiFailure, OneLineNamingTheAdapterAndTheFixAndNothingWritten) {
    const failure_case& c = GetParam();
    fake_ftdi_log log;
    const opened o = open_with(log, c.attached, {c.description, c.channel, FTDI_DEFAULT_RATE}, c.result, c.baud_result);
    EXPECT_EQ(o.port, nullptr);
    EXPECT_EQ(o.error.rfind("kvbench: ", 0), 0u) << o.error;
    EXPECT_EQ(o.error.find('\n'), std::string::npos) << o.error;
    for (const std::string& part : c.said) EXPECT_NE(o.error.find(part), std::string::npos) << part << " in: " << o.error;
    for (const std::string& call : log.calls) {
        EXPECT_EQ(call.rfind("bitbang", 0), std::string::npos) << call;
        EXPECT_EQ(call.rfind("write", 0), std::string::npos) << call;
    }
}

// The first field becomes part of the test's name, so it must be unique and hold letters, digits
// or underscores alone, as gtest demands. ZeroPaddedAddressIsDecimal puts the adapter at address 8
// on purpose: 010 read as octal would be 8 and match, read as decimal it is 10 and matches
// nothing. In PermissionDeniedBySerial the serial cannot be read over USB, yet the s: form must
// still find its adapter, so that the user hears about the permission and not that no adapter
// matches.
INSTANTIATE_TEST_SUITE_P(Ftdi, FtdiFailure, ::testing::Values(
    failure_case{"NoneAttached", {}, "", 0, ftdi_open_result::ok, 0, {"no FTDI adapter found", "--probe"}},
    failure_case{"OnlyOtherDevices", {a_mouse()}, "", 0, ftdi_open_result::ok, 0, {"no FTDI adapter found"}},
    failure_case{"SeveralListed", {ft232h(2), ft232r(3)}, "", 0, ftdi_open_result::ok, 0,
                 {"2 FTDI adapters found", "--ftdi=DEVICE", "FT232H serial A1 (--ftdi=s:0x0403:0x6014:A1)",
                  "FT232R serial B2 (--ftdi=s:0x0403:0x6001:B2)"}},
    failure_case{"NoMatch", {ft232h()}, "d:1/9", 0, ftdi_open_result::ok, 0,
                 {"no FTDI adapter matches --ftdi=d:1/9", "--probe"}},
    failure_case{"NoSuchSerial", {ft232h()}, "s:0x0403:0x6014:ZZ", 0, ftdi_open_result::ok, 0, {"no FTDI adapter matches"}},
    failure_case{"BadDescription", {ft232h()}, "x:1/2", 0, ftdi_open_result::ok, 0,
                 {"--ftdi=x:1/2 is not an FTDI device description", "d:BUS/ADDR"}},
    failure_case{"FourLineChip", {ft230x()}, "", 0, ftdi_open_result::ok, 0,
                 {"FT-X at d:1/2 cannot bit-bang eight lines", "FT232H, FT2232H, FT4232H or FT232R"}},
    failure_case{"OnlyAFourLineChipBesidesOthers", {a_mouse(1), ft230x(2)}, "", 0, ftdi_open_result::ok, 0,
                 {"FT-X at d:1/2 cannot bit-bang eight lines"}},
    failure_case{"NotAnFtdiChip", {a_mouse()}, "d:1/3", 0, ftdi_open_result::ok, 0,
                 {"device 046d:c077 at d:1/3 cannot bit-bang eight lines"}},
    failure_case{"NoChannelBOnASingleChannelChip", {ft232h()}, "", 1, ftdi_open_result::ok, 0,
                 {"the FT232H at d:1/2 has channel A only, no channel B: drop --ftdi-channel B"}},
    failure_case{"NoChannelC", {ft2232h()}, "", 2, ftdi_open_result::ok, 0, {"has no channel C (it has channels A-B)"}},
    failure_case{"PermissionDenied", {ft232h()}, "", 0, ftdi_open_result::access, 0,
                 {"no permission to open the FT232H at d:1/2 (/dev/bus/usb/001/002)", "contrib/udev/60-kvbench.rules",
                  "plugdev", "log in again"}},
    failure_case{"PermissionDeniedBySerial", {ft232h()}, "s:0x0403:0x6014:A1", 0, ftdi_open_result::access, 0,
                 {"no permission to open the FT232H at d:1/2 (/dev/bus/usb/001/002)", "plugdev"}},
    failure_case{"ZeroPaddedAddressIsDecimal", {ft232h(8)}, "d:001/010", 0, ftdi_open_result::ok, 0,
                 {"no FTDI adapter matches --ftdi=d:001/010"}},
    failure_case{"HexBusAddressRefused", {ft232h()}, "d:0x1/0x2", 0, ftdi_open_result::ok, 0,
                 {"--ftdi=d:0x1/0x2 is not an FTDI device description", "decimal"}},
    failure_case{"Busy", {ft2232h()}, "", 1, ftdi_open_result::busy, 0,
                 {"FT2232H at d:1/2 channel B is busy: another program has it open"}},
    failure_case{"SerialDriverStays", {ft232h()}, "", 0, ftdi_open_result::detach_failed, 0,
                 {"serial driver", "could not be detached", "sudo rmmod ftdi_sio"}},
    failure_case{"Unplugged", {ft232h()}, "", 0, ftdi_open_result::gone, 0, {"went away", "plug it in again"}},
    failure_case{"RateRefused", {ft232h()}, "", 0, ftdi_open_result::ok, -1, {"refused the byte rate 500000", "--ftdi-rate"}}),
    [](const ::testing::TestParamInfo<failure_case>& i) { return std::string(i.param.name); });

// One request that must succeed. open_call is the log's entry, bus/address and then the channel as
// a number from 0, and name is the text of describe(), which adds a channel letter for the FT2232H
// but none for the single-channel FT232H.
struct choice_case {
    std::string description;
    int channel;
    const char* open_call;
    const char* name;
};

// The same three devices serve each request: a mouse at 1/1, an FT232H at 1/2 and an FT2232H at
// 1/3. The first entry in the log shows which one was opened, for instance "open 1/3 1" for d:1/3
// with channel B.
TEST(Ftdi, DescriptionAndChannelChooseTheAdapter) {
    const std::vector<usb_device_info> bus{a_mouse(1), ft232h(2), ft2232h(3)};
    for (const choice_case& c : std::vector<choice_case>{
             {"", 0, "open 1/2 0", "FT232H at d:1/2"}, // the mouse is no candidate
             {"d:1/3", 1, "open 1/3 1", "FT2232H at d:1/3 channel B"},
             {"s:0x0403:0x6010:B2", 0, "open 1/3 0", "FT2232H at d:1/3 channel A"},
             {"i:0x0403:0x6014", 0, "open 1/2 0", "FT232H at d:1/2"},
             {"i:0403:6010:0", 0, "open 1/3 0", "FT2232H at d:1/3 channel A"}, // hex as lsusb prints them
             {"s:0403:6010:B2", 0, "open 1/3 0", "FT2232H at d:1/3 channel A"},
             {"i:0X403:0X6014", 0, "open 1/2 0", "FT232H at d:1/2"},
             {"d:001/003", 0, "open 1/3 0", "FT2232H at d:1/3 channel A"}, // as lsusb and /dev/bus/usb write it
         }) {
        fake_ftdi_log log;
        ftdi_request req{c.description, c.channel, FTDI_DEFAULT_RATE};
        std::vector<usb_device_info> attached = bus;
        if (c.description.empty()) attached.pop_back(); // otherwise two candidates
        const opened o = open_with(log, attached, req);
        ASSERT_NE(o.port, nullptr) << c.description << ": " << o.error;
        // Both sides are C strings, so STREQ is needed to compare the characters and not the
        // pointers.
        EXPECT_STREQ(o.port->describe(), c.name);
        // front() on an empty vector is undefined, so an empty log has to end the test here.
        ASSERT_FALSE(log.calls.empty());
        EXPECT_EQ(log.calls.front(), c.open_call) << c.description;
    }
}

// The option takes its device after an equals sign. In "--ftdi 378" the 378 is therefore a
// separate argument: the description stays empty, and the word is kept as text in port_arg and
// read as hex into address 0x378. The letter D becomes channel 3, counting from A as 0.
TEST(Ftdi, AWordAfterTheOptionIsThePortAddressNotTheDevice) {
    char* argv[] = {const_cast<char*>("kvbench"), const_cast<char*>("--ftdi"), const_cast<char*>("378"),
                    const_cast<char*>("--ftdi-channel=D")};
    options f;
    std::string err;
    ASSERT_TRUE(parse_options(4, argv, f, err)) << err;
    ASSERT_EQ(f.output, &ftdi_output);
    // The downcast is unchecked and valid because the assertion above has established that the
    // FTDI row was chosen, whose settings are an ftdi_config.
    const ftdi_request& req = static_cast<const ftdi_config&>(*f.output_settings).req;
    EXPECT_EQ(req.description, "");
    EXPECT_STREQ(f.port_arg, "378");
    EXPECT_EQ(f.output_settings->address, 0x378);
    EXPECT_EQ(req.channel, 3);
}

// The FT-X at 1/2 comes first on the bus but is passed over, which leaves the FT232R as the single
// candidate. Were it counted, the open would fail with two adapters to choose from. Where an FT-X
// is the sole FTDI chip, the FourLineChip case above expects an error about it instead.
TEST(Ftdi, WithoutAChoiceAChipThatCannotBitBangIsNoCandidate) {
    fake_ftdi_log log;
    const opened o = open_with(log, {ft230x(2), ft232r(3)});
    ASSERT_NE(o.port, nullptr) << o.error;
    EXPECT_EQ(log.calls.front(), "open 1/3 0");
}

// The index starts at 0, so 1 means the second FT232H, the one at address 3.
TEST(Ftdi, IndexCountsTheAdaptersWithThoseIds) {
    fake_ftdi_log log;
    const opened o = open_with(log, {ft232h(2), ft232h(3)}, {"i:0x0403:0x6014:1", 0, FTDI_DEFAULT_RATE});
    ASSERT_NE(o.port, nullptr) << o.error;
    EXPECT_EQ(log.calls.front(), "open 1/3 0");
}

// Bus and address are decimal, zero-padded as lsusb prints them: with
// adapters at 8 and 10, d:001/010 is the one at 10, never 8 (010 octal).
TEST(Ftdi, ZeroPaddedBusAndAddressAreDecimal) {
    fake_ftdi_log log;
    const opened o = open_with(log, {ft232h(8), ft232h(10)}, {"d:001/010", 0, FTDI_DEFAULT_RATE});
    ASSERT_NE(o.port, nullptr) << o.error;
    EXPECT_EQ(log.calls.front(), "open 1/10 0");
    // The parser on its own, with a number that tells the bases apart: 012 is 12 in decimal and
    // would be 10 in octal.
    const auto sel = parse_ftdi_description("d:001/012");
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->bus, 1u);
    EXPECT_EQ(sel->address, 12u);
}

TEST(Ftdi, DescriptionsParseAsLibftdiReadsThem) {
    auto sel = parse_ftdi_description("d:3/17");
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->by, ftdi_selector::kind::bus_address);
    EXPECT_EQ(sel->bus, 3u);
    EXPECT_EQ(sel->address, 17u);
    // The serial keeps its space: it is the rest of the text after the product id and its colon.
    sel = parse_ftdi_description("s:0x0403:0x6001:A9 X");
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->vendor, 0x0403u);
    EXPECT_EQ(sel->product, 0x6001u);
    EXPECT_EQ(sel->serial, "A9 X");
    sel = parse_ftdi_description("i:0x0403:0x6014:2");
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->index, 2u);
    // lsusb's "ID 0403:6014", read as hex: never 0403 as octal 259 or 1027 as decimal.
    for (const char* lsusb : {"i:0403:6014", "i:403:6014", "i:0x0403:6014", "s:0403:6014:A1", "i:0403:6014:10"}) {
        sel = parse_ftdi_description(lsusb);
        ASSERT_TRUE(sel) << lsusb;
        EXPECT_EQ(sel->vendor, 0x0403u) << lsusb;
        EXPECT_EQ(sel->product, 0x6014u) << lsusb;
    }
    // sel still holds the last entry of the loop, i:0403:6014:10. Its ids are hex without a prefix
    // but its index is decimal, so this is 10 and not 16.
    EXPECT_EQ(sel->index, 10u);
    // 127 is the highest address that is accepted; 128 is among the refused forms that follow.
    sel = parse_ftdi_description("d:2/127");
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->address, 127u);
    // A description must fit as a whole. Conversions such as strtoul would skip a leading space,
    // accept a minus sign and stop quietly at trailing text, so "d:1/ 2", "i:-1:2" and "d:1/2x"
    // make sure none of that gets through. The id 04030 is refused for its five digits, although
    // its value 0x4030 would fit in sixteen bits.
    for (const char* bad : {"", "d", "d:", "d:1", "d:1/", "d:1/2x", "i:0x0403", "i:0x0403:", "i:0x0403:0x6014:",
                            "i:0x0403:0x6014:1:2", "s:0x0403:0x6014", "s:0x0403:0x6014:", "x:1/2", "i:-1:2",
                            "d:0x1/2", "d:1/0x2", "d:0X1/2", "d:1/2/", "d:1/ 2", "d:99999/2",
                            // no USB address above 127, no bus or address 0
                            "d:1/999", "d:1/128", "d:0/1", "d:1/0",
                            // sixteen-bit ids in hex; the index a count
                            "i:04030:6014", "i:0x:6014", "i:0403:0x", "i:0403:6014:0x1", "s:g403:6014:A"})
        EXPECT_FALSE(parse_ftdi_description(bad)) << bad;
}

// The whole list of calls is compared, not just its start, so any additional call during open or
// close, such as a change of mode, fails the test.
TEST(Ftdi, OpeningSetsTheRateAndLeavesTheChipsModeAndPins) {
    fake_ftdi_log log;
    opened o = open_with(log, {ft232h()}, {"", 0, 1'000'000});
    ASSERT_NE(o.port, nullptr) << o.error;
    // 16 bytes per baud: 1 MB/s is 62500 baud; no bit mode before the first byte.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"open 1/2 0", "baud 62500"}));
    o.port->flush(); // nothing queued: nothing sent
    EXPECT_EQ(log.calls.size(), 2u);
    // Destroying the port is what closes the channel. The log is declared before the port, so it
    // is still there to receive that last entry.
    o.port.reset();
    // The exit releases the channel and never leaves bit-bang mode.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"open 1/2 0", "baud 62500", "close"}));
}

// The splitter sits between the rig and the port and notes where each channel send ends. Comparing
// its list with the fake's transfers checks the bytes and the boundaries together: a send cut into
// two transfers, or two sends joined into one, makes the lists differ even if the bytes are the
// same.
TEST(Ftdi, EachChannelSendIsOneTransferOfThePortsBytesAfterOneEntryIntoBitBang) {
    fake_ftdi_log log;
    opened o = open_with(log, {ft232h()});
    ASSERT_NE(o.port, nullptr) << o.error;
    send_splitter splitter(*o.port);
    {
        // The block ends the rig before the lists are compared. The adjacent literals below join
        // into one input, split by meaning: board 0, sound 3, sound 0, then sound 7 with the value
        // 9 and return.
        rig r(&splitter);
        // Tread Storm: reset, Tank Fire (a pulse through the shift register),
        // Tank Enable (a direct line), Tank Speed 9, then ESC and the reset.
        EXPECT_EQ(r.run("0" "3" "0" "79\r"), 0);
    }
    EXPECT_EQ(log.transfers, splitter.sends);
    ASSERT_GE(log.transfers.size(), 4u);
    // On this board a shift-register send is 26 writes and the full reset 27, so each fits, while
    // two shift-register sends run together would come to 52.
    for (const auto& t : log.transfers) EXPECT_LE(t.size(), 50u);
    ASSERT_GE(log.calls.size(), 3u);
    // Entries 0 and 1 are the open and the baud rate, so bit-bang mode is entered right before the
    // first bytes go out. The mask FF makes all eight lines outputs.
    EXPECT_EQ(log.calls[2], "bitbang FF");
    // From here on the log may hold writes alone, which proves that the mode is entered once and
    // not again for each send. The port is still open, so there is no close entry yet.
    for (std::size_t i = 3; i < log.calls.size(); ++i) EXPECT_EQ(log.calls[i].rfind("write ", 0), 0u) << log.calls[i];
}

// Follows a failure from the transfer up to the stop code, then checks that nothing tries the dead
// adapter again, neither through the link nor by calling the port directly.
TEST(Ftdi, LostAdapterStopsTheProgramAndSaysTheBoardWasNotReset) {
    // The stop code is shared by the whole process. It is cleared here so that an earlier test
    // cannot spoil the checks, and again at the end so that the code 1 set by this test does not
    // stop a later one.
    clear_stop();
    fake_ftdi_log log;
    auto sys = std::make_unique<fake_ftdi>(log);
    sys->attached = {ft232h()};
    // The first transfer succeeds and the second fails: 0x7F below goes through, and 0x00 meets
    // the lost adapter.
    sys->writes_before_failure = 1;
    std::string error;
    std::unique_ptr<output_port> port = open_ftdi_port(ftdi_request{}, std::move(sys), error);
    ASSERT_NE(port, nullptr) << error;
    // fault() is reached through the concrete type. The pointer is borrowed and valid as long as
    // port lives.
    auto* ftdi = dynamic_cast<ftdi_port*>(port.get());
    ASSERT_NE(ftdi, nullptr);
    // Through the one write loop, which owns what a failed transfer means.
    hook_clock clock;
    output_link out(*port, clock, nullptr);
    send_byte(out, 0x7F);
    EXPECT_EQ(stop_code(), 0);
    send_byte(out, 0x00);
    EXPECT_EQ(stop_code(), 1);
    EXPECT_TRUE(out.lost());
    EXPECT_EQ(ftdi->fault(),
              "kvbench: lost the FTDI adapter FT232H at d:1/2 (LIBUSB_ERROR_NO_DEVICE; unplugged?): the board could not be reset");
    // The reset on the way out finds the adapter gone: no further attempt.
    const std::size_t calls = log.calls.size();
    send_byte(out, 0x7F);
    EXPECT_EQ(log.calls.size(), calls);
    // Nor at the backend itself.
    EXPECT_FALSE(port->out(0x7F));
    EXPECT_NE(port->flush(), flush_result::sent);
    EXPECT_EQ(log.calls.size(), calls);
    clear_stop();
}

// probe_ftdi borrows the fake by reference, where open_ftdi_port takes it over, so one fake can be
// changed and probed again. The mouse leaves no line, while the FT-X is listed with the reason it
// cannot be used, so a user who plugged one in learns why it is not offered.
TEST(Ftdi, ProbeLinesGiveChipSerialPlaceAndOption) {
    fake_ftdi_log log;
    fake_ftdi sys(log);
    EXPECT_EQ(probe_ftdi(sys), (std::vector<std::string>{
                                   "none found (an FT232H, FT2232H, FT4232H or FT232R plugged in shows here)"}));
    sys.attached = {a_mouse(1), ft232h(2), ft2232h(3), ft230x(4)};
    sys.serials = {{{1, 2}, "A1"}, {{1, 3}, "B2"}};
    EXPECT_EQ(probe_ftdi(sys),
              (std::vector<std::string>{
                  "FT232H at d:1/2 (bus 1 address 2), serial A1, channel A only: kvbench --ftdi=s:0x0403:0x6014:A1",
                  "  chip-timed on ACBUS0-7: kvbench --ftdi=s:0x0403:0x6014:A1 --ftdi-mpsse",
                  "FT2232H at d:1/3 (bus 1 address 3), serial B2, channels A-B:",
                  "  channel A: kvbench --ftdi=s:0x0403:0x6010:B2",
                  "  channel A, chip-timed on ACBUS0-7: kvbench --ftdi=s:0x0403:0x6010:B2 --ftdi-mpsse",
                  "  channel B: kvbench --ftdi=s:0x0403:0x6010:B2 --ftdi-channel B",
                  "  channel B, chip-timed on BCBUS0-7: kvbench --ftdi=s:0x0403:0x6010:B2 --ftdi-channel B --ftdi-mpsse",
                  "FT-X at d:1/4 (bus 1 address 4), no serial number: cannot bit-bang eight lines"}));
    sys.attached = {ft232r(2)};
    sys.serial_error = EACCES;
    // With USB access refused and sysfs off, the serial A1 set above cannot be learned from either
    // source. The hint then falls back to d:1/2 and says nothing about a serial, since "no serial
    // number" would claim more than is known.
    sys.sysfs = false;
    const std::vector<std::string> lines = probe_ftdi(sys);
    // The FT232R gets a single line, as it has no MPSSE engine to offer a chip-timed form for.
    ASSERT_EQ(lines.size(), 1u);
    // The check covers the start of the line; what follows the rule's file name is left open.
    EXPECT_EQ(lines[0].rfind("FT232R at d:1/2 (bus 1 address 2), channel A only: kvbench --ftdi=d:1/2 (no permission yet: "
                             "install contrib/udev/60-kvbench.rules",
                             0),
              0u)
        << lines[0];
}

// Each line after "kvbench" is a command line that parses as it stands.
TEST(Ftdi, ProbeGivesOneRunnableLinePerChannel) {
    fake_ftdi_log log;
    fake_ftdi sys(log);
    sys.attached = {{1, 5, 0x0403, 0x6011, 0x0800}}; // FT4232H, no serial
    const std::vector<std::string> lines = probe_ftdi(sys);
    // One heading and four channels. No chip-timed lines are expected for this chip.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "FT4232H at d:1/5 (bus 1 address 5), no serial number, channels A-D:");
    for (int c = 0; c < 4; ++c) {
        const std::string letter(1, static_cast<char>('A' + c));
        // Channel A is the default, so its line leaves out the channel option; the others need it,
        // for example "--ftdi-channel C" for c = 2.
        EXPECT_EQ(lines[1 + c], "  channel " + letter + ": kvbench --ftdi=d:1/5" + (c == 0 ? "" : " --ftdi-channel " + letter));
    }
}

// Clones often share one serial number: an s: form would only select both
// again, so the hints name those by bus and address.
TEST(Ftdi, CollidingSerialsAreOfferedByBusAndAddress) {
    fake_ftdi_log log;
    fake_ftdi sys(log);
    sys.attached = {ft232h(2), ft232h(3), ft232r(4)};
    sys.serials = {{{1, 2}, "A1"}, {{1, 3}, "A1"}, {{1, 4}, "A1"}};
    EXPECT_EQ(probe_ftdi(sys), (std::vector<std::string>{
                                   "FT232H at d:1/2 (bus 1 address 2), serial A1, channel A only: kvbench --ftdi=d:1/2",
                                   "  chip-timed on ACBUS0-7: kvbench --ftdi=d:1/2 --ftdi-mpsse",
                                   "FT232H at d:1/3 (bus 1 address 3), serial A1, channel A only: kvbench --ftdi=d:1/3",
                                   "  chip-timed on ACBUS0-7: kvbench --ftdi=d:1/3 --ftdi-mpsse",
                                   // other ids: s:0x0403:0x6001:A1 names it alone
                                   "FT232R at d:1/4 (bus 1 address 4), serial A1, channel A only: kvbench "
                                   "--ftdi=s:0x0403:0x6001:A1"}));
    // Both requests find the same two adapters, one by giving no choice and the other by a serial
    // that fits both, so both must end in the same message. That message has to offer the d:
    // forms, because repeating the s: form would lead the user back to the same error.
    for (const char* description : {"", "s:0x0403:0x6014:A1"}) {
        fake_ftdi_log open_log;
        // A new fake is needed on each pass, since the open takes ownership of it.
        auto bus = std::make_unique<fake_ftdi>(open_log);
        bus->attached = {ft232h(2), ft232h(3)};
        bus->serials = sys.serials;
        std::string error;
        EXPECT_EQ(open_ftdi_port({description, 0, FTDI_DEFAULT_RATE}, std::move(bus), error), nullptr);
        EXPECT_EQ(error, "kvbench: 2 FTDI adapters found, choose one with --ftdi=DEVICE: FT232H serial A1 (--ftdi=d:1/2), "
                         "FT232H serial A1 (--ftdi=d:1/3)")
            << description;
    }
}

// Without permission on the node the serial still comes from sysfs: the
// probe offers the s: form, and that form says "no permission".
TEST(Ftdi, WithoutPermissionTheSerialComesFromSysfs) {
    fake_ftdi_log log;
    fake_ftdi sys(log);
    sys.attached = {ft232h(2)};
    sys.serials = {{{1, 2}, "A1"}};
    // This refuses the serial over USB but leaves the fake's sysfs on, unlike the last part of
    // ProbeLinesGiveChipSerialPlaceAndOption, which turns it off and gets the d: form.
    sys.serial_error = EACCES;
    const std::vector<std::string> lines = probe_ftdi(sys);
    ASSERT_EQ(lines.size(), 2u); // and the --ftdi-mpsse line
    EXPECT_EQ(lines[0].rfind("FT232H at d:1/2 (bus 1 address 2), serial A1, channel A only: kvbench "
                             "--ftdi=s:0x0403:0x6014:A1 (no permission yet: ",
                             0),
              0u)
        << lines[0];
}

// Where the package (or the administrator) installed the rule, the fix
// names that file and the group it gives the adapters to.
TEST(Ftdi, PermissionFixNamesTheInstalledRule) {
    // The source root is the path of this file up to its last "/tests/":
    // /src/kv/tests/unit/test_ftdi.cpp gives /src/kv. Searching from the end keeps a parent folder
    // that is also called tests from cutting the path short.
    const std::string src = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/"));
    fake_ftdi_log log;
    auto sys = std::make_unique<fake_ftdi>(log);
    sys->attached = {ft232h()};
    sys->open_result = ftdi_open_result::access;
    // The folders are tried in order. The first does not exist and must be passed over without
    // ending the search; the second holds the project's own rule file.
    sys->rules = {src + "/no-such-folder", src + "/contrib/udev"};
    std::string error;
    EXPECT_EQ(open_ftdi_port({}, std::move(sys), error), nullptr);
    // $USER is meant to stand in the message as it is, for the user's shell to fill in when the
    // command is pasted.
    EXPECT_EQ(error, "kvbench: no permission to open the FT232H at d:1/2 (/dev/bus/usb/001/002): the udev rule " + src +
                         "/contrib/udev/60-kvbench.rules gives FTDI adapters to group plugdev: join it (sudo usermod "
                         "-aG plugdev $USER), then log in again");
}

// Reads the rule file in the source tree and walks the backend's own product list, so adding a
// product id there without a matching rule fails here.
TEST(Ftdi, UdevRuleGrantsEveryProductIdTheBackendLooksFor) {
    const std::string path = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/")) +
                             "/contrib/udev/60-kvbench.rules";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    // The parentheses around the first argument are needed: without them this line would declare a
    // function instead of a string.
    const std::string rule((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(rule.find("ATTR{idVendor}==\"0403\""), std::string::npos);
    EXPECT_NE(rule.find("GROUP=\"plugdev\""), std::string::npos);
    for (std::uint16_t pid : FTDI_PRODUCTS) {
        char id[8];
        // Four lower-case digits with leading zeros, the way the rule must spell an id, because
        // the search below is case-sensitive. A sixteen-bit value takes at most four digits and
        // the terminator, which fits the eight bytes.
        std::snprintf(id, sizeof id, "%04x", pid);
        EXPECT_NE(rule.find(id), std::string::npos) << id;
    }
}

TEST(Probe, ParallelPortsSayWhatIsMissing) {
    // The process id keeps parallel runs apart. The folders are not created, which is the state
    // the probe must report as a driver that is not loaded.
    const std::string root = ::testing::TempDir() + "/probe-" + std::to_string(::getpid());
    port_roots roots;
    roots.parport = root + "/parport";
    roots.dev = root + "/dev";
    EXPECT_EQ(probe_parports(roots),
              (std::vector<std::string>{"none: the parport driver is not loaded (`sudo modprobe parport_pc ppdev`)"}));
}

// These probes take no fake, so what they find depends on the machine running the test. That is
// why only the shape is checked: a heading that is not indented, a colon somewhere and a final
// line feed. Rows without a probe are skipped.
TEST(Probe, EverySectionIsAHeadingAndLinesEndingInLineFeeds) {
    for (const output_row* row : output_rows) {
        if (row->probe == nullptr) continue;
        const std::string text = row->probe();
        // back() and text[0] below need at least one character, so an empty text must stop the
        // test here.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n') << text;
        EXPECT_NE(text[0], ' ') << text;
        EXPECT_NE(text.find(':'), std::string::npos) << text;
    }
    // Fixed input shows the exact layout: the title gets a colon, and each line is indented by two
    // spaces and ended by a line feed.
    EXPECT_EQ(probe_text("Simulated port", {"a", "b"}), "Simulated port:\n  a\n  b\n");
}

} // namespace
} // namespace kv::test
