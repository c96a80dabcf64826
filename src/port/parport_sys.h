// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The parallel port's backends (ppdev and raw I/O) and the few kernel calls
// they make, kept in one small layer; parport_sys lets tests answer those calls
// without a port.
#include <cstdint>
#include <memory>
#include <string>

#include "port/output_port.h"
#include "port/parport_discovery.h"

namespace kv {

class parport_sys {
public:
    virtual ~parport_sys() = default;
    // open(2) read-write, close-on-exec: a descriptor, or -errno.
    virtual int open_rw(const std::string& path) = 0;
    // ioctl(2) with a pointer argument (or null): 0, or -errno.
    virtual int ioctl_ptr(int fd, unsigned long request, void* arg) = 0;
    // PPCLAIM, giving up after `timeout_ms`: 0, -ETIMEDOUT, or -errno.
    virtual int claim(int fd, int timeout_ms) = 0;
    // close(2).
    virtual void close_fd(int fd) = 0;
    // ioperm(2) for `count` ports from `base`: 0, or -errno.
    virtual int io_permission(std::uint16_t base, unsigned count, bool on) = 0;
    // One byte to an I/O port that io_permission granted.
    virtual void out_byte(std::uint16_t port, std::uint8_t byte) = 0;
    // geteuid(2).
    virtual unsigned effective_uid() = 0;
    // getuid(2) and getgid(2).
    virtual invoker real_ids() = 0;
    // Gives up root for good (groups, gid, then uid): 0, or -errno.
    virtual int drop_root(const invoker& user) = 0;
};

// The kernel itself.
parport_sys& real_parport_sys();

// True where I/O instructions exist (x86).
bool raw_io_supported();

// A parallel port through ppdev: exclusive, claimed, data lines forward.
class ppdev_port final : public output_port {
public:
    // Opens `node` and takes the port; on failure nullptr with what failed,
    // and everything opened so far is released.
    // `address` is the data-register address the node was found for.
    static std::unique_ptr<ppdev_port> open(parport_sys& sys, const std::string& node, std::uint16_t address,
                                            ppdev_failure& failure);
    ~ppdev_port() override;
    ppdev_port(const ppdev_port&) = delete;
    ppdev_port& operator=(const ppdev_port&) = delete;
    // One PPWDATA to the port this was opened for; false once one failed
    // (the port gone), fault() naming the node.
    bool out(std::uint8_t byte) override;
    // The device node ("/dev/parport0").
    const char* describe() const override { return node_.c_str(); }
    std::string fault() const override { return fault_; }

private:
    ppdev_port(parport_sys& sys, std::string node, std::uint16_t address, int fd)
        : output_port(address), sys_(sys), node_(std::move(node)), fd_(fd) {}
    parport_sys& sys_;
    std::string node_;
    int fd_;
    bool claimed_ = false;
    std::string fault_;
};

// A parallel port through I/O instructions on its three registers.
class raw_port final : public output_port {
public:
    // ioperm for base to base+2; on failure nullptr with the errno in `err`.
    // The caller has checked `base` (or the operator forced it).
    static std::unique_ptr<raw_port> open(parport_sys& sys, std::uint16_t base, int& err);
    ~raw_port() override;
    raw_port(const raw_port&) = delete;
    raw_port& operator=(const raw_port&) = delete;
    // One outb to the base it was opened for (address()); cannot fail.
    bool out(std::uint8_t byte) override;
    // "raw I/O at 378".
    const char* describe() const override { return name_.c_str(); }

private:
    raw_port(parport_sys& sys, std::uint16_t base) : output_port(base), sys_(sys), name_("raw I/O at " + hex_address(base)) {}
    parport_sys& sys_;
    std::string name_;
};

} // namespace kv
