// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The bridge firmware run in simavr (libsimavr) for the tests, the
// benchmarks and kv_avr_sim: UART0 on a pty of its own, every write to the
// data-line ports logged with its cycle, the simulated clock paced to the
// wall clock, faults injected on the serial line and the pins.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::test {

// One write to a data-line port: the lines D0-D7 as the board sees them
// (driven ones at their port level, the others at the pull level, held
// ones at the held level), on the MCU clock and, for measurements against
// the host, on CLOCK_MONOTONIC.
struct line_event {
    std::uint64_t cycle;
    std::uint64_t wall_ns;
    std::uint8_t lines;
    std::uint8_t driven;   // lines the MCU drives (DDR)
    bool completes;        // the write that completes a byte (the 328P's PORTD, the 2560's PORTA)
};

// A fault on the serial line, `at` bytes from when it was armed (0: the next).
enum class line_fault : std::uint8_t { corrupt, drop };

class avr_sim {
public:
    // `mcu` "atmega328p" or "atmega2560". Never throws; ok() says whether it runs.
    avr_sim(const std::string& elf, const std::string& mcu);
    // A bootloader instead (an Intel HEX file), at `boot_at` (a byte
    // address), the rest of the flash erased: the MCU starts there at each
    // reset, as the BOOTRST fuse makes it, and the reset the port's opening
    // gives is an external one, as DTR's is, so that the bootloader waits
    // for avrdude before it starts what is in the flash.
    struct bootloader {
        std::string hex;
        std::uint32_t at;
    };
    avr_sim(const bootloader& boot, const std::string& mcu);
    ~avr_sim();
    avr_sim(const avr_sim&) = delete;
    avr_sim& operator=(const avr_sim&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // The pty's device node, for --bridge.
    const std::string& port() const { return slave_; }

    // Opening the port resets the MCU, as DTR does on an Arduino (on by default).
    void set_auto_reset(bool on) { auto_reset_ = on; }
    // The levels undriven lines rest at (the wiring sheet's pull resistors; 0 by default).
    void set_pulls(std::uint8_t levels);
    // Lines in `mask` held at `levels` whatever the MCU drives (a short in
    // the harness, a board holding a line): the pin log and PINx show it.
    void hold_lines(std::uint8_t mask, std::uint8_t levels);
    // Lines in `mask` wired together: each reads what the driven ones among
    // them put on it, a low winning over a high, or its pull when none is.
    void tie_lines(std::uint8_t mask);
    // The host-to-MCU (`to_mcu`) or MCU-to-host byte `at` bytes from now is corrupted or lost.
    void arm_fault(bool to_mcu, line_fault kind, unsigned at);
    // Bytes the host gets as though the MCU sent them (a device that answers garbage).
    void inject_to_host(const std::vector<std::uint8_t>& bytes);
    // The firmware hangs (jumps into a loop of its own with interrupts off),
    // as a firmware fault would: only the watchdog gets it out.
    void hang();
    // The MCU cycle the hang took hold at (0 before it did).
    std::uint64_t hung_at() const { return hung_at_.load(); }
    // Bytes the host sent, as the MCU received them (after faults), and
    // when each reached the simulator (CLOCK_MONOTONIC).
    std::vector<std::uint8_t> received() const;
    std::vector<std::uint64_t> received_at() const;

    std::vector<line_event> events() const;
    std::size_t event_count() const;
    std::uint64_t cycle() const { return cycle_.load(); }
    std::uint64_t resets() const { return resets_.load(); }
    // The lines now, as in the log.
    std::uint8_t lines() const;

    static constexpr double CYCLE_NS = 62.5;

private:
    void start(const std::string& mcu, const bootloader* boot, const std::string& elf);
    std::uint8_t board_lines() const; // with mu_ held
    void run();
    void service_pty();
    void log_write(bool completes);
    std::uint8_t port_byte() const;
    std::uint8_t ddr_byte() const;
    static void port_write(void* avr, std::uint16_t addr, std::uint8_t v, void* param);
    static std::uint8_t pin_read(void* avr, std::uint16_t addr, void* param);
    static void uart_out(void* irq, std::uint32_t value, void* param);
    static void uart_xon(void* irq, std::uint32_t value, void* param);
    static void uart_xoff(void* irq, std::uint32_t value, void* param);

    struct hooked {
        std::uint16_t addr;
        void* c;
        void* param;
        avr_sim* self;
        bool completes;
    };

    std::string error_;
    std::string slave_;
    int master_ = -1;
    void* avr_ = nullptr;
    bool mega_ = false;
    std::vector<hooked> writes_, reads_;
    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> auto_reset_{true};
    std::atomic<std::uint64_t> cycle_{0};
    std::atomic<std::uint64_t> resets_{0};
    std::atomic<bool> hang_{false};
    std::atomic<std::uint64_t> hung_at_{0};
    bool xoff_ = false;
    bool slave_open_ = false;
    std::uint64_t start_wall_ = 0;
    std::uint64_t offset_ = 0; // cycles before the last reset (simavr counts from 0 again)

    mutable std::mutex mu_;
    std::vector<line_event> events_;
    std::vector<std::uint8_t> to_mcu_, to_host_, received_;
    std::vector<std::uint64_t> to_mcu_at_, received_at_;
    std::uint8_t pulls_ = 0, hold_mask_ = 0, hold_levels_ = 0, tie_mask_ = 0;
    bool boot_ = false;
    struct armed {
        bool to_mcu;
        line_fault kind;
        unsigned at;
    };
    std::vector<armed> faults_;
    std::uint64_t in_count_ = 0, out_count_ = 0;
    std::uint8_t last_lines_ = 0;
};

// The firmware ELFs the build made (KV_FIRMWARE_DIR); empty when it made none.
std::string firmware_elf(const std::string& mcu);

} // namespace kv::test
