// SPDX-License-Identifier: GPL-3.0-or-later
// The FTDI adapter's row of the output table: --ftdi and the options that go with it.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "port/ftdi_port.h"

namespace kv {

namespace {

// Turns the --ftdi options into one ftdi_request and opens the adapter it describes. Each option
// has a handler that checks its own text and either stores the value in the config or returns
// false with an error. Nothing touches USB until open_ftdi hands the finished request and a USB
// handle to open_ftdi_port, which holds the checks that depend on the chip. The casts to
// ftdi_config hold because the row's own factory makes the config.
ftdi_request& request(output_config& c) { return static_cast<ftdi_config&>(c).req; }

// libftdi's description forms start so; a word after --ftdi that does was
// meant as its device, not as the port address.
bool looks_like_description(const char* word) {
    // The null test comes first, since nothing may follow --ftdi on the command line.
    return word != nullptr && (std::strncmp(word, "d:", 2) == 0 || std::strncmp(word, "i:", 2) == 0 ||
                               std::strncmp(word, "s:", 2) == 0);
}

bool take_device(output_config& c, const option_use& use, std::string& error) {
    // A bare --ftdi is complete in itself: the description is left as it was, and with an empty
    // one open_ftdi_port looks for a lone adapter.
    if (use.value == nullptr) {
        // Only with '=': a word after --ftdi is the port address.
        if (!looks_like_description(use.next)) return true;
        error = std::string("kvbench: --ftdi ") + use.next + ": the device goes after '=': --ftdi=" + use.next +
                " (a word after --ftdi is the port address)";
        return false;
    }
    const std::string device = use.value;
    if (device.empty()) {
        error = "kvbench: --ftdi= needs a device (d:BUS/ADDR, i:VID:PID[:INDEX] or s:VID:PID:SERIAL)";
        return false;
    }
    // Parsed here only to refuse a bad form early. The text itself is stored, and open_ftdi_port
    // parses it again.
    if (!parse_ftdi_description(device)) {
        error = ftdi_description_error(device);
        return false;
    }
    request(c).description = device;
    return true;
}

bool take_channel(output_config& c, const option_use& use, std::string& error) {
    const char* v = use.value;
    // The letter's range is tested before v[1] is read, so an empty value ends the chain at v[0].
    // Lower case and longer words such as AB are refused.
    if (v == nullptr || v[0] < 'A' || v[0] > 'D' || v[1] != 0) {
        error = "kvbench: --ftdi-channel needs a channel letter A, B, C or D";
        return false;
    }
    // C becomes 2. Whether the chip has that channel is known only once it is found, so
    // open_ftdi_port checks it.
    request(c).channel = v[0] - 'A';
    return true;
}

bool take_rate(output_config& c, const option_use& use, std::string& error) {
    char* end = nullptr;
    const long r = use.value != nullptr ? std::strtol(use.value, &end, 10) : 0;
    // No digits leaves end at the start, and 5000x leaves it on the x; both are refused. A number
    // too large for long comes back as LONG_MAX and fails the range test, which also makes the
    // cast to int below lossless. The message spells the limits out, so it must change with the
    // constants.
    if (use.value == nullptr || end == use.value || *end != 0 || r < FTDI_MIN_RATE || r > FTDI_MAX_RATE) {
        error = "kvbench: --ftdi-rate needs bytes per second from 3000 to 1000000";
        return false;
    }
    request(c).rate = static_cast<int>(r);
    return true;
}

bool take_mpsse(output_config& c, const option_use&, std::string&) {
    request(c).mpsse = true;
    return true;
}

constexpr output_option FTDI_OPTIONS[] = {
    {{"--ftdi", option_arg::attached, "DEVICE",
      "drive the lines from an FTDI USB adapter in bit-bang mode:\n"
      "the one FT232H, FT2232H, FT4232H or FT232R attached, or\n"
      "DEVICE as d:BUS/ADDR, i:VID:PID[:INDEX] or s:VID:PID:SERIAL\n"
      "(ids in hex as lsusb shows them: i:0403:6014). D0-D7 are\n"
      "pins ADBUS0-7 (FT232H), xDBUS0-7 of the channel (FT2232H,\n"
      "FT4232H), or TXD, RXD, RTS, CTS, DTR, DSR, DCD, RI\n"
      "(FT232R). Needs group plugdev\n"
      "and the udev rule contrib/udev/60-kvbench.rules. On exit\n"
      "the pins hold the board's reset byte (the chip stays in\n"
      "bit-bang mode)"},
     take_device},
    {{"--ftdi-channel", option_arg::value, "C", "with --ftdi: the channel A, B, C or D (default A)"}, take_channel},
    {{"--ftdi-rate", option_arg::value, "N",
      "with --ftdi: bytes per second on the pins, 3000 to 1000000\n"
      "(default 500000: each byte holds 2 us); the chip's UART\n"
      "divisor is set for N/16 baud, as bit-bang clocks bytes at\n"
      "16 times the baud rate"},
     take_rate},
    {{"--ftdi-mpsse", option_arg::none, nullptr,
      "with --ftdi: D0-D7 on the C pins in MPSSE mode: ACBUS0-7\n"
      "of an FT232H (C0-C7), ACBUS0-7/BCBUS0-7 of an FT2232H's\n"
      "channel A/B. The chip's clock (1 us) times every byte and\n"
      "wait; a pulse or burst is one USB transfer. Leave the D\n"
      "pins (ADBUS) unconnected: the clock runs on them during\n"
      "waits"},
     take_mpsse},
};
static_assert(well_formed(FTDI_OPTIONS));

std::unique_ptr<output_port> open_ftdi(const output_config& config, std::string& error) {
    const auto& c = static_cast<const ftdi_config&>(config);
    // A copy, because the config is const and the port address is kept outside its request.
    ftdi_request r = c.req;
    r.address = c.address;
    return open_ftdi_port(r, c.usb(), error);
}

} // namespace

// The entries are matched by position. The probe makes a USB handle of its own, which lives until
// probe_text returns.
const output_row ftdi_output{
    "FTDI",
    FTDI_OPTIONS,
    [] { return std::unique_ptr<output_config>(std::make_unique<ftdi_config>()); },
    nullptr,
    open_ftdi,
    [] { return probe_text("FTDI USB adapters (--ftdi)", probe_ftdi(*make_usb_ftdi_sys())); },
    output_exit::keeps_last_byte,
    false,
    "From an FTDI adapter (--ftdi) they are pins ADBUS0-7 of an FT232H, xDBUS0-7 of the channel of an "
    "FT2232H or FT4232H, and TXD, RXD, RTS, CTS, DTR, DSR, DCD, RI of an FT232R; wire its ground too. "
    "FT232H/FT2232H/FT4232H pins are 3.3 V (a 5 V board's inputs may need a 74HCT245/541 buffer); an FT232R "
    "drives its VCCIO voltage, 5 V with VCCIO tied to 5 V. With --ftdi-mpsse they are the C pins instead: "
    "ACBUS0-7 of an FT232H (C0-C7 on the common breakouts), ACBUS0-7 or BCBUS0-7 of an FT2232H's channel A or "
    "B; leave ADBUS unconnected, the chip's clock runs on it during waits.",
    true,
};

} // namespace kv
