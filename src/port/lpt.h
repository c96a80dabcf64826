// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The parallel port's data register as the output channels see it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kv {

// A place the data byte goes: the real port (ppdev, raw I/O), eight GPIO lines
// or the simulated port.
class lpt_backend {
public:
    virtual ~lpt_backend() = default;
    // The data-register address the backend was opened for (for GPIO lines
    // the address the command line gave); port_adr() while it is bound.
    std::uint16_t address() const { return address_; }
    // Puts `byte` on D0-D7 of the port at `address` (the address the backend
    // was opened for). Called in write order; must not allocate or block.
    virtual void out(std::uint16_t address, std::uint8_t byte) = 0;
    // Ends one channel send: what out() took since the last flush reaches the
    // lines now (an adapter sends it as one transfer). Backends that write at
    // once have nothing to do. Never called inside a timed wait. True when
    // it sent something, so its end (not the last out()) is when the lines
    // changed: a hold is then timed from the flush's return.
    virtual bool flush() { return false; }
    // Why the port stopped taking writes mid-run (the device went away), as
    // one line naming it; empty while every write has gone out.
    virtual std::string fault() const { return {}; }
    // Short name of the device ("simulated", "/dev/parport0", "raw I/O at
    // 378"). The tests check with it which device was opened; a timed send
    // calls it to bring the backend's table into the cache before its spin.
    virtual const char* describe() const = 0;

protected:
    explicit lpt_backend(std::uint16_t address) : address_(address) {}

private:
    std::uint16_t address_;
};

// Port that takes every byte and drives nothing; lets the program run without a board.
class sim_lpt final : public lpt_backend {
public:
    explicit sim_lpt(std::uint16_t address) : lpt_backend(address) {}
    void out(std::uint16_t, std::uint8_t) override {}
    const char* describe() const override { return "simulated"; }
};

// Makes `backend` (or none, nullptr) the target of port_out. The run binding
// is its one caller.
void bind_lpt(lpt_backend* backend);

// The data-register address of the bound port (0 with none bound): the
// address the writers send to, fixed for the run by the port itself.
std::uint16_t port_adr();

// One 8-bit write to the parallel port's data register at `address`. The
// address is recorded in the trace; the bound backend already owns that port.
// Without a bound backend the write goes nowhere (never to a real port).
void port_out(std::uint16_t address, std::uint8_t byte);

// One channel send, built before any of it is written: the data-register
// bytes in write order. Fits the longest send (a 16-bit shift register).
struct lpt_send {
    static constexpr std::size_t CAPACITY = 64;
    std::array<std::uint8_t, CAPACITY> bytes{};
    std::size_t count = 0;
    // Appends one byte. Precondition: count < CAPACITY.
    void add(std::uint8_t byte) { bytes[count++] = byte; }
};

// Writes the bytes of `send` to the data register at `address` back to back
// (as port_out would, each), then the bound backend's flush().
void port_send(std::uint16_t address, const lpt_send& send);
// port_send, returning the send's mark: the bound clock's time read just
// before its last write, the one the trace stamps that write with (the
// present time when it has no bytes).
std::uint64_t port_send_marked(std::uint16_t address, const lpt_send& send);
// port_send at `deadline`, a time of the bound clock: spins for it, then
// writes, so that the first byte goes out within one clock reading of the
// deadline. Call it once a sleep has brought the deadline within
// SPIN_MARGIN_NS (timer_sleep_until): it spins for as long as it is given.
// Returns false, having written nothing, when a stop was requested before
// the deadline.
bool port_send_at(std::uint16_t address, const lpt_send& send, std::uint64_t deadline);

} // namespace kv
