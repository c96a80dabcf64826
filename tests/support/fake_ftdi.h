// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A stand-in for the USB bus and one adapter: answers as configured and logs
// every call the FTDI backend makes, in order.
#include <cerrno>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "port/ftdi_sys.h"

namespace kv::test {

struct fake_ftdi_log {
    std::vector<std::string> calls; // "open 1/2 0", "baud 31250", "bitbang FF", "write 26", "close"
    std::vector<std::vector<std::uint8_t>> transfers;
};

class fake_ftdi final : public ftdi_sys {
public:
    explicit fake_ftdi(fake_ftdi_log& log) : log_(log) {}

    std::vector<usb_device_info> devices() override { return attached; }
    int read_serial(const usb_device_info& d, std::string& serial) override {
        const auto it = serials.find({d.bus, d.address});
        serial = it != serials.end() ? it->second : "";
        if (serial_error == EACCES && !sysfs) serial.clear();
        else if (serial_error != 0 && serial_error != EACCES) serial.clear();
        return -serial_error;
    }
    ftdi_open_result open(const usb_device_info& d, int channel) override {
        log_.calls.push_back("open " + std::to_string(d.bus) + "/" + std::to_string(d.address) + " " +
                             std::to_string(channel));
        return open_result;
    }
    int set_baud(int baud) override {
        log_.calls.push_back("baud " + std::to_string(baud));
        return baud_result;
    }
    int enter_bitbang(std::uint8_t outputs) override {
        char b[16];
        std::snprintf(b, sizeof b, "bitbang %02X", outputs);
        log_.calls.push_back(b);
        return 0;
    }
    int enter_mpsse() override {
        log_.calls.push_back("mpsse");
        return 0;
    }
    // The chip's answers as the MPSSE would give them: the bad-command echo
    // of every unknown opcode (0xAA, 0xAB) and one byte per pin read-back.
    int read(std::uint8_t* data, int size) override {
        int n = 0;
        while (n < size && !answers.empty()) {
            data[n++] = answers.front();
            answers.erase(answers.begin());
        }
        return n;
    }
    int read_pins(std::uint8_t& p) override {
        log_.calls.push_back("read pins");
        p = pins;
        return 0;
    }
    int purge() override {
        log_.calls.push_back("purge");
        return 0;
    }
    int write(const std::uint8_t* data, int size) override {
        log_.calls.push_back("write " + std::to_string(size));
        if (writes_before_failure == 0) return -1;
        --writes_before_failure;
        log_.transfers.emplace_back(data, data + size);
        if (mpsse_answers) answer(data, size);
        return size;
    }
    void close() override { log_.calls.push_back("close"); }
    std::string last_error() const override { return "LIBUSB_ERROR_NO_DEVICE"; }
    std::vector<std::string> rule_dirs() const override { return rules; }

    std::vector<usb_device_info> attached;
    bool mpsse_answers = false;           // answer written MPSSE commands as the chip would
    std::vector<std::uint8_t> answers;    // what read() gives next
    std::uint8_t pins = 0;                // what read_pins() gives
    std::map<std::pair<int, int>, std::string> serials; // by bus and address
    int serial_error = 0;                               // errno read_serial fails with
    bool sysfs = true;                                  // with EACCES, the serial still comes from sysfs
    std::vector<std::string> rules;                     // udev rules folders (none: the rule is not installed)
    ftdi_open_result open_result = ftdi_open_result::ok;
    int baud_result = 0;
    int writes_before_failure = -1; // -1: never fails

private:
    // Walks the MPSSE commands of one transfer for what the chip answers.
    void answer(const std::uint8_t* d, int size) {
        for (int i = 0; i < size;) {
            const std::uint8_t op = d[i];
            if (op == 0xAA || op == 0xAB) {
                answers.insert(answers.end(), {0xFA, op});
                ++i;
            } else if (op == 0x83) {
                answers.push_back(high);
                ++i;
            } else if (op == 0x82) {
                high = d[i + 1];
                i += 3;
            } else {
                i += op == 0x80 || op == 0x86 || op == 0x8F ? 3 : op == 0x8E ? 2 : 1;
            }
        }
    }
    std::uint8_t high = 0;
    fake_ftdi_log& log_;
};

// Devices as the bus lists them: chip by bcdDevice.
inline usb_device_info ft232h(int address = 2) { return {1, address, 0x0403, 0x6014, 0x0900}; }
inline usb_device_info ft2232h(int address = 2) { return {1, address, 0x0403, 0x6010, 0x0700}; }
inline usb_device_info ft232r(int address = 2) { return {1, address, 0x0403, 0x6001, 0x0600}; }
inline usb_device_info ft230x(int address = 2) { return {1, address, 0x0403, 0x6015, 0x1000}; }
inline usb_device_info a_mouse(int address = 3) { return {1, address, 0x046d, 0xc077, 0x7200}; }

} // namespace kv::test
