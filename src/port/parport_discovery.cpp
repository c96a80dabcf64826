// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/parport_discovery.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace kv {

namespace fs = std::filesystem;

namespace {

// Looks up parallel ports in text files under the given root directories and words the one-line
// errors for the ways opening one can fail. The kernel's port list comes first: read_kernel_ports
// builds it, find_port searches it and msg_no_port prints it. parallel_port_listing falls back
// from that list to the PnP and then the PCI entries. The functions keep no state, so a lookup
// reads the files afresh, and the message builders only return text, without a line feed.
constexpr const char* SIM_HINT = "run with --sim to work without a board";

// An empty file gives an empty string, and only a file that cannot be opened gives nullopt.
// Callers that add value_or("") treat the two alike.
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Entries of `dir` sorted by name; none when it cannot be read.
std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error_code forms nothing is thrown here: a directory that cannot be opened ends the
    // loop at once, and an error midway keeps the entries read so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

// "parport12" gives 12; anything else (such as "default") gives -1.
int parport_number(const std::string& name) {
    constexpr std::string_view prefix = "parport";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
    int n = 0;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        // The size check runs before the next digit is added, so five digits still pass (99999)
        // and a sixth is refused, which keeps n far from overflowing an int.
        if (name[i] < '0' || name[i] > '9' || n > 9999) return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

// Reads the number at the start of the text and ignores what follows it, which the callers rely
// on: "378-0x37f" in base 16 gives 0x378. Text without a leading number fails because end stays at
// s. errno is cleared first since strtoul sets it on overflow but does not reset it on success.
// `out` is written even when the result is false.
bool parse_ulong(const std::string& text, int base, unsigned long& out) {
    errno = 0;
    char* end = nullptr;
    const char* s = text.c_str();
    out = std::strtoul(s, &end, base);
    return end != s && errno == 0;
}

bool is_ppdev(const std::string& holder) { return holder.rfind("ppdev", 0) == 0; }

std::string port_label(std::uint16_t address, const std::string& node) {
    return "parallel port " + hex_address(address) + " (" + node + ")";
}

// strerror may reuse one buffer for its text, so the text is copied into a string before another
// call can change it.
std::string with_errno(int err) { return std::string(std::strerror(err)); }

} // namespace

// At least three upper-case digits: 0x378 gives "378", 0x2 gives "002" and 0xFFFF gives "FFFF".
// address_label depends on the upper case when it compares.
std::string hex_address(std::uint16_t address) {
    char text[8];
    std::snprintf(text, sizeof text, "%03X", static_cast<unsigned>(address));
    return text;
}

// nullopt means the directory is not there; an empty list means it is there but holds no usable
// port. The two cases have separate messages, msg_no_driver and msg_no_port, so they must stay
// distinct.
std::optional<std::vector<kernel_port>> read_kernel_ports(const std::string& parport_root) {
    std::error_code ec;
    if (!fs::is_directory(parport_root, ec)) return std::nullopt;
    std::vector<kernel_port> ports;
    for (const fs::path& dir : entries(parport_root)) {
        const int number = parport_number(dir.filename().string());
        if (number < 0) continue;
        const std::optional<std::string> text = read_text(dir / "base-addr");
        unsigned long base = 0;
        // Bases beyond 16 bits (memory-mapped ports) cannot be an I/O address.
        if (!text || !parse_ulong(*text, 10, base) || base > 0xFFFF) continue;
        kernel_port port;
        port.number = number;
        port.base = static_cast<std::uint16_t>(base);
        // Each subdirectory here is named after a registered holder of the port; plain files
        // beside them are left out. msg_ppdev later uses these names to tell which driver is in
        // the way.
        for (const fs::path& dev : entries(dir / "devices")) {
            if (fs::is_directory(dev, ec)) port.holders.push_back(dev.filename().string());
        }
        ports.push_back(std::move(port));
    }
    // The entries came sorted as text, which puts parport10 before parport2, so they are sorted
    // again by number.
    std::sort(ports.begin(), ports.end(), [](const kernel_port& a, const kernel_port& b) { return a.number < b.number; });
    return ports;
}

// The result points into the caller's vector and is valid only while that vector lives unchanged.
// If two ports share a base, the first in the list wins.
const kernel_port* find_port(const std::vector<kernel_port>& ports, std::uint16_t address) {
    for (const kernel_port& p : ports) {
        if (p.base == address) return &p;
    }
    return nullptr;
}

// Returns a label for the first source that lists the address, such as "parport0", or an empty
// string when none does. A missing kernel list is no error here: the search goes on with PnP and
// PCI.
std::string parallel_port_listing(const port_roots& roots, std::uint16_t address) {
    if (const auto ports = read_kernel_ports(roots.parport)) {
        if (const kernel_port* p = find_port(*ports, address)) return "parport" + std::to_string(p->number);
    }
    // PnP: an id line PNP0400 (ECP: PNP0401) and a resource line "io 0x378-0x37f".
    for (const fs::path& dev : entries(fs::path(roots.pnp) / "devices")) {
        const std::optional<std::string> ids = read_text(dev / "id");
        if (!ids || (ids->find("PNP0400") == std::string::npos && ids->find("PNP0401") == std::string::npos)) continue;
        std::istringstream res(read_text(dev / "resources").value_or(""));
        for (std::string line; std::getline(res, line);) {
            unsigned long start = 0;
            // Dropping the five characters of "io 0x" leaves "378-0x37f", and the parse stops at
            // the dash. Only the start of the range counts, so 0x379 does not match this line.
            if (line.rfind("io 0x", 0) == 0 && parse_ulong(line.substr(5), 16, start) && start == address) {
                return "PnP " + dev.filename().string();
            }
        }
    }
    // PCI: class 0x0701xx (parallel controller), a BAR with the I/O flag
    // (IORESOURCE_IO, 0x100) whose start is the address.
    for (const fs::path& dev : entries(fs::path(roots.pci) / "devices")) {
        unsigned long cls = 0;
        // The low byte is the programming interface and is shifted out: 0x070103 becomes 0x0701.
        // An unreadable class file reads as empty text, fails the parse and skips the device.
        if (!parse_ulong(read_text(dev / "class").value_or(""), 16, cls) || (cls >> 8) != 0x0701) continue;
        std::istringstream res(read_text(dev / "resource").value_or(""));
        for (std::string line; std::getline(res, line);) {
            std::istringstream fields(line);
            std::string start_text, end_text, flags_text;
            fields >> start_text >> end_text >> flags_text;
            unsigned long start = 0, flags = 0;
            // A resource line holds start, end and flags; the end is read only to reach the flags.
            // The flag test also keeps an unused all-zero line from matching address 0.
            if (parse_ulong(start_text, 16, start) && parse_ulong(flags_text, 16, flags) && (flags & 0x100) != 0 &&
                start == address) {
                return "PCI " + dev.filename().string();
            }
        }
    }
    return {};
}

// Under sudo the real user is root, and the two strings carry the user who called it. For any
// other real user they are ignored.
invoker invoking_user(unsigned real_uid, unsigned real_gid, const char* sudo_uid, const char* sudo_gid) {
    const invoker real{real_uid, real_gid};
    if (real_uid != 0 || sudo_uid == nullptr || sudo_gid == nullptr) return real;
    // Half a pair would leave root's group or a guessed one: use both or neither.
    unsigned long uid = 0, gid = 0;
    // 0xFFFFFFFF is refused because the calls that set ids take it as "leave unchanged". The limit
    // also keeps the casts below from cutting off bits.
    if (!parse_ulong(sudo_uid, 10, uid) || !parse_ulong(sudo_gid, 10, gid) || uid > 0xFFFFFFFEul || gid > 0xFFFFFFFEul) {
        return real;
    }
    return invoker{static_cast<unsigned>(uid), static_cast<unsigned>(gid)};
}

// Adds what was typed only when it differs from the shown form: for address 0x378, "0x378" gives
// 378, while "888" gives 378 (read from "888").
std::string address_label(std::uint16_t address, const char* typed) {
    const std::string shown = hex_address(address);
    if (typed == nullptr) return shown;
    // The same number written as the program shows it: 378, 0x378, 0378.
    std::string_view t = typed;
    // The prefix goes before the leading zeros, as stripping zeros first would leave "x378". Both
    // zero loops keep one last digit, so address 0 compares as "0" with "0".
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
    while (t.size() > 1 && t[0] == '0') t.remove_prefix(1);
    std::string_view s = shown;
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    // The sizes are compared first because std::equal takes its length from t alone and would read
    // past a shorter s. Only the typed side needs toupper.
    const bool same = t.size() == s.size() && std::equal(t.begin(), t.end(), s.begin(), [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) == b;
    });
    return same ? shown : shown + " (read from \"" + typed + "\")";
}

