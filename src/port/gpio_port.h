// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The data byte on eight Linux GPIO lines (a Raspberry Pi's header, any
// single-board computer's), through the GPIO seam.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "port/output_table.h"
#include "port/gpio_sys.h"
#include "port/output_port.h"

namespace kv {

// `--gpio CHIP:LINES` as given: the chip (a path, a name such as gpiochip0,
// or a label) and eight lines (offsets or names), D0 first.
struct gpio_choice {
    std::string chip;
    std::array<std::string, GPIO_PORT_LINES> lines;
};

// Splits "CHIP:LINES" at the last colon (labels may hold one). False with a
// one-line error for no chip, not eight lines, an empty one or one given twice.
bool parse_gpio_choice(const std::string& arg, gpio_choice& out, std::string& error);

// The consumer name the lines are requested under, as gpioinfo shows it.
inline constexpr const char* GPIO_CONSUMER = "kvbench";

class gpio_port final : public output_port {
public:
    // Opens the chip, finds the eight lines and requests them together as
    // inputs, so nothing is driven before the first write. On failure nullptr
    // with a one-line `error` naming the chip or line and the fix; nothing
    // has been requested then. `address` is the port address the command
    // line gave: the one the writes are traced under.
    static std::unique_ptr<gpio_port> open(gpio_sys& sys, const gpio_choice& choice, std::uint16_t address,
                                           std::string& error);
    // Releases the lines; their level is then up to the GPIO driver.
    ~gpio_port() override;
    gpio_port(const gpio_port&) = delete;
    gpio_port& operator=(const gpio_port&) = delete;
    // One bulk set of all eight lines, bit i on line i; the first write
    // switches them to outputs at these values. A failed write returns
    // false, keeps the reason for fault() and skips every later write.
    bool out(std::uint8_t byte) override;
    // The eight lines' levels as the chip reads them back, D0 in bit 0;
    // nullopt after a failed write or when the chip will not say.
    std::optional<std::uint8_t> read_lines() override;
    // "gpiochip0 lines 17,18,27,22,23,24,25,4".
    const char* describe() const override { return name_.c_str(); }
    // Why a write failed, naming the chip; empty while every write went out.
    std::string fault() const override { return fault_; }

private:
    gpio_port(std::unique_ptr<gpio_chip> chip, std::string name, std::uint16_t address)
        : output_port(address), chip_(std::move(chip)), name_(std::move(name)) {}
    std::unique_ptr<gpio_chip> chip_;
    std::string name_;
    std::string fault_;
    bool outputs_ = false;
};

// The --probe section: every GPIO chip with its label and line count, or
// why there is none.
std::string gpio_probe_text(gpio_sys& sys);

// --gpio's settings: the lines asked for, and the GPIO layer they are opened
// through (the running system's unless a test points them elsewhere).
struct gpio_config final : output_config {
    gpio_choice choice;
    gpio_sys* sys;
    gpio_config();
};

extern const output_row gpio_output;

} // namespace kv
