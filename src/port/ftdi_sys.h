// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The USB bus and the few libusb and libftdi calls the FTDI backend makes,
// kept in one thin layer; ftdi_sys lets tests answer them without an adapter.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "port/access_fix.h"

namespace kv {

// One device as the bus lists it, read without opening it.
struct usb_device_info {
    int bus = 0;
    int address = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint16_t bcd_device = 0; // tells FTDI's chips apart
};

// How opening a channel for bit-bang output went.
enum class ftdi_open_result : std::uint8_t {
    ok,
    access,        // no permission on the device node
    busy,          // another program has claimed the channel
    detach_failed, // the kernel's serial driver holds it and would not let go
    gone,          // unplugged meanwhile
    failed,        // anything else; last_error() says what
};

// One adapter channel. Opening never resets the chip nor changes its bit mode
// or pins. Everything but devices() and read_serial() needs an open channel.
class ftdi_sys {
public:
    virtual ~ftdi_sys() = default;
    // Every USB device the bus lists, in the bus's order; empty without USB.
    virtual std::vector<usb_device_info> devices() = 0;
    // The serial number string of `dev`: 0, or -errno (-EACCES without
    // permission to open it, -ENODEV once gone, -EIO for anything else).
    // On -EACCES `serial` holds what the kernel's device record says (sysfs
    // can be read without the node), empty when it says nothing.
    virtual int read_serial(const usb_device_info& dev, std::string& serial) = 0;
    // Claims interface `channel` (0 is A) of `dev`, detaching a kernel driver.
    virtual ftdi_open_result open(const usb_device_info& dev, int channel) = 0;
    // Sets the baud-rate generator as for a UART at `baud` (libftdi's
    // ftdi_set_baudrate while the context is not yet in a bit mode): 0 or < 0.
    virtual int set_baud(int baud) = 0;
    // Asynchronous bit-bang mode with `outputs` as the pins driven: 0 or < 0.
    virtual int enter_bitbang(std::uint8_t outputs) = 0;
    // MPSSE mode, from a bit-mode reset, with ADBUS0 (TCK) the one output of
    // the low byte, and both of the chip's buffers emptied: 0 or < 0.
    virtual int enter_mpsse() = 0;
    // One bulk transfer of `size` bytes, returning once the chip took them:
    // `size`, or < 0 when the transfer failed (the adapter is gone or stuck).
    virtual int write(const std::uint8_t* data, int size) = 0;
    // What the chip has sent back, the modem-status bytes left out: up to
    // `size` bytes, waiting at most until its latency timer sends nothing
    // (0 bytes then), or < 0 when the transfer failed.
    virtual int read(std::uint8_t* data, int size) = 0;
    // The levels on the bit-bang pins now (libftdi's ftdi_read_pins): 0 or < 0.
    virtual int read_pins(std::uint8_t& pins) = 0;
    // Empties the chip's buffers both ways: the commands it has not started
    // yet are dropped (the one running ends first): 0 or < 0.
    virtual int purge() = 0;
    // Releases the channel; the chip keeps its bit mode and pins. Idempotent.
    virtual void close() = 0;
    // libusb's or libftdi's text for the last failure.
    virtual std::string last_error() const = 0;
    // The folders udev reads rules from, for the permission fix.
    virtual std::vector<std::string> rule_dirs() const { return udev_rule_dirs(); }
};

// The real bus, through libusb and libftdi.
std::unique_ptr<ftdi_sys> make_usb_ftdi_sys();

} // namespace kv
