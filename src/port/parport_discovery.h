// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Finding the parallel port at an address and wording what went wrong: pure
// functions over the kernel's files, so fake trees can stand in for them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv {

// Where the kernel's parport, device, PnP and PCI trees are mounted.
struct port_roots {
    std::string parport = "/proc/sys/dev/parport";
    std::string dev = "/dev";
    std::string pnp = "/sys/bus/pnp";
    std::string pci = "/sys/bus/pci";
};

// A port of the kernel's parport list, /proc/sys/dev/parport/parportN.
struct kernel_port {
    int number = 0;              // the N of parportN and of /dev/parportN
    std::uint16_t base = 0;      // data-register address
    std::vector<std::string> holders; // devices registered on it ("lp", "ppdev0", ...)
};

// The ports the kernel lists, by number; nullopt when the parport driver is
// not loaded (no such directory).
std::optional<std::vector<kernel_port>> read_kernel_ports(const std::string& parport_root);

// The port whose base address is `address`, or nullptr.
const kernel_port* find_port(const std::vector<kernel_port>& ports, std::uint16_t address);

// Which listing names `address` as a parallel port's base: "parport0",
// "PnP 00:05", "PCI 0000:03:00.0"; empty when none does.
std::string parallel_port_listing(const port_roots& roots, std::uint16_t address);

// The user raw I/O hands the process to: SUDO_UID/SUDO_GID when running as
// root with both set, else the real ids. `sudo_uid`/`sudo_gid` may be null.
struct invoker {
    unsigned uid = 0;
    unsigned gid = 0;
};
invoker invoking_user(unsigned real_uid, unsigned real_gid, const char* sudo_uid, const char* sudo_gid);

// How long a claim waits for another holder of the port to let go.
inline constexpr int CLAIM_WAIT_MS = 3000;

// What failed while opening /dev/parportN, and its errno (ETIMEDOUT for a
// claim that waited too long, 0 when the port lacks plain output).
enum class ppdev_step { open, exclusive, claim, modes, direction };
struct ppdev_failure {
    ppdev_step step = ppdev_step::open;
    int err = 0;
};

// One-line messages, each starting "kvbench: ", naming the port and the fix.
// `typed` is the address as the command line gave it (nullptr: the default),
// named beside the number where the two differ ("000 (read from \"zz\")").
std::string msg_no_driver(std::uint16_t address, const char* typed = nullptr);
std::string msg_no_port(std::uint16_t address, const std::vector<kernel_port>& ports, const char* typed = nullptr);
std::string msg_ppdev(std::uint16_t address, const kernel_port& port, const std::string& node,
                      const ppdev_failure& failure);
std::string msg_raw_not_x86(std::uint16_t address);
std::string msg_raw_not_root(std::uint16_t address);
std::string msg_raw_refused(std::uint16_t address);
std::string msg_raw_ioperm(std::uint16_t address, int err);
std::string msg_raw_drop(std::uint16_t address, const invoker& user, int err);

// "378": the address as the program shows it.
std::string hex_address(std::uint16_t address);
// hex_address, and what was typed when that reads otherwise: "378", "000 (read from \"zz\")".
std::string address_label(std::uint16_t address, const char* typed);

} // namespace kv
