// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/hw_port.h"

#include <cstdlib>

#include "port/parport_sys.h"

namespace kv {

namespace {

// Opens the parallel port in one of two ways, through the kernel's ppdev node or by raw I/O, as
// the request's raw_io flag says. Both ways return a ready backend, or nullptr with the reason in
// `error`.
std::unique_ptr<lpt_backend> open_ppdev(const hw_request& req, const port_roots& roots, port_sys& sys,
                                        std::string& error) {
    // No value means the kernel's port list could not be had at all; a list without this address
    // gets its own message below.
    const std::optional<std::vector<kernel_port>> ports = read_kernel_ports(roots.parport);
    if (!ports) {
        error = msg_no_driver(req.address);
        return nullptr;
    }
    const kernel_port* port = find_port(*ports, req.address);
    if (port == nullptr) {
        error = msg_no_port(req.address, *ports);
        return nullptr;
    }
    // The node follows the kernel's port number, not the address: port 0 gives parport0 under the
    // dev root.
    const std::string node = roots.dev + "/parport" + std::to_string(port->number);
    ppdev_failure failure;
    std::unique_ptr<ppdev_port> open = ppdev_port::open(sys, node, req.address, failure);
    if (open == nullptr) error = msg_ppdev(req.address, *port, node, failure);
    return open;
}

// The order matters: platform, root and address are checked before the port is opened, and root is
// dropped only after the open that needs it.
std::unique_ptr<lpt_backend> open_raw(const hw_request& req, const port_roots& roots, port_sys& sys,
                                      std::string& error) {
    if (!raw_io_supported()) {
        error = msg_raw_not_x86(req.address);
        return nullptr;
    }
    if (sys.effective_uid() != 0) {
        error = msg_raw_not_root(req.address);
        return nullptr;
    }
    // A mistyped address must never reach the disk or interrupt controller.
    if (!req.force && parallel_port_listing(roots, req.address).empty()) {
        error = msg_raw_refused(req.address);
        return nullptr;
    }
    int err = 0;
    std::unique_ptr<raw_port> port = raw_port::open(sys, req.address, err);
    if (port == nullptr) {
        error = msg_raw_ioperm(req.address, err);
        return nullptr;
    }
    // The I/O permission outlives root; the terminal and files must not.
    const invoker real = sys.real_ids();
    const invoker user = invoking_user(real.uid, real.gid, std::getenv("SUDO_UID"), std::getenv("SUDO_GID"));
    // User id 0 here means there is no ordinary user to change to, so the process keeps its ids.
    if (user.uid != 0) {
        if (const int r = sys.drop_root(user); r != 0) {
            error = msg_raw_drop(req.address, user, -r);
            // Returning destroys the opened port, so a failed drop never hands out a port in a
            // process still meant to lose root.
            return nullptr;
        }
    }
    return port;
}

} // namespace

std::unique_ptr<lpt_backend> open_hw_port(const hw_request& req, const port_roots& roots, port_sys& sys,
                                          std::string& error) {
    // No fallback to the simulated port: a failure here ends the program.
    return req.raw_io ? open_raw(req, roots, sys, error) : open_ppdev(req, roots, sys, error);
}

} // namespace kv
