// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// An FTDI USB adapter in asynchronous bit-bang mode as the parallel port's
// data lines: each byte written lands on the channel's eight pins, D0-D7.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "port/output_table.h"
#include "port/ftdi_sys.h"
#include "port/output_port.h"

namespace kv {

// A chip as libftdi tells it by bcdDevice.
struct ftdi_chip {
    std::uint16_t bcd_device;
    const char* name;
    int channels;      // interfaces A, B, ...
    bool eight_lines;  // asynchronous bit-bang on eight pins of each channel
    const char* pins;  // the pins D0-D7 come out on
    // --ftdi-mpsse: every channel's MPSSE has eight C pins, these (x for
    // the channel's letter); the chip's buffer from the host, per channel.
    const char* mpsse_pins = nullptr;
    std::size_t fifo = 0;
};

inline constexpr std::uint16_t FTDI_VENDOR = 0x0403;
// The product ids FTDI's chips come with (as libftdi's ftdi_usb_find_all
// looks for them); the udev rule grants these.
inline constexpr std::array<std::uint16_t, 5> FTDI_PRODUCTS{0x6001, 0x6010, 0x6011, 0x6014, 0x6015};

extern const std::array<ftdi_chip, 8> ftdi_chips;
const ftdi_chip* find_ftdi_chip(std::uint16_t bcd_device);

// Bytes per second on the pins: each byte stays 2 us, never under 1 us.
inline constexpr int FTDI_DEFAULT_RATE = 500'000;
inline constexpr int FTDI_MIN_RATE = 3'000;
inline constexpr int FTDI_MAX_RATE = 1'000'000;
// The chips clock bit-bang bytes at 16 times the UART baud rate their divisor
// is set for; libftdi sets that divisor (3 MHz / n on the FT232R, FT2232C and
// BM, 12 MHz / n on the H chips, n in eighths from 1).
constexpr int ftdi_baud_for_rate(int bytes_per_second) { return bytes_per_second / 16; }

// An adapter as libftdi's description strings name it: d:BUS/ADDR (decimal,
// as lsusb prints them), i:VID:PID, i:VID:PID:INDEX or s:VID:PID:SERIAL (ids
// in hex as lsusb prints them, 0x or not; INDEX decimal).
struct ftdi_selector {
    enum class kind : std::uint8_t { bus_address, ids, serial } by = kind::ids;
    unsigned bus = 0, address = 0;
    unsigned vendor = 0, product = 0, index = 0;
    std::string serial;
};
inline constexpr unsigned USB_MAX_ADDRESS = 127;
std::optional<ftdi_selector> parse_ftdi_description(const std::string& text);
// The one-line refusal of `text` as a description, listing the forms.
std::string ftdi_description_error(const std::string& text);

struct ftdi_request {
    std::string description; // empty: the one supported adapter attached
    int channel = 0;         // 0 is A
    int rate = FTDI_DEFAULT_RATE;
    std::uint16_t address = 0; // the command line's port address, for the trace
    bool mpsse = false;        // --ftdi-mpsse: the C pins, timed by the chip
};

// The backend. Bytes collect until flush(), which sends them as one USB
// transfer; the first flush enters bit-bang mode, so a chip that an earlier
// run left driving the lines keeps them until then.
class ftdi_port final : public output_port {
public:
    // `sys` has the channel open; `name` is for messages ("FT232H at d:1/2");
    // `address` is the one the trace shows the writes under.
    ftdi_port(std::unique_ptr<ftdi_sys> sys, std::string name, std::uint16_t address);
    // Closes without leaving bit-bang mode: the pins hold the last byte.
    ~ftdi_port() override;
    ftdi_port(const ftdi_port&) = delete;
    ftdi_port& operator=(const ftdi_port&) = delete;
    // Queues `byte`; a full queue is sent at once. Never blocks otherwise.
    bool out(std::uint8_t byte) override;
    // Sends the queue and returns once the chip has it: sent, or lost when
    // the transfer failed (fault() says so; later bytes are dropped).
    flush_result flush() override;
    // The pins as the chip reads them, once what was queued is out.
    std::optional<std::uint8_t> read_lines() override;
    const char* describe() const override { return name_.c_str(); }
    // The one-line report of a lost adapter; empty while it works.
    std::string fault() const override { return failure_; }

private:
    std::unique_ptr<ftdi_sys> sys_;
    std::string name_;
    std::array<std::uint8_t, 512> queue_{}; // one high-speed packet
    std::size_t queued_ = 0;
    bool bitbang_ = false;
    std::string failure_;
};

// Finds, checks and opens the adapter `req` names, and sets its byte rate
// (bit-bang), or enters MPSSE mode (--ftdi-mpsse, port/ftdi_mpsse_port.h).
// On failure nullptr with a one-line `error` naming the adapter and the fix;
// nothing has been written to the lines then.
std::unique_ptr<output_port> open_ftdi_port(const ftdi_request& req, std::unique_ptr<ftdi_sys> sys, std::string& error);

// --probe's lines: one per FTDI adapter attached, with the option selecting it.
std::vector<std::string> probe_ftdi(ftdi_sys& sys);

// --ftdi's settings, and the USB bus the adapter is looked for on (a fresh
// handle on the real one unless a test gives another).
struct ftdi_config final : output_config {
    ftdi_request req;
    std::function<std::unique_ptr<ftdi_sys>()> usb = make_usb_ftdi_sys;
};

extern const output_row ftdi_output;

} // namespace kv
