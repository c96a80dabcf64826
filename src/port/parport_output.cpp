// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/parport_output.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "port/parport_sys.h"
#include "process/verbose.h"

namespace kv {

namespace {

// Turns a parallel-port request into an open output port, by one of two routes, and supplies the
// table rows through which the rest of the program reaches them. A row's configure function builds
// a parport_config, the raw row also has its typed address checked, and open_parport then picks
// open_ppdev or open_raw from the raw_io flag. Both routes report failure as a null pointer plus
// one line in error. The probe walks the same kernel port list but only looks at the device nodes
// and opens none.
std::unique_ptr<output_port> open_ppdev(const parport_request& req, const port_roots& roots, parport_sys& sys,
                                        std::string& error) {
    const std::optional<std::vector<kernel_port>> ports = read_kernel_ports(roots.parport);
    // A missing list means no driver, while an empty list goes on to find_port and ends in the
    // no-port message instead.
    if (!ports) {
        error = msg_no_driver(req.address, req.typed);
        return nullptr;
    }
    const kernel_port* port = find_port(*ports, req.address);
    if (port == nullptr) {
        error = msg_no_port(req.address, *ports, req.typed);
        return nullptr;
    }
    // The node follows the kernel's number, not the address: a port listed as number 0 gives
    // /dev/parport0 under the default roots.
    const std::string node = roots.dev + "/parport" + std::to_string(port->number);
    ppdev_failure failure;
    std::unique_ptr<ppdev_port> open = ppdev_port::open(sys, node, req.address, failure);
    // port points into the local list, so the message has to be built before this function
    // returns.
    if (open == nullptr) error = msg_ppdev(req.address, *port, node, failure);
    return open;
}

// The refusals run from cheapest to most specific: platform, root, then the address listing. Only
// after these does anything change in the process. Permission must be obtained before root is
// dropped, because ioperm needs the privilege.
std::unique_ptr<output_port> open_raw(const parport_request& req, const port_roots& roots, parport_sys& sys,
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
    // Uid 0 here means there is no ordinary user to switch to, so the process keeps its ids.
    if (user.uid != 0) {
        if (const int r = sys.drop_root(user); r != 0) {
            // Returning destroys port, whose destructor withdraws the I/O permission, so a failed
            // drop leaves no access behind. drop_root gives a negative errno, hence the sign
            // change.
            error = msg_raw_drop(req.address, user, -r);
            return nullptr;
        }
    }
    if (verbose(1)) verbose_line("raw I/O: running as uid %u gid %u from here on", user.uid, user.gid);
    return port;
}

} // namespace

std::unique_ptr<output_port> open_parport(const parport_request& req, const port_roots& roots, parport_sys& sys,
                                          std::string& error) {
    // No fallback to the simulated port: a failure here ends the program.
    return req.raw_io ? open_raw(req, roots, sys, error) : open_ppdev(req, roots, sys, error);
}

// The pointer is not owned. It refers to a function-local static, so a config may be copied or
// destroyed freely.
parport_config::parport_config() : sys(&real_parport_sys()) {}

// The result has at least one line: a single "none" line, or one line per listed port.
std::vector<std::string> probe_parports(const port_roots& roots) {
    const std::optional<std::vector<kernel_port>> ports = read_kernel_ports(roots.parport);
    if (!ports) return {"none: the parport driver is not loaded (`sudo modprobe parport_pc ppdev`)"};
    if (ports->empty()) return {"none: the kernel lists no parallel port"};
    std::vector<std::string> lines;
    for (const kernel_port& p : *ports) {
        const std::string node = roots.dev + "/parport" + std::to_string(p.number);
        // Port 0 at 0x378 with nothing in the way reads "parport0 at 378 (/dev/parport0): kvbench
        // 378 (ready)".
        std::string line = "parport" + std::to_string(p.number) + " at " + hex_address(p.base) + " (" + node +
                           "): kvbench " + hex_address(p.base);
        // The tests form a ladder and only the first obstacle is shown. Existence comes first
        // because a missing node would fail the permission test too and suggest the wrong remedy.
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

namespace {

// raw_io keeps its default of false, which is what sends open_parport to open_ppdev.
std::unique_ptr<output_config> configure_ppdev() { return std::make_unique<parport_config>(); }

std::unique_ptr<output_config> configure_raw_io() {
    auto c = std::make_unique<parport_config>();
    c->raw_io = true;
    return c;
}

// Adapter with the signature the rows need; the call inside reaches the four-argument overload.
// The downcast relies on both rows that use it being configured with a parport_config.
std::unique_ptr<output_port> open_parport(const output_config& config, std::string& error) {
    const auto& c = static_cast<const parport_config&>(config);
    return open_parport(parport_request{c.address, c.raw_io, c.force, c.typed_address}, c.roots, *c.sys, error);
}

// I/O instructions reach whatever sits at the address, so only an address
// typed exactly, in hex, past the PC's own devices gets that far: a typo must
// not become the DMA or keyboard controller's ports. --force never skips this.
bool check_raw_address(const output_config& config, std::string& error) {
    const char* typed = config.typed_address;
    // Nothing typed means the default address is in use, so there is no text to check.
    if (typed == nullptr) return true;
    std::string_view digits = typed;
    // The length test leaves a bare "0x" whole, so its x then fails the hex check. "0x378" becomes
    // "378".
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
    // The cast matters because isxdigit is undefined for negative values, which a plain char can
    // hold.
    const bool hex = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char ch) {
        return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
    });
    const std::string what = std::string("kvbench: --raw-io: the port address \"") + typed + "\"";
    if (!hex) {
        error = what + " is not a hex number; give the port's address as the kernel or the card lists it, such as 378";
        return false;
    }
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    // With leading zeros gone, length alone decides the range: "00378" is down to "378" and
    // passes, while "10000" keeps five digits and is refused. Reading the text rather than the
    // 16-bit address catches values that cannot fit in it.
    if (digits.size() > 4) {
        error = what + " is above FFFF, the last I/O port";
        return false;
    }
    // 0FF is refused and 100 is the lowest address accepted.
    if (config.address < 0x100) {
        error = what + " is in the PC's system range 000-0FF (timer, keyboard, DMA and interrupt controllers), "
                       "where no parallel port is";
        return false;
    }
    return true;
}

std::string probe_parport_section() {
    return probe_text("Parallel ports (ppdev, or --raw-io as root)", probe_parports(port_roots{}));
}

// The --raw-io handler has nothing to store, since configure_raw_io already set the flag. --force
// does write to the config, and open_raw reads it to skip the listing test.
constexpr output_option RAW_IO_OPTIONS[] = {
    {{"--raw-io", option_arg::none, nullptr,
      "write the port with I/O instructions (x86, root) instead\nof through the kernel's ppdev driver"},
     [](output_config&, const option_use&, std::string&) { return true; }},
    {{"--force", option_arg::none, nullptr, "with --raw-io: accept an address nothing lists as a\nparallel port"},
     [](output_config& c, const option_use&, std::string&) {
         static_cast<parport_config&>(c).force = true;
         return true;
     }},
};
static_assert(well_formed(RAW_IO_OPTIONS));

} // namespace

// The null third function is the address check: ppdev needs none here, because open_ppdev accepts
// only an address found in the kernel's list.
const output_row ppdev_output{"ppdev", {}, configure_ppdev, nullptr, open_parport, probe_parport_section,
                              output_exit::keeps_last_byte, true,
                              "D0-D7 are the parallel port's pins 2-9 (ground: 18-25)."};
// Its probe section is the parallel ports', which ppdev's row prints.
const output_row raw_io_output{"raw I/O", RAW_IO_OPTIONS, configure_raw_io, check_raw_address, open_parport, nullptr,
                               output_exit::keeps_last_byte, true, nullptr};

} // namespace kv
