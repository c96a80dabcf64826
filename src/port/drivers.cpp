// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/drivers.h"

#include "port/hw_port.h"

namespace kv {

namespace {

std::unique_ptr<lpt_backend> open_sim(const port_request& req, const port_system&, std::string&) {
    return std::make_unique<sim_lpt>(req.address);
}

std::unique_ptr<lpt_backend> open_parport(const port_request& req, const port_system& sys, std::string& error) {
    // Serves two rows of the table, raw I/O and ppdev; req.raw_io goes along in the request to
    // tell them apart.
    return open_hw_port(hw_request{req.address, req.raw_io, req.force}, sys.roots, sys.parport, error);
}

std::unique_ptr<lpt_backend> open_ftdi(const port_request& req, const port_system& sys, std::string& error) {
    // The request is const, so the address is filled into a copy of its FTDI options.
    ftdi_request r = req.ftdi_req;
    r.address = req.address;
    return open_ftdi_port(r, sys.usb(), error);
}

std::unique_ptr<lpt_backend> open_gpio(const port_request& req, const port_system& sys, std::string& error) {
    // Dereferencing an empty `gpio` would be undefined; the row's wanted() tests has_value()
    // before this runs.
    return gpio_port::open(sys.gpio, *req.gpio, req.address, error);
}

} // namespace

// Row order is priority: a request with both `sim` and `ftdi` set gets the simulated port. The
// ppdev row accepts any request, so a row placed after it could not be selected.
const std::array<port_driver, 5> port_drivers{{
    {port_driver_id::sim, "simulated", [](const port_request& r) { return r.sim; }, open_sim},
    {port_driver_id::raw_io, "raw I/O", [](const port_request& r) { return r.raw_io; }, open_parport},
    {port_driver_id::gpio, "GPIO", [](const port_request& r) { return r.gpio.has_value(); }, open_gpio},
    {port_driver_id::ftdi, "FTDI", [](const port_request& r) { return r.ftdi; }, open_ftdi},
    {port_driver_id::ppdev, "ppdev", [](const port_request&) { return true; }, open_parport},
}};

port_system real_port_system() {
    // The USB maker is passed as a function, so no handle exists until a driver calls it.
    return port_system{port_roots{}, real_port_sys(), real_gpio_sys(), make_usb_ftdi_sys};
}

const port_driver& select_port_driver(const port_request& req) {
    for (const port_driver& d : port_drivers)
        if (d.wanted(req)) return d;
    return port_drivers.back();
}

std::unique_ptr<lpt_backend> open_port(const port_request& req, std::string& error) {
    return select_port_driver(req).open(req, real_port_system(), error);
}

} // namespace kv
