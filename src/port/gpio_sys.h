// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The few GPIO character-device calls the GPIO port makes, behind one narrow
// seam: the kernel's GPIO uAPI v2 on the real machine, a modelled chip in tests.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "port/access_fix.h"

namespace kv {

// The port's eight lines, D0 first.
inline constexpr std::size_t GPIO_PORT_LINES = 8;
using gpio_offsets = std::array<unsigned, GPIO_PORT_LINES>;
using gpio_values = std::array<int, GPIO_PORT_LINES>;

struct gpio_line_info {
    std::string name;     // "GPIO17"; empty when the line has none
    std::string consumer; // who holds it; empty when nobody names itself
    bool used = false;    // held by a process or the kernel
};

// One open GPIO chip. Closing it (the destructor) releases any lines still held.
class gpio_chip {
public:
    virtual ~gpio_chip() = default;
    // The kernel's name for the chip ("gpiochip0").
    virtual std::string name() const = 0;
    // The driver's label ("pinctrl-bcm2711"); may be empty.
    virtual std::string label() const = 0;
    // Number of lines; valid offsets are 0 to lines() - 1.
    virtual unsigned lines() const = 0;
    // Line `offset` (< lines()) as the kernel reports it now.
    virtual gpio_line_info line_info(unsigned offset) = 0;
    // The offset of the line named `name`, or nullopt.
    virtual std::optional<unsigned> find_line(const std::string& name) = 0;
    // Requests the eight lines together, as inputs, for `consumer`: 0, or
    // -errno (-EBUSY when another consumer holds one). At most one request.
    virtual int request_inputs(const gpio_offsets& offsets, const char* consumer) = 0;
    // Requested lines to outputs at `values` in one call: 0, or -errno.
    virtual int set_outputs(const gpio_values& values) = 0;
    // Every requested line's value in one call; lines are outputs: 0, or -errno.
    // Must not allocate.
    virtual int set_values(const gpio_values& values) = 0;
    // Every requested line's level as the chip reads it back: 0, or -errno.
    virtual int get_values(gpio_values& values) = 0;
    // Gives the requested lines back to the kernel; no-op without a request.
    virtual void release() = 0;
};

class gpio_sys {
public:
    virtual ~gpio_sys() = default;
    // The GPIO chip device nodes present ("/dev/gpiochip0", ...), in number
    // order; empty when the kernel has no GPIO character devices.
    virtual std::vector<std::string> chip_nodes() = 0;
    // Opens the chip at `path`; nullptr with errno in `err` (EACCES, ENOENT,
    // ENOTTY for a file that is no GPIO chip, ...).
    virtual std::unique_ptr<gpio_chip> open_chip(const std::string& path, int& err) = 0;
    // The folders udev reads rules from, for the permission fix.
    virtual std::vector<std::string> rule_dirs() const { return udev_rule_dirs(); }
};

// The system calls the character-device side makes: the running kernel's,
// or a test's model of one.
class gpio_dev {
public:
    virtual ~gpio_dev() = default;
    // The names of the entries in /dev.
    virtual std::vector<std::string> dev_entries() = 0;
    // A descriptor for `path` opened read-write, or -errno.
    virtual int open(const std::string& path) = 0;
    // ioctl(fd, request, arg): 0, or -errno. Must not allocate.
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void close(int fd) = 0;
};

// The GPIO layer over `dev`'s calls (it must outlive the result).
std::unique_ptr<gpio_sys> chardev_gpio_sys(gpio_dev& dev);

// The running kernel's GPIO character devices.
gpio_sys& real_gpio_sys();

} // namespace kv