std::string msg_no_driver(std::uint16_t address, const char* typed) {
    return "kvbench: no parallel port driver is loaded (no /proc/sys/dev/parport), so port " + address_label(address, typed) +
           " cannot be used; load it with `sudo modprobe parport_pc ppdev` (a PCI card may need its id added to "
           "parport_pc), or " + SIM_HINT;
}

std::string msg_no_port(std::uint16_t address, const std::vector<kernel_port>& ports, const char* typed) {
    std::string line = "kvbench: no parallel port at " + address_label(address, typed);
    if (ports.empty()) {
        return line + ": the parport driver is loaded but knows no port (a PCI card may need its id added to "
                      "parport_pc); " + SIM_HINT;
    }
    line += ": the kernel knows ";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        // Three ports read "A, B and C" and two read "A and B": the last one is joined by "and",
        // those before it by a comma.
        if (i > 0) line += i + 1 == ports.size() ? " and " : ", ";
        line += "parport" + std::to_string(ports[i].number) + " at " + hex_address(ports[i].base);
    }
    return line + "; give one of these addresses, or " + SIM_HINT;
}


namespace {
const char* step_name(ppdev_step step) {
    switch (step) {
    case ppdev_step::open: return "open";
    case ppdev_step::exclusive: return "PPEXCL";
    case ppdev_step::claim: return "PPCLAIM";
    case ppdev_step::modes: return "PPGETMODES";
    case ppdev_step::direction: return "PPDATADIR";
    }
    return "?";
}
} // namespace

