// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A modelled GPIO character device for the GPIO port: chips with named lines,
// consumers, direction and values, and a log of every request, direction
// change, bulk set and release, stamped by the bound clock.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "port/gpio_sys.h"
#include "time/clock.h"

namespace kv::test {

struct fake_line {
    std::string name;
    std::string consumer; // the holder's name while used
    bool used = false;
    bool output = false;
    int value = 0;
    int held = -1; // a fault in the harness holds the line at 0 or 1 (-1: none): what reading it gives
};

struct fake_chip {
    std::string node;  // "/dev/gpiochip0"
    std::string name;  // "gpiochip0"
    std::string label; // "pinctrl-bcm2711"
    std::vector<fake_line> lines;
    int open_err = 0;    // errno open_chip fails with; 0 opens
    int request_err = 0; // errno the request fails with; 0 follows the model
    bool gone = false;   // unplugged: every later call on it fails with ENODEV
    int sets_left = -1;  // bulk sets until it goes (-1: never)
};

// Only calls that succeed are logged; a refused request or set leaves no event.
enum class gpio_op { request, outputs, values, release };

struct gpio_event {
    std::uint64_t t_ns;
    gpio_op op;
    std::uint8_t byte; // the eight requested lines' values, D0 in bit 0
    // The time is left out, so a test can compare a whole sequence of events without knowing when
    // each came.
    bool operator==(const gpio_event& o) const { return op == o.op && byte == o.byte; }
};

class fake_gpio final : public gpio_sys {
public:
    // A chip of `count` lines named "GPIO0".."GPIOn-1" at /dev/gpiochipN.
    fake_chip& add_chip(int number, std::string label, unsigned count) {
        fake_chip c;
        c.name = "gpiochip" + std::to_string(number);
        c.node = "/dev/" + c.name;
        c.label = std::move(label);
        for (unsigned i = 0; i < count; ++i) c.lines.push_back({"GPIO" + std::to_string(i), "", false, false, 0});
        chips.push_back(std::move(c));
        // The reference points into `chips` and may dangle once another chip is added; fetch it
        // again with chip().
        return chips.back();
    }
    fake_chip& chip(std::size_t i) { return chips.at(i); }

    std::vector<std::string> chip_nodes() override {
        std::vector<std::string> n;
        for (const fake_chip& c : chips) n.push_back(c.node);
        return n;
    }

    // `err` is written only on failure. A configured open_err wins for a known node; an unknown
    // path gives ENOTTY if listed as a file that is no chip, otherwise ENOENT.
    std::unique_ptr<gpio_chip> open_chip(const std::string& path, int& err) override {
        for (std::size_t i = 0; i < chips.size(); ++i) {
            if (chips[i].node != path) continue;
            if (chips[i].open_err != 0) {
                err = chips[i].open_err;
                return nullptr;
            }
            // Paired with the decrement in the handle's destructor, so a count other than 0 at the
            // end of a test shows a handle still held.
            ++open_handles;
            return std::make_unique<handle>(*this, i);
        }
        const bool not_chip = std::find(not_chip_paths.begin(), not_chip_paths.end(), path) != not_chip_paths.end();
        err = not_chip ? ENOTTY : ENOENT;
        return nullptr;
    }

    // How many lines `consumer` holds on every chip.
    int lines_used_by(const std::string& consumer) const {
        int n = 0;
        for (const fake_chip& c : chips)
            for (const fake_line& l : c.lines) n += l.used && l.consumer == consumer;
        return n;
    }
    std::vector<gpio_op> ops() const {
        std::vector<gpio_op> o;
        for (const gpio_event& e : events) o.push_back(e.op);
        return o;
    }

    std::vector<std::string> rule_dirs() const override { return rules; }

