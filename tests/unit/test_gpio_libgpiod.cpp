// SPDX-License-Identifier: GPL-3.0-or-later
// The GPIO seam's libgpiod side on this machine, and the GPIO port through the
// real library and kernel on a chip that the gpio-sim module makes through
// configfs. Those are skipped where there is none; on a Linux machine of your
// own (kernel 5.17 or later, CONFIG_GPIO_SIM):
//   sudo modprobe gpio-sim
//   sudo build/tests/kv_unit_tests --gtest_filter='GpioSim*'
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gpiod.h>
#include <unistd.h>

#include "port/gpio_port.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

constexpr const char* CONFIGFS = "/sys/kernel/config/gpio-sim";
constexpr unsigned SIM_LINES = 16;

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    f.close();
    return static_cast<bool>(f);
}

std::string read_text(const std::string& path) {
    std::ifstream f(path);
    std::string s;
    std::getline(f, s);
    return s;
}

// One simulated chip of SIM_LINES lines, lines 8 to 15 named "kv8".."kv15",
// labelled uniquely for this process; removed again on destruction.
class sim_chip {
public:
    explicit sim_chip(std::string& why) {
        if (!fs::is_directory(CONFIGFS)) {
            why = "no gpio-sim here (sudo modprobe gpio-sim, with configfs at /sys/kernel/config)";
            return;
        }
        if (::geteuid() != 0) {
            why = "gpio-sim needs root to make a chip";
            return;
        }
        label = "kvbench-sim-" + std::to_string(::getpid());
        dev_ = std::string(CONFIGFS) + "/" + label;
        bank_ = dev_ + "/gpio-bank0";
        std::error_code ec;
        if (!fs::create_directory(dev_, ec) || !fs::create_directory(bank_, ec)) {
            why = "cannot make " + bank_ + ": " + ec.message();
            return;
        }
        made_ = true;
        bool ok = write_text(bank_ + "/num_lines", std::to_string(SIM_LINES)) && write_text(bank_ + "/label", label);
        for (unsigned i = 8; ok && i < SIM_LINES; ++i) {
            const std::string line = bank_ + "/line" + std::to_string(i);
            ok = fs::create_directory(line, ec) && write_text(line + "/name", "kv" + std::to_string(i));
            if (ok) named_.push_back(line);
        }
        if (!ok || !write_text(dev_ + "/live", "1")) {
            why = "cannot bring " + dev_ + " live";
            return;
        }
        live_ = true;
        name = read_text(bank_ + "/chip_name");
        values_ = "/sys/devices/platform/" + read_text(dev_ + "/dev_name") + "/" + name;
    }
    ~sim_chip() {
        if (live_) write_text(dev_ + "/live", "0");
        if (!made_) return;
        std::error_code ec;
        for (const std::string& l : named_) fs::remove(l, ec);
        fs::remove(bank_, ec);
        fs::remove(dev_, ec);
    }
    sim_chip(const sim_chip&) = delete;
    sim_chip& operator=(const sim_chip&) = delete;

    bool live() const { return live_; }
    // The level on line `offset` as the simulated hardware sees it.
    int value(unsigned offset) const {
        return std::stoi(read_text(values_ + "/sim_gpio" + std::to_string(offset) + "/value"));
    }

    std::string label;
    std::string name; // "gpiochipN"

private:
    std::string dev_, bank_, values_;
    std::vector<std::string> named_;
    bool made_ = false;
    bool live_ = false;
};

struct line_state {
    bool used;
    std::string consumer;
    int direction;
};

// What the kernel reports for line `offset`, read through libgpiod directly.
line_state state_of(const std::string& chip_name, unsigned offset) {
    gpiod_chip* c = gpiod_chip_open_by_name(chip_name.c_str());
    if (c == nullptr) return {false, "(chip gone)", 0};
    gpiod_line* l = gpiod_chip_get_line(c, offset);
    line_state s{false, "", 0};
    if (l != nullptr && gpiod_line_update(l) == 0) {
        const char* consumer = gpiod_line_consumer(l);
        s = {gpiod_line_is_used(l), consumer != nullptr ? consumer : "", gpiod_line_direction(l)};
    }
    gpiod_chip_close(c);
    return s;
}