// The order of the tests matters, since one error number means different things at different
// steps. Open failures all return first, so an ENXIO further down is a refused claim and not a
// missing driver.
std::string msg_ppdev(std::uint16_t address, const kernel_port& port, const std::string& node,
                      const ppdev_failure& failure) {
    const std::string where = port_label(address, node);
    const int err = failure.err;
    if (failure.step == ppdev_step::open) {
        if (err == ENOENT) {
            return "kvbench: " + node + " is missing for parallel port " + hex_address(address) +
                   "; load the ppdev driver with `sudo modprobe ppdev`";
        }
        if (err == ENXIO || err == ENODEV) {
            return "kvbench: " + node + " has no driver behind it (" + with_errno(err) + ") for parallel port " +
                   hex_address(address) + "; load the ppdev driver with `sudo modprobe ppdev`";
        }
        if (err == EACCES || err == EPERM) {
            return "kvbench: no permission to open " + where +
                   "; join group lp (`sudo usermod -aG lp $USER`, then log in again), or run as root";
        }
        return "kvbench: cannot open " + where + ": " + with_errno(err);
    }
    if (err == ENOTTY) {
        return "kvbench: " + node + " is not a ppdev device (" + with_errno(err) + "), so parallel port " +
               hex_address(address) + " cannot be driven through it; it should be character device 99," +
               std::to_string(port.number) + ", made by `sudo modprobe ppdev`";
    }
    if (failure.step == ppdev_step::claim && err == ETIMEDOUT) {
        // Whole seconds by integer division, so a wait that is not a multiple of 1000 ms would be
        // shown rounded down.
        return "kvbench: another program holds " + where + " and did not let go within " +
               std::to_string(CLAIM_WAIT_MS / 1000) + " s; end that program and try again";
    }
    // With exclusive access asked for, the kernel registers the device at the
    // claim and refuses it (ENXIO, or EBUSY) while anything else is registered.
    if ((failure.step == ppdev_step::claim || failure.step == ppdev_step::exclusive) && (err == ENXIO || err == EBUSY)) {
        // Splits the holders recorded when the port list was read. If every one is a ppdev client,
        // another program is the cause; otherwise the remaining names are drivers to unload.
        std::vector<std::string> drivers;
        for (const std::string& h : port.holders) {
            if (!is_ppdev(h)) drivers.push_back(h);
        }
        if (drivers.empty() && !port.holders.empty()) {
            return "kvbench: another program holds " + where + " through ppdev; end that program and try again";
        }
        std::string named;
        for (const std::string& d : drivers) named += (named.empty() ? "" : ", ") + d;
        // With no holder recorded at all, the message names no driver and suggests lp.
        const bool only_lp = drivers.empty() || (drivers.size() == 1 && drivers[0] == "lp");
        return "kvbench: another driver" + (named.empty() ? std::string() : " (" + named + ")") + " holds " + where +
               " and refused exclusive access; " +
               (only_lp ? std::string("unload the printer driver with `sudo rmmod lp`")
                        : "unload it (`sudo rmmod` its module; `sudo rmmod lp` for lp)") +
               " and try again";
    }
    // An err of 0 at this step means the query itself worked but the port lacks the mode. It has
    // to be caught before the general line, which would print the system's text for "no error" as
    // the reason.
    if (failure.step == ppdev_step::modes && err == 0) {
        return "kvbench: " + where + " cannot do plain (SPP) output; use another port";
    }
    return "kvbench: " + std::string(step_name(failure.step)) + " on " + where + " failed: " + with_errno(err);
}

