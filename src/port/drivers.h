// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Every output the program can drive, in one table: the first driver that the
// request asks for opens the port.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "port/ftdi_port.h"
#include "port/gpio_port.h"
#include "port/lpt.h"
#include "port/parport_discovery.h"
#include "port/parport_sys.h"

namespace kv {

// What the command line asked of the port.
struct port_request {
    std::uint16_t address = 0; // data-register address the operator gave
    bool sim = false;
    bool raw_io = false;
    bool force = false;
    std::optional<gpio_choice> gpio; // --gpio CHIP:LINES
    bool ftdi = false;
    ftdi_request ftdi_req;
};

// The device layers the drivers open their ports through: the running
// system's (real_port_system), or stand-ins, so that one test can walk every
// row of the table.
struct port_system {
    port_roots roots;                              // the kernel's parport trees
    port_sys& parport;                             // ppdev and raw I/O calls
    gpio_sys& gpio;                                // GPIO character devices
    std::function<std::unique_ptr<ftdi_sys>()> usb; // a fresh handle on the USB bus
};

// The running system's device layers.
port_system real_port_system();

enum class port_driver_id : std::uint8_t { sim, raw_io, gpio, ftdi, ppdev };

struct port_driver {
    port_driver_id id;
    const char* name;
    // True when `req` selects this driver. The last row takes any request.
    bool (*wanted)(const port_request& req);
    // Opens and claims the port. On failure returns nullptr with a one-line
    // `error` that names the device and the fix; nothing has been written then.
    std::unique_ptr<lpt_backend> (*open)(const port_request& req, const port_system& sys, std::string& error);
};

extern const std::array<port_driver, 5> port_drivers;

// The driver `req` selects.
const port_driver& select_port_driver(const port_request& req);

// Opens the port through the driver `req` selects, on the running system;
// see port_driver::open.
std::unique_ptr<lpt_backend> open_port(const port_request& req, std::string& error);

} // namespace kv
