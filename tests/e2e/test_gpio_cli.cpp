// SPDX-License-Identifier: GPL-3.0-or-later
// --gpio and --probe on a machine without GPIO: the refusal comes before the
// key wait and leaves no file behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bench.h"

namespace e2e {
namespace {

// Runs the program with --gpio or --probe and compares its exit status and output with fixed text.
// The helper scans /dev for names starting with "gpiochip", and its answer steers each test. The
// two refusal tests skip when a chip is present, while the probe test runs on either kind of
// machine and picks the listing it expects.
bool has_gpio_chips() {
    std::error_code ec;
    // Passing ec makes a /dev that cannot be opened give an empty range instead of an exception,
    // so the result is then false.
    for (const auto& e : std::filesystem::directory_iterator("/dev", ec))
        if (e.path().filename().string().rfind("gpiochip", 0) == 0) return true;
    return false;
}

TEST(Gpio, NoGpioInTheKernelIsOneLineBeforeTheKeyWait) {
    if (has_gpio_chips()) GTEST_SKIP() << "this machine has GPIO chips; the refusal needs a kernel without them";
    const std::string trace = scratch_dir() + "/gpio.trace";
    const std::string vcd = scratch_dir() + "/gpio.vcd";
    pty_session r({"--gpio", "gpiochip0:0,1,2,3,4,5,6,7", "--trace", trace, "--vcd", vcd, "378"});
    // No key is sent first, so the program has to end by itself with status 1.
    EXPECT_EQ(r.wait_exit(), 1) << r.dump();
    EXPECT_EQ(r.out(), "");
    EXPECT_EQ(r.err(), "\nUsing port address: 378\n"
                       "kvbench: --gpio gpiochip0: this kernel has no GPIO chips (no /dev/gpiochip*); load the GPIO "
                       "controller's driver (a kernel with CONFIG_GPIO_CDEV) or use --sim\n");
    EXPECT_FALSE(std::filesystem::exists(trace));
    EXPECT_FALSE(std::filesystem::exists(vcd));
    // The expected text is 25 newlines and nothing else, so no screen text may have been drawn
    // before the refusal.
    EXPECT_EQ(screen_text(r), std::string(25, '\n'));
}

// The parallel port's banner belongs to it: without an address the refusal is all.
TEST(Gpio, WithoutAnAddressNoParallelPortBanner) {
    if (has_gpio_chips()) GTEST_SKIP() << "this machine has GPIO chips; the refusal needs a kernel without them";
    pty_session r({"--gpio", "gpiochip0:0,1,2,3,4,5,6,7"});
    EXPECT_EQ(r.wait_exit(), 1) << r.dump();
    EXPECT_EQ(r.err(), "kvbench: --gpio gpiochip0: this kernel has no GPIO chips (no /dev/gpiochip*); load the GPIO "
                       "controller's driver (a kernel with CONFIG_GPIO_CDEV) or use --sim\n");
}

TEST(Gpio, ProbeListsTheGpioChips) {
    pty_session r({"--probe"});
    // Having no chips is no error for --probe: status 0 and an empty error stream are required in
    // both branches below.
    EXPECT_EQ(r.wait_exit(), 0) << r.dump();
    EXPECT_EQ(r.err(), "");
    if (has_gpio_chips())
        EXPECT_NE(r.out().find("\nGPIO chips (--gpio):\n  gpiochip"), std::string::npos) << r.out();
    else
        EXPECT_NE(r.out().find("GPIO chips (--gpio): none, this kernel has no GPIO chips"), std::string::npos)
            << r.out();
}

} // namespace
} // namespace e2e
