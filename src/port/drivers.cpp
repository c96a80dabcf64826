#include "port/drivers.h"

#include "port/hw_port.h"

namespace kv {

namespace {

std::unique_ptr<lpt_backend> open_sim(const port_request&, std::string&) { return std::make_unique<sim_lpt>(); }

std::unique_ptr<lpt_backend> open_parport(const port_request& req, std::string& error) {
    return open_hw_port(hw_request{req.address, req.raw_io, req.force}, error);
}

std::unique_ptr<lpt_backend> open_gpio(const port_request& req, std::string& error) {
    return gpio_port::open(real_gpio_sys(), *req.gpio, error);
}

} // namespace

const std::array<port_driver, 4> port_drivers{{
    {port_driver_id::sim, "simulated", [](const port_request& r) { return r.sim; }, open_sim},
    {port_driver_id::raw_io, "raw I/O", [](const port_request& r) { return r.raw_io; }, open_parport},
    {port_driver_id::gpio, "GPIO", [](const port_request& r) { return r.gpio.has_value(); }, open_gpio},
    {port_driver_id::ppdev, "ppdev", [](const port_request&) { return true; }, open_parport},
}};

const port_driver& select_port_driver(const port_request& req) {
    for (const port_driver& d : port_drivers)
        if (d.wanted(req)) return d;
    return port_drivers.back();
}

std::unique_ptr<lpt_backend> open_port(const port_request& req, std::string& error) {
    return select_port_driver(req).open(req, error);
}

} // namespace kv