gpio_choice choice_of(const std::string& arg) {
    gpio_choice s;
    std::string error;
    EXPECT_TRUE(parse_gpio_choice(arg, s, error)) << error;
    return s;
}

// The errors the library gives for what is no chip, as the port's messages expect them.
TEST(GpioLibrary, OpenRefusalsCarryTheirErrno) {
    int err = 0;
    EXPECT_EQ(real_gpio_sys().open_chip("/dev/null", err), nullptr);
    EXPECT_EQ(err, ENOTTY);
    EXPECT_EQ(real_gpio_sys().open_chip("/dev/gpiochip-none", err), nullptr);
    EXPECT_EQ(err, ENOENT);
}

TEST(GpioSim, InputsUntilTheFirstWriteThenOneBulkSetEachThenReleased) {
    std::string why;
    sim_chip chip(why);
    if (!chip.live()) GTEST_SKIP() << why;
    // By label, offsets and names; D7 on a named line.
    const std::vector<unsigned> offsets{0, 1, 2, 3, 4, 5, 6, 9};
    std::string error;
    auto port = gpio_port::open(real_gpio_sys(), choice_of(chip.label + ":0,1,2,3,4,5,6,kv9"), 0x278, error);
    ASSERT_NE(port, nullptr) << error;
    for (unsigned o : offsets) {
        const line_state s = state_of(chip.name, o);
        EXPECT_TRUE(s.used) << o;
        EXPECT_EQ(s.consumer, "kvbench") << o;
        EXPECT_EQ(s.direction, GPIOD_LINE_DIRECTION_INPUT) << o;
    }
    for (std::uint8_t byte : {std::uint8_t{0xA5}, std::uint8_t{0x5A}, std::uint8_t{0xFF}, std::uint8_t{0x00}}) {
        EXPECT_TRUE(port->out(byte));
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            EXPECT_EQ(state_of(chip.name, offsets[i]).direction, GPIOD_LINE_DIRECTION_OUTPUT);
            EXPECT_EQ(chip.value(offsets[i]), (byte >> i) & 1) << "byte " << int{byte} << " D" << i;
        }
    }
    EXPECT_EQ(port->fault(), "");
    port.reset();
    for (unsigned o : offsets) EXPECT_FALSE(state_of(chip.name, o).used) << o;
}

TEST(GpioSim, RefusesALineAnotherConsumerHoldsAndOneOutOfRange) {
    std::string why;
    sim_chip chip(why);
    if (!chip.live()) GTEST_SKIP() << why;
    gpiod_chip* other = gpiod_chip_open_by_name(chip.name.c_str());
    ASSERT_NE(other, nullptr);
    gpiod_line* held = gpiod_chip_get_line(other, 3);
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(gpiod_line_request_input(held, "kv-other"), 0);
    std::string error;
    EXPECT_EQ(gpio_port::open(real_gpio_sys(), choice_of(chip.name + ":0,1,2,3,4,5,6,7"), 0x278, error), nullptr);
    EXPECT_EQ(error, "kvbench: " + chip.name + " [" + chip.label +
                         "] line 3 (D3) is used by \"kv-other\"; stop it or pick another line");
    gpiod_chip_close(other);

    EXPECT_EQ(gpio_port::open(real_gpio_sys(), choice_of(chip.name + ":0,1,2,3,4,5,6,16"), 0x278, error), nullptr);
    EXPECT_EQ(error, "kvbench: " + chip.name + " [" + chip.label +
                         "] has lines 0 to 15; line 16 (D7) is out of range (see --probe)");
    for (unsigned o = 0; o < SIM_LINES; ++o) EXPECT_FALSE(state_of(chip.name, o).used) << o;
}

} // namespace
} // namespace kv
