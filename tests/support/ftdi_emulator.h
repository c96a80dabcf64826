// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// FTDI adapters that exist only for a child process: umockdev redirects the
// child's /sys and /dev (through its preload library) to a testbed holding
// each device's sysfs record, and this process answers the device nodes'
// usbdevfs ioctls as the chips would. The child runs the real libusb and
// libftdi. The bulk-OUT data is recorded with the bit mode in force; in MPSSE
// mode the chip runs it on its own clock, tied to this process's monotonic
// clock: each command starts once the one before it has ended (or when it
// arrives), clock commands last their clocks at the divisor set, the pin
// and read commands take no time, and the answers reach the host once a
// SEND_IMMEDIATE or the latency timer lets them. A purge of the chip's
// receive buffer drops the commands that have not started by then.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace emu {

// Which chip a device is, as its ids and bcdDevice tell libftdi.
enum class ftdi_model : std::uint8_t { ft232h, ft2232h, ft232r };

// One device on the emulated bus.
struct ftdi_device {
    ftdi_model model = ftdi_model::ft232h;
    int bus = 1;
    int address = 2;
    std::string serial = "FT5EMU01";
};

// One vendor request the chip received.
struct ftdi_request {
    std::uint8_t request; // 0x00 reset/purge, 0x03 baud rate, 0x0B bit mode, ...
    std::uint16_t value;
    std::uint16_t index; // low byte: the channel, 1 is A
};

// One bulk-OUT transfer, as it reached the pins.
struct ftdi_transfer {
    std::uint8_t bitmode; // high byte of the last SET_BITMODE (0x01: asynchronous bit-bang)
    std::uint8_t outputs; // its direction mask
    std::vector<std::uint8_t> bytes;
    std::size_t after_request; // how many vendor requests came before it
    int channel = 0;           // 0 is A
    std::uint64_t t_ns = 0;    // when it arrived, CLOCK_MONOTONIC
};

// A change the chip made to a channel's pins, at its time on the chip's
// clock (CLOCK_MONOTONIC nanoseconds, as std::chrono::steady_clock): the
// MPSSE's SET_LOW (ADBUS) and SET_HIGH (ACBUS, the C pins) as it ran them.
struct ftdi_pin_event {
    std::uint64_t t_ns;
    int channel;
    bool high; // the C pins (0x82) rather than ADBUS (0x80)
    std::uint8_t value, direction;
    std::size_t transfer; // index in transfers() of the transfer that carried it
};

// The MPSSE engine's state as the test may check it.
struct ftdi_mpsse_state {
    bool div5 = true;          // on at power-up: 12 MHz base
    std::uint16_t divisor = 0;
    bool adaptive = false, three_phase = false, loopback = false;
    std::uint64_t bad_commands = 0; // opcodes answered with 0xFA
    std::uint64_t purges = 0;       // purges of the commands not yet started
    std::uint64_t dropped = 0;      // commands a purge dropped
    double tck_hz() const { return (div5 ? 12e6 : 60e6) / ((1.0 + divisor) * 2.0); }
};

struct ftdi_emulator_state;
struct ftdi_node;

class ftdi_emulator {
public:
    // Sets the testbed up with `devices`; ok() is false, with why(), where
    // umockdev cannot.
    explicit ftdi_emulator(std::vector<ftdi_device> devices = {ftdi_device{}});
    ~ftdi_emulator();
    ftdi_emulator(const ftdi_emulator&) = delete;
    ftdi_emulator& operator=(const ftdi_emulator&) = delete;

    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }

    // What a child's environment needs to see the devices (UMOCKDEV_DIR,
    // LD_PRELOAD, and ASan's leave to come second).
    std::vector<std::string> env() const;

    // From now on every ioctl on the node fails with ENODEV, as after the
    // adapter was pulled out.
    void unplug(std::size_t device = 0);
    // Makes the device node unreadable (mode 000): a child without
    // CAP_DAC_OVERRIDE then gets EACCES opening it, as without the udev rule.
    bool deny_access(std::size_t device = 0);
    // The data pins in `mask` read back at `levels` whatever the chip drives
    // (a line shorted in the harness): bit-bang's pins, or MPSSE's C pins.
    void hold_lines(std::uint8_t mask, std::uint8_t levels, std::size_t device = 0, int channel = 0);

    std::vector<ftdi_request> requests(std::size_t device = 0) const;
    std::vector<ftdi_transfer> transfers(std::size_t device = 0) const;
    // What the MPSSE did to the pins, every channel, in the chip's order;
    // commands a purge dropped before they started are not in it.
    std::vector<ftdi_pin_event> pin_events(std::size_t device = 0) const;
    ftdi_mpsse_state mpsse(std::size_t device = 0, int channel = 0) const;

private:
    std::vector<std::unique_ptr<ftdi_node>> nodes_;
    UMockdevTestbed* bed_ = nullptr;
    std::string why_;
    std::string dir_;
};

} // namespace emu
