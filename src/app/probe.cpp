#include "app/probe.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "port/ftdi_port.h"

namespace kv {

namespace {

std::vector<std::string> parports() { return probe_parports(port_roots{}); }
std::vector<std::string> ftdi_adapters() { return probe_ftdi(*make_usb_ftdi_sys()); }
std::vector<std::string> simulated() { return {"always there, no board needed: kvbench --sim"}; }

} // namespace

const std::array<probe_section, 3> probe_sections{{
    {"Parallel ports (ppdev, or --raw-io as root)", parports},
    {"FTDI USB adapters (--ftdi)", ftdi_adapters},
    {"Simulated port", simulated},
}};

int run_probe() {
    for (const probe_section& s : probe_sections) {
        std::printf("%s:\n", s.heading);
        for (const std::string& line : s.lines()) std::printf("  %s\n", line.c_str());
    }
    return 0;
}

std::vector<std::string> probe_parports(const port_roots& roots) {
    const std::optional<std::vector<kernel_port>> ports = read_kernel_ports(roots.parport);
    if (!ports) return {"none: the parport driver is not loaded (`sudo modprobe parport_pc ppdev`)"};
    if (ports->empty()) return {"none: the kernel lists no parallel port"};
    std::vector<std::string> lines;
    for (const kernel_port& p : *ports) {
        const std::string node = roots.dev + "/parport" + std::to_string(p.number);
        std::string line = "parport" + std::to_string(p.number) + " at " + hex_address(p.base) + " (" + node +
                           "): kvbench " + hex_address(p.base);
        if (::access(node.c_str(), F_OK) != 0) {
            line += " (ppdev not loaded: `sudo modprobe ppdev`)";
        } else if (::access(node.c_str(), R_OK | W_OK) != 0) {
            line += " (no permission yet: `sudo usermod -aG lp $USER`, then log in again)";
        } else if (std::find(p.holders.begin(), p.holders.end(), "lp") != p.holders.end()) {
            line += " (the printer driver holds it: `sudo rmmod lp`)";
        } else {
            line += " (ready)";
        }
        lines.push_back(line);
    }
    return lines;
}

} // namespace kv
