#pragma once
// Every output the program can drive, in one table: the first driver that the
// request asks for opens the port.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "port/gpio_port.h"
#include "port/lpt.h"

namespace kv {

// What the command line asked of the port.
struct port_request {
    std::uint16_t address = 0; // data-register address the operator gave
    bool sim = false;
    bool raw_io = false;
    bool force = false;
    std::optional<gpio_spec> gpio; // --gpio CHIP:LINES
};

enum class port_driver_id : std::uint8_t { sim, raw_io, gpio, ppdev };

struct port_driver {
    port_driver_id id;
    const char* name;
    // True when `req` selects this driver. The last row takes any request.
    bool (*wanted)(const port_request& req);
    // Opens and claims the port. On failure returns nullptr with a one-line
    // `error` that names the device and the fix; nothing has been written then.
    std::unique_ptr<lpt_backend> (*open)(const port_request& req, std::string& error);
};

extern const std::array<port_driver, 4> port_drivers;

// The driver `req` selects.
const port_driver& select_port_driver(const port_request& req);

// Opens the port through the driver `req` selects; see port_driver::open.
std::unique_ptr<lpt_backend> open_port(const port_request& req, std::string& error);

} // namespace kv