    std::vector<fake_chip> chips;
    std::vector<std::string> not_chip_paths; // files that exist but are no GPIO chip
    std::vector<std::string> rules;          // udev rules folders (none: the rule is not installed)
    std::vector<gpio_event> events;
    int open_handles = 0;

private:
    class handle final : public gpio_chip {
    public:
        handle(fake_gpio& sys, std::size_t chip) : sys_(sys), chip_(chip) {}
        ~handle() override {
            release();
            --sys_.open_handles;
        }
        std::string name() const override { return model().name; }
        std::string label() const override { return model().label; }
        unsigned lines() const override { return static_cast<unsigned>(model().lines.size()); }
        gpio_line_info line_info(unsigned offset) override {
            const fake_line& l = model().lines.at(offset);
            return {l.name, l.used ? l.consumer : "", l.used};
        }
        std::optional<unsigned> find_line(const std::string& name) override {
            for (std::size_t i = 0; i < model().lines.size(); ++i)
                if (model().lines[i].name == name) return static_cast<unsigned>(i);
            return std::nullopt;
        }
        int request_inputs(const gpio_offsets& offsets, const char* consumer) override {
            fake_chip& c = model();
            if (c.gone) return -ENODEV;
            if (requested_) return -EBUSY;
            if (c.request_err != 0) return -c.request_err;
            for (unsigned o : offsets)
                if (o >= c.lines.size()) return -EINVAL;
            for (unsigned o : offsets)
                if (c.lines[o].used) return -EBUSY;
            for (unsigned o : offsets) {
                c.lines[o].used = true;
                c.lines[o].consumer = consumer;
                c.lines[o].output = false;
            }
            offsets_ = offsets;
            requested_ = true;
            log(gpio_op::request);
            return 0;
        }
        int set_outputs(const gpio_values& values) override {
            if (!requested_) return -EINVAL;
            if (unplugged()) return -ENODEV;
            for (std::size_t i = 0; i < offsets_.size(); ++i) {
                fake_line& l = model().lines[offsets_[i]];
                l.output = true;
                l.value = values[i];
            }
            log(gpio_op::outputs);
            return 0;
        }
        int set_values(const gpio_values& values) override {
            if (!requested_) return -EINVAL;
            if (unplugged()) return -ENODEV;
            for (unsigned o : offsets_)
                if (!model().lines[o].output) return -EPERM; // the kernel refuses values on inputs
            for (std::size_t i = 0; i < offsets_.size(); ++i) model().lines[offsets_[i]].value = values[i];
            log(gpio_op::values);
            return 0;
        }
        int get_values(gpio_values& values) override {
            if (!requested_) return -EINVAL;
            if (model().gone) return -ENODEV;
            for (std::size_t i = 0; i < offsets_.size(); ++i) {
                const fake_line& l = model().lines[offsets_[i]];
                values[i] = l.held >= 0 ? l.held : l.value;
            }
            return 0;
        }
        void release() override {
            if (!requested_) return;
            for (unsigned o : offsets_) {
                model().lines[o].used = false;
                model().lines[o].consumer.clear();
            }
            requested_ = false;
            log(gpio_op::release);
        }

    private:
        fake_chip& model() const { return sys_.chips[chip_]; }
        // Counts as well as asks, so it must be called once per set. With sets_left = 2 two calls
        // pass (2, 1, 0) and the third finds 0 and marks the chip gone; -1 is never touched.
        bool unplugged() {
            fake_chip& c = model();
            if (c.sets_left == 0) c.gone = true;
            if (c.sets_left > 0) --c.sets_left;
            return c.gone;
        }
        void log(gpio_op op) {
            // Bit i stands for the i-th requested line, whatever its offset on the chip: with only
            // the first and third lines high the byte is 0x05.
            std::uint8_t b = 0;
            for (std::size_t i = 0; i < offsets_.size(); ++i)
                if (model().lines[offsets_[i]].value != 0) b = static_cast<std::uint8_t>(b | (1u << i));
            sys_.events.push_back({sys_clock().now_ns(), op, b});
        }
        fake_gpio& sys_;
        std::size_t chip_;
        gpio_offsets offsets_{};
        bool requested_ = false;
    };
};

} // namespace kv::test
