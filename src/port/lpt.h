#pragma once
// The parallel port's data register as the output channels see it.
#include <cstdint>
#include <string>

namespace kv {

// A place the data byte goes: the real port (ppdev, raw I/O) or the simulated one.
class lpt_backend {
public:
    virtual ~lpt_backend() = default;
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
    // Short name for messages ("simulated", "/dev/parport0", "raw I/O at 378").
    virtual const char* describe() const = 0;
};

// Port that only remembers the last byte; lets the program run without a board.
class sim_lpt final : public lpt_backend {
public:
    void out(std::uint16_t, std::uint8_t byte) override { last_ = byte; }
    const char* describe() const override { return "simulated"; }
    std::uint8_t last() const { return last_; }

private:
    std::uint8_t last_ = 0;
};

// Makes `backend` the target of port_out for this object's lifetime.
class lpt_binding {
public:
    explicit lpt_binding(lpt_backend& backend);
    ~lpt_binding();
    lpt_binding(const lpt_binding&) = delete;
    lpt_binding& operator=(const lpt_binding&) = delete;

private:
    lpt_backend* previous_;
};

// One 8-bit write to the parallel port's data register at `address`. The
// address is recorded in the trace; the bound backend already owns that port.
// Without a bound backend the write goes nowhere (never to a real port).
void port_out(std::uint16_t address, std::uint8_t byte);
// The end of one channel send: the bound backend's flush().
void port_flush();

} // namespace kv
