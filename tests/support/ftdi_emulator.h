// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// An FT232H that exists only for a child process: umockdev redirects the
// child's /sys and /dev (through its preload library) to a testbed holding
// the device's sysfs record, and this process answers the device node's
// usbdevfs ioctls as the chip would. The child runs the real libusb and
// libftdi. The bulk-OUT data is recorded with the bit mode in force.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace emu {

// One vendor request the chip received.
struct ftdi_request {
    std::uint8_t request; // 0x00 reset/purge, 0x03 baud rate, 0x0B bit mode, ...
    std::uint16_t value;
    std::uint16_t index;
};

// One bulk-OUT transfer, as it reached the pins.
struct ftdi_transfer {
    std::uint8_t bitmode; // high byte of the last SET_BITMODE (0x01: asynchronous bit-bang)
    std::uint8_t outputs; // its direction mask
    std::vector<std::uint8_t> bytes;
    std::size_t after_request; // how many vendor requests came before it
};

struct ftdi_emulator_state;

class ftdi_emulator {
public:
    // Sets the testbed up; ok() is false, with why(), where umockdev cannot.
    ftdi_emulator();
    ~ftdi_emulator();
    ftdi_emulator(const ftdi_emulator&) = delete;
    ftdi_emulator& operator=(const ftdi_emulator&) = delete;

    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }

    // What a child's environment needs to see the device (UMOCKDEV_DIR,
    // LD_PRELOAD, and ASan's leave to come second).
    std::vector<std::string> env() const;

    // From now on every ioctl on the node fails with ENODEV, as after the
    // adapter was pulled out.
    void unplug();

    std::vector<ftdi_request> requests() const;
    std::vector<ftdi_transfer> transfers() const;

private:
    std::unique_ptr<ftdi_emulator_state> state_;
    UMockdevTestbed* bed_ = nullptr;
    UMockdevIoctlBase* handler_ = nullptr;
    std::string why_;
    std::string dir_;
};

} // namespace emu
