#pragma once
// The parallel port's data register as the output channels see it.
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
    // once have nothing to do. Never called inside a timed wait.
    virtual void flush() {}
    // Why the port stopped taking writes mid-run (the device went away), as
    // one line naming it; empty while every write has gone out.
    virtual std::string fault() const { return {}; }
    // Short name of the device ("simulated", "/dev/parport0", "raw I/O at
    // 378"). Kept on purpose: the tests check with it which device was opened.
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
// The end of one channel send: the bound backend's flush().
void port_flush();

} // namespace kv