std::string msg_raw_not_x86(std::uint16_t address) {
    return "kvbench: --raw-io works only on x86, so port " + hex_address(address) +
           " cannot be reached with I/O instructions here; leave out --raw-io to use the ppdev driver";
}

std::string msg_raw_not_root(std::uint16_t address) {
    return "kvbench: --raw-io needs root (run with sudo) to reach port " + hex_address(address) +
           "; without --raw-io the ppdev driver needs no root, only group lp";
}

// The sources named here are the ones parallel_port_listing searches, so a change to that search
// belongs in this text too.
std::string msg_raw_refused(std::uint16_t address) {
    return "kvbench: --raw-io refused port " + hex_address(address) +
           ": nothing lists a parallel port there (kernel parport list, PnP PNP0400/PNP0401, PCI class 0701); check "
           "the address, or add --force if the card is there but unlisted";
}

// `err` is the error number saved from ioperm. ENOSYS and EPERM get their own explanation; any
// other falls through to the general line with the system's text.
std::string msg_raw_ioperm(std::uint16_t address, int err) {
    const std::string port = "port " + hex_address(address);
    if (err == ENOSYS) {
        return "kvbench: this kernel has no raw port I/O (ioperm: " + with_errno(err) + "), so --raw-io cannot reach " +
               port + "; leave out --raw-io to use the ppdev driver, which works without it";
    }
    if (err == EPERM) {
        return "kvbench: the kernel refused raw I/O to " + port +
               " (ioperm: " + with_errno(err) +
               "; kernel lockdown, e.g. under Secure Boot, or a missing CAP_SYS_RAWIO); leave out --raw-io to use the "
               "ppdev driver, which works under lockdown";
    }
    return "kvbench: ioperm for " + port + " failed: " + with_errno(err) + "; leave out --raw-io to use the ppdev driver";
}

std::string msg_raw_drop(std::uint16_t address, const invoker& user, int err) {
    return "kvbench: could not give up root for user " + std::to_string(user.uid) + " after opening port " +
           hex_address(address) + " for raw I/O (" + with_errno(err) + "); stopped before touching the port";
}

} // namespace kv
