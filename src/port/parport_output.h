// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The real parallel port: ppdev by default, raw I/O instructions on request.
#include <cstdint>
#include <memory>
#include <string>

#include "port/output_table.h"
#include "port/output_port.h"
#include "port/parport_discovery.h"

namespace kv {

class parport_sys;

struct parport_request {
    std::uint16_t address = 0; // data-register address the operator gave
    bool raw_io = false;
    bool force = false;
    const char* typed = nullptr; // the address as typed, for the messages; nullptr: the default
};

// Opens the port for `req`, the kernel's trees read under `roots` and the
// kernel calls made through `sys` (so tests can stand in for both). On
// failure returns nullptr with a one-line `error` that names the port and the
// fix; nothing has been written then. With raw I/O, root is given up before
// returning.
std::unique_ptr<output_port> open_parport(const parport_request& req, const port_roots& roots, parport_sys& sys,
                                          std::string& error);

// The settings of both parallel-port outputs: the kernel's trees and calls
// they go through (the running system's unless a test points them elsewhere).
struct parport_config final : output_config {
    bool raw_io = false;
    bool force = false;
    port_roots roots;
    parport_sys* sys;
    parport_config();
};

// Through ppdev, the output used when none is asked for; and --raw-io.
extern const output_row ppdev_output;
extern const output_row raw_io_output;

// --probe's lines for the parallel ports of the kernel's trees under `roots`.
std::vector<std::string> probe_parports(const port_roots& roots);

} // namespace kv
