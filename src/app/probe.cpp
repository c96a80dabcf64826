// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/probe.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "port/ftdi_port.h"
#include "port/gpio_port.h"
#include "port/gpio_sys.h"

namespace kv {

namespace {

std::string parports() {
    return probe_text("Parallel ports (ppdev, or --raw-io as root)", probe_parports(port_roots{}));
}
std::string ftdi_adapters() { return probe_text("FTDI USB adapters (--ftdi)", probe_ftdi(*make_usb_ftdi_sys())); }
std::string gpio_chips() { return gpio_probe_text(real_gpio_sys()); }
std::string simulated() { return probe_text("Simulated port", {"always there, no board needed: kvbench --sim"}); }

} // namespace

const std::array<probe_section, 4> probe_sections{{
    {parports},
    {ftdi_adapters},
    {gpio_chips},
    {simulated},
}};

int run_probe() {
    for (const probe_section& s : probe_sections) std::fputs(s.text().c_str(), stdout);
    return 0;
}

std::string probe_text(const char* heading, const std::vector<std::string>& lines) {
    std::string text = std::string(heading) + ":\n";
    for (const std::string& line : lines) text += "  " + line + "\n";
    return text;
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
