// SPDX-License-Identifier: GPL-3.0-or-later
// The GPIO port on a modelled chip: the option, every way opening can fail,
// the input-first claim, one bulk set per port write, the release after the
// board's reset, and a chip lost mid-run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/options.h"
#include "port/output_table.h"
#include "exerciser/run_context.h"
#include "port/gpio_port.h"
#include "process/verbose.h"
#include "support/bench_rig.h"
#include "support/fake_gpio.h"

namespace kv {
namespace {

using test::fake_gpio;
using test::gpio_event;
using test::gpio_op;

// Runs the real option parser, so the open tests start from the same kind of choice a command line
// gives. EXPECT is used because gtest's ASSERT needs a function that returns void: a bad argument
// marks the test failed, but s is still returned and the test goes on with it.
gpio_choice choice_of(const std::string& arg) {
    gpio_choice s;
    std::string error;
    EXPECT_TRUE(parse_gpio_choice(arg, s, error)) << error;
    return s;
}

// A Raspberry Pi 4's two chips.
fake_gpio pi() {
    fake_gpio g;
    g.add_chip(0, "pinctrl-bcm2711", 58);
    g.add_chip(1, "raspberrypi-exp-gpio", 8);
    return g;
}

// One command line and what must come of it. The pointers after error have defaults, so a row that
// must be refused gives only its words and its message, while a row that parses may leave chip
// null to skip the look at the parsed choice, as the --probe row does.
struct gpio_opt_case {
    std::vector<const char*> args;
    const char* error; // the whole error line; "" when the words parse
    const char* chip = nullptr; // the chip parsed, when they do
    // First and last of the eight lines, as typed. Checking both ends is enough to show that the
    // order given is the order kept.
    const char* d0 = nullptr;
    const char* d7 = nullptr;
};

// Each row goes through parse_options as a full argument list, so clashes between options and
// doubled options are covered along with the CHIP:LINES text. No chip is opened here: a line name
// or a chip that does not exist passes this stage and is refused only at opening.
TEST(GpioOptions, ParseOrRefuse) {
    const std::vector<gpio_opt_case> cases{
        {{"--gpio", "gpiochip0:17,18,27,22,23,24,25,4"}, "", "gpiochip0", "17", "4"},
        {{"--gpio=pinctrl-bcm2711:GPIO17,GPIO18,GPIO27,GPIO22,GPIO23,GPIO24,GPIO25,GPIO4"}, "", "pinctrl-bcm2711",
         "GPIO17", "GPIO4"},
        {{"--gpio", "/dev/gpiochip0:0,1,2,3,4,5,6,7", "--trace", "t"}, "", "/dev/gpiochip0", "0", "7"},
        // A label may hold a colon; the lines never do.
        {{"--gpio", "INT34C6:00:0,1,2,3,4,5,6,7"}, "", "INT34C6:00", "0", "7"},
        {{"--gpio", "gpiochip0:0,1,2,3,4,5,6"},
         "kvbench: --gpio gpiochip0:0,1,2,3,4,5,6: give eight lines, D0 first (7 given)"},
        {{"--gpio", "gpiochip0:0,1,2,3,4,5,6,7,8"},
         "kvbench: --gpio gpiochip0:0,1,2,3,4,5,6,7,8: give eight lines, D0 first (9 given)"},
        {{"--gpio", "gpiochip0:0,1,2,3,4,5,6,0"},
         "kvbench: --gpio gpiochip0:0,1,2,3,4,5,6,0: line 0 is given twice (D0 and D7)"},
        {{"--gpio", "gpiochip0:0,1,,3,4,5,6,7"}, "kvbench: --gpio gpiochip0:0,1,,3,4,5,6,7: line D2 is empty"},
        {{"--gpio", "0,1,2,3,4,5,6,7"}, "kvbench: --gpio needs CHIP:LINES, e.g. gpiochip0:17,18,27,22,23,24,25,4"},
        {{"--gpio", ":0,1,2,3,4,5,6,7"}, "kvbench: --gpio needs CHIP:LINES, e.g. gpiochip0:17,18,27,22,23,24,25,4"},
        {{"--gpio", "gpiochip0:"},
         "kvbench: --gpio \"gpiochip0:\" names no lines; give eight after the colon, D0 first (gpiochip0:17,18,27,22,23,24,25,4)"},
        {{"--gpio"}, "kvbench: --gpio needs CHIP:LINES, e.g. gpiochip0:17,18,27,22,23,24,25,4"},
        {{"--gpio", "gpiochip0:0,1,2,3,4,5,6,7", "--sim"}, "kvbench: --gpio and --sim exclude each other"},
        // Named in the order given.
        {{"--sim", "--gpio", "gpiochip0:0,1,2,3,4,5,6,7"}, "kvbench: --sim and --gpio exclude each other"},
        {{"--raw-io", "--gpio", "gpiochip0:0,1,2,3,4,5,6,7"}, "kvbench: --raw-io and --gpio exclude each other"},
        {{"--gpio", "gpiochip0:0,1,2,3,4,5,6,7", "--gpio", "gpiochip1:0,1,2,3,4,5,6,7"}, "kvbench: --gpio given twice"},
        {{"--probe"}, "", nullptr},
        {{"--probe=all"}, "kvbench: option --probe takes no value"},
    };
    for (const auto& c : cases) {
        // Laid out as main gets it, program name first. The casts only satisfy the char*
        // signature: the strings are literals, and writing through these pointers would be
        // undefined behaviour.
        std::vector<char*> argv{const_cast<char*>("kvbench")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        options o;
        std::string error;
        const bool ok = parse_options(static_cast<int>(argv.size()), argv.data(), o, error);
        // Labels a failure with the row's first word only. Many rows begin with --gpio, so the
        // compared error text is what tells them apart.
        const std::string words = c.args.empty() ? "" : c.args[0];
        // A row counts as accepted exactly when its error text is empty. The next check then also
        // proves that a successful parse leaves no message behind.
        EXPECT_EQ(ok, std::string(c.error).empty()) << words;
        EXPECT_EQ(error, c.error) << words;
        if (!ok || c.chip == nullptr) continue;
        // Must come before the cast below. static_cast does not check the type, so the settings
        // may be read as gpio_config only once the chosen output is known to be the GPIO one.
        // Being an ASSERT, a mismatch ends the whole test and the remaining rows are not run.
        ASSERT_EQ(o.output, &gpio_output) << words;
        const gpio_choice& choice = static_cast<const gpio_config&>(*o.output_settings).choice;
        EXPECT_EQ(choice.chip, c.chip);
        // Lines are still text at this point: GPIO17 stays a name, and becomes an offset only when
        // a chip is there to look it up on.
        EXPECT_EQ(choice.lines[0], c.d0);
        EXPECT_EQ(choice.lines[7], c.d7);
    }
}

TEST(GpioOptions, SelectTheGpioDriver) {
    char* with[] = {const_cast<char*>("kvbench"), const_cast<char*>("--gpio"), const_cast<char*>("gpiochip0:0,1,2,3,4,5,6,7")};
    options o;
    std::string error;
    ASSERT_TRUE(parse_options(3, with, o, error)) << error;
    EXPECT_EQ(o.output, &gpio_output);
    options without;
    // Same array with a count of 1, so the parser sees the program name alone. This shows that the
    // GPIO output comes from the option and is not what a bare start selects.
    ASSERT_TRUE(parse_options(1, with, without, error)) << error;
    EXPECT_NE(without.output, &gpio_output);
}

// One way opening can fail. The machine function alters a fresh Pi before the attempt, and arg
// must itself parse, since choice_of fails the test otherwise: the error expected here has to come
// from opening, not from the option parser.
struct open_case {
    const char* what;
    std::function<void(fake_gpio&)> machine; // changes to the Pi above
    const char* arg;
    const char* error;
};

// Installed by the package, the rule is named with the group it gives the
// chips to; the denial then needs only the membership and a new login.
TEST(GpioOpen, PermissionDeniedNamesTheInstalledRule) {
    // The source root, cut from this file's own path at the last "/tests/". Searching from the
    // right keeps a checkout under another tests folder whole:
    // /a/tests/kv/tests/unit/test_gpio.cpp gives /a/tests/kv. The path the compiler is given must
    // contain "/tests/", or nothing is cut off.
    const std::string src = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/"));
    fake_gpio g = pi();
    g.chip(0).open_err = EACCES;
    // The expected message repeats this folder with the rule's file name added, so both must be
    // built from the same src.
    g.rules = {src + "/contrib/udev"};
    std::string error;
    EXPECT_EQ(gpio_port::open(g, choice_of("gpiochip0:0,1,2,3,4,5,6,7"), 0x278, error), nullptr);
    EXPECT_EQ(error, "kvbench: /dev/gpiochip0: permission denied; the udev rule " + src +
                         "/contrib/udev/61-kvbench-gpio.rules gives the GPIO chips to group gpio: join it (sudo "
                         "usermod -aG gpio $USER), then log in again");
}

// Every refusal: one line naming the chip or line and the fix, and nothing
// left open or requested.
TEST(GpioOpen, ErrorTable) {
    // Rows with an empty function leave the Pi as it is, so the argument alone is at fault. The
    // others change one thing on the machine and pass an argument that would otherwise be well
    // formed. The messages are compared whole, so any change of wording in the port has to be made
    // here too.
    const std::vector<open_case> cases{
        {"no GPIO in the kernel", [](fake_gpio& g) { g.chips.clear(); }, "gpiochip0:0,1,2,3,4,5,6,7",
         "kvbench: --gpio gpiochip0: this kernel has no GPIO chips (no /dev/gpiochip*); load the GPIO controller's "
         "driver (a kernel with CONFIG_GPIO_CDEV) or use --sim"},
        {"no such name", [](fake_gpio&) {}, "gpiochip9:0,1,2,3,4,5,6,7",
         "kvbench: no GPIO chip \"gpiochip9\"; present: gpiochip0 [pinctrl-bcm2711] (58 lines), gpiochip1 "
         "[raspberrypi-exp-gpio] (8 lines) (see --probe)"},
        {"no such path", [](fake_gpio&) {}, "/dev/gpiochip4:0,1,2,3,4,5,6,7",
         "kvbench: no GPIO chip \"/dev/gpiochip4\"; present: gpiochip0 [pinctrl-bcm2711] (58 lines), gpiochip1 "
         "[raspberrypi-exp-gpio] (8 lines) (see --probe)"},
        {"no such label, one chip unreadable", [](fake_gpio& g) { g.chip(1).open_err = EACCES; },
         "pinctrl-rp1:0,1,2,3,4,5,6,7",
         "kvbench: no GPIO chip \"pinctrl-rp1\"; present: gpiochip0 [pinctrl-bcm2711] (58 lines), gpiochip1 "
         "(permission denied); to open a chip marked permission denied, join group gpio (sudo usermod -aG gpio "
         "$USER, then log in again) or install contrib/udev/61-kvbench-gpio.rules"},
        {"label on two chips", [](fake_gpio& g) { g.chip(1).label = "pinctrl-bcm2711"; },
         "pinctrl-bcm2711:0,1,2,3,4,5,6,7",
         "kvbench: the GPIO chips gpiochip0 and gpiochip1 are both labelled \"pinctrl-bcm2711\"; give the chip's "
         "name (see --probe)"},
        {"not a GPIO chip", [](fake_gpio& g) { g.not_chip_paths.push_back("/dev/null"); }, "/dev/null:0,1,2,3,4,5,6,7",
         "kvbench: /dev/null is not a GPIO chip; give a /dev/gpiochipN, a chip name or a label (see --probe)"},
        {"permission denied", [](fake_gpio& g) { g.chip(0).open_err = EACCES; }, "gpiochip0:0,1,2,3,4,5,6,7",
         "kvbench: /dev/gpiochip0: permission denied; join group gpio (sudo usermod -aG gpio $USER, then log in "
         "again) or install contrib/udev/61-kvbench-gpio.rules"},
        {"open fails otherwise", [](fake_gpio& g) { g.chip(0).open_err = EIO; }, "gpiochip0:0,1,2,3,4,5,6,7",
         "kvbench: /dev/gpiochip0: cannot open the GPIO chip (Input/output error); see --probe"},
        {"offset out of range", [](fake_gpio&) {}, "gpiochip1:0,1,2,3,4,5,6,8",
         "kvbench: gpiochip1 [raspberrypi-exp-gpio] has lines 0 to 7; line 8 (D7) is out of range (see --probe)"},
        {"name not found", [](fake_gpio&) {}, "pinctrl-bcm2711:GPIO17,GPIO18,GPIO99,0,1,2,3,4",
         "kvbench: gpiochip0 [pinctrl-bcm2711] has no line named \"GPIO99\" (D2); give its offset, or a name that "
         "gpioinfo gpiochip0 lists"},
        {"one line by name and offset", [](fake_gpio&) {}, "gpiochip0:GPIO17,18,27,22,23,24,25,17",
         "kvbench: gpiochip0 [pinctrl-bcm2711]: GPIO17 (D0) and 17 (D7) are the same line 17; give eight different "
         "lines"},
        {"used by another consumer",
         [](fake_gpio& g) {
             g.chip(0).lines[18].used = true;
             g.chip(0).lines[18].consumer = "pwm";
         },
         "gpiochip0:17,18,27,22,23,24,25,4",
         "kvbench: gpiochip0 [pinctrl-bcm2711] line 18 \"GPIO18\" (D1) is used by \"pwm\"; stop it or pick another "
         "line"},
        {"used without a consumer name",
         [](fake_gpio& g) {
             g.chip(0).lines[4].used = true;
             g.chip(0).lines[4].name.clear();
         },
         "gpiochip0:17,18,27,22,23,24,25,4",
         "kvbench: gpiochip0 [pinctrl-bcm2711] line 4 (D7) is used by an unnamed consumer; stop it or pick another "
         "line"},
        {"request denied", [](fake_gpio& g) { g.chip(0).request_err = EPERM; }, "gpiochip0:17,18,27,22,23,24,25,4",
         "kvbench: gpiochip0 [pinctrl-bcm2711]: permission denied requesting lines 17,18,27,22,23,24,25,4; join group "
         "gpio (sudo usermod -aG gpio $USER, then log in again) or install contrib/udev/61-kvbench-gpio.rules"},
        {"request refused otherwise", [](fake_gpio& g) { g.chip(0).request_err = EBUSY; },
         "gpiochip0:17,18,27,22,23,24,25,4",
         "kvbench: gpiochip0 [pinctrl-bcm2711]: cannot request lines 17,18,27,22,23,24,25,4 (Device or resource busy)"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so one row's damage never reaches the next, and before port,
        // so the machine outlives any port opened on it.
        fake_gpio g = pi();
        c.machine(g);
        std::string error;
        const std::unique_ptr<gpio_port> port = gpio_port::open(g, choice_of(c.arg), 0x278, error);
        EXPECT_EQ(port, nullptr) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        // Checked while port is still in scope but null: nothing is left to be destroyed later, so
        // open itself must have closed each chip it looked at before returning.
        EXPECT_EQ(g.open_handles, 0) << c.what;
        // Counts only lines held under kvbench's own consumer name, so the line that the "pwm" row
        // marks as used does not disturb the zero.
        EXPECT_EQ(g.lines_used_by(GPIO_CONSUMER), 0) << c.what;
        // A refused request leaves no event either, so this holds for the two rows where the
        // request itself fails as well as for those that never get that far.
        EXPECT_TRUE(g.events.empty()) << c.what;
    }
}

// Taken by someone else between the look and the request: the holder is named all the same.
TEST(GpioOpen, NamesAHolderThatCameBetweenLookAndRequest) {
    // Wraps the fake machine and passes each call through, except that a chip's request first
    // marks a line as taken. Line checks made before the request therefore see all eight free, and
    // the request then fails. To name the holder, the port has to look at the lines again after
    // the failure.
    class racing final : public gpio_sys {
    public:
        std::vector<std::string> chip_nodes() override { return g.chip_nodes(); }
        std::unique_ptr<gpio_chip> open_chip(const std::string& path, int& err) override {
            auto inner = g.open_chip(path, err);
            // A chip that did not open is passed on as null with err as the fake set it; wrapping
            // it would hide the failure.
            if (inner == nullptr) return nullptr;
            // The wrapper owns the fake's chip but only refers to g, so this object must outlive
            // the chips it hands out. The nested class is declared further down, which is allowed
            // because member function bodies see the whole class.
            return std::make_unique<chip>(std::move(inner), g);
        }
        // Public so that the test can look at the machine's state after the attempt.
        fake_gpio g = pi();

    private:
        class chip final : public gpio_chip {
        public:
            chip(std::unique_ptr<gpio_chip> in, fake_gpio& g) : in_(std::move(in)), g_(g) {}
            std::string name() const override { return in_->name(); }
            std::string label() const override { return in_->label(); }
            unsigned lines() const override { return in_->lines(); }
            gpio_line_info line_info(unsigned o) override { return in_->line_info(o); }
            std::optional<unsigned> find_line(const std::string& n) override { return in_->find_line(n); }
            int request_inputs(const gpio_offsets& o, const char* c) override {
                // Offset 25 is seventh in the list requested below, so the message must say D6.
                // The mark has to be set before the call is passed on: set afterwards, the request
                // would have gone through.
                g_.chip(0).lines[25].used = true;
                g_.chip(0).lines[25].consumer = "gpio-fan";
                return in_->request_inputs(o, c);
            }
            int set_outputs(const gpio_values& v) override { return in_->set_outputs(v); }
            int set_values(const gpio_values& v) override { return in_->set_values(v); }
            int get_values(gpio_values& v) override { return in_->get_values(v); }
            void release() override { in_->release(); }

        private:
            std::unique_ptr<gpio_chip> in_;
            fake_gpio& g_;
        };
    } sys;
    std::string error;
    EXPECT_EQ(gpio_port::open(sys, choice_of("gpiochip0:17,18,27,22,23,24,25,4"), 0x278, error), nullptr);
    EXPECT_EQ(error, "kvbench: gpiochip0 [pinctrl-bcm2711] line 25 \"GPIO25\" (D6) is used by \"gpio-fan\"; stop it "
                     "or pick another line");
    // The seven lines that were free must not stay claimed: the eight are taken together or not at
    // all.
    EXPECT_EQ(sys.g.lines_used_by(GPIO_CONSUMER), 0);
}

TEST(GpioPort, ClaimsAllEightAsInputsThenSwitchesAtTheFirstWrite) {
    // Virtual time for the chip's event stamps.
    test::hook_clock clock;
    // The context needs a port of its own, but this test writes straight to the GPIO port, so a
    // spare one is handed over.
    test::recording_port unused;
    test::scripted_console console;
    run_context run(unused, clock, console, nullptr);
    fake_gpio g = pi();
    std::string error;
    // By label and line names: the same lines as by offset.
    const auto port = gpio_port::open(
        g, choice_of("pinctrl-bcm2711:GPIO17,GPIO18,GPIO27,GPIO22,GPIO23,GPIO24,GPIO25,GPIO4"), 0x278, error);
    ASSERT_NE(port, nullptr) << error;
    EXPECT_EQ(port->address(), 0x278);
    // Opened by label and line names, yet described by chip name and offsets: both have been
    // resolved by the time open returns.
    EXPECT_STREQ(port->describe(), "gpiochip0 lines 17,18,27,22,23,24,25,4");
    // In D0 to D7 order, not sorted: the index in this list is the bit number in the check at the
    // end.
    const std::vector<unsigned> offsets{17, 18, 27, 22, 23, 24, 25, 4};
    // One request for all eight, as inputs: nothing is driven yet.
    EXPECT_EQ(g.ops(), (std::vector<gpio_op>{gpio_op::request}));
    for (unsigned o : offsets) {
        EXPECT_TRUE(g.chip(0).lines[o].used) << o;
        EXPECT_EQ(g.chip(0).lines[o].consumer, "kvbench") << o;
        EXPECT_FALSE(g.chip(0).lines[o].output) << o;
    }
    // Finding a chip by its label means looking at chip 1 as well, since a label found twice is
    // refused. Only the chip in use may still be open.
    EXPECT_EQ(g.open_handles, 1);

    // The first write must carry its byte in the same call that turns the lines to outputs, so
    // they never drive a level nobody asked for. The later writes only set values, and the
    // repeated 0x5A must reach the chip again instead of being dropped as unchanged.
    EXPECT_TRUE(port->out(0xA5));
    EXPECT_TRUE(port->out(0x5A));
    EXPECT_TRUE(port->out(0x5A));
    EXPECT_EQ(g.events, (std::vector<gpio_event>{{0, gpio_op::request, 0},
                                                  {0, gpio_op::outputs, 0xA5},
                                                  {0, gpio_op::values, 0x5A},
                                                  {0, gpio_op::values, 0x5A}}));
    // D0 first: bit i of the byte on the i-th line given.
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        EXPECT_TRUE(g.chip(0).lines[offsets[i]].output);
        EXPECT_EQ(g.chip(0).lines[offsets[i]].value, (0x5A >> i) & 1) << i;
    }
    EXPECT_EQ(port->fault(), "");
}

// A whole session: each port write is one bulk set with the recorded byte,
// and the lines go back only after the reset that silences the board.
TEST(GpioPort, OneBulkSetPerWriteAndReleaseAfterTheReset) {
    fake_gpio g = pi();
    std::string error;
    auto port = gpio_port::open(g, choice_of("gpiochip0:17,18,27,22,23,24,25,4"), 0x278, error);
    ASSERT_NE(port, nullptr) << error;
    // Sits between the session and the port and keeps the bytes written, which gives an
    // independent record to hold against the chip's events.
    test::send_splitter recorded(*port);
    test::rig r(&recorded);
    // Board 0, then "Tank Fire": a shift-register pulse.
    EXPECT_EQ(r.run("03"), 0);
    const std::vector<std::uint8_t> sent = recorded.written;
    // Guards the indexing below: sent.back() and events[1] exist only if something was written.
    ASSERT_FALSE(sent.empty());
    // One event more than there are writes, for the request. It is an ASSERT because the loop
    // reads events[i + 1]; it also shows that no write was split into several sets and that no
    // release has happened yet.
    ASSERT_EQ(g.events.size(), sent.size() + 1);
    EXPECT_EQ(g.events[0].op, gpio_op::request);
    EXPECT_EQ(g.events[1].op, gpio_op::outputs);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // Event 0 is the request, so write i is event i + 1; only write 0 switches the direction.
        EXPECT_EQ(g.events[i + 1].op, i == 0 ? gpio_op::outputs : gpio_op::values) << i;
        EXPECT_EQ(g.events[i + 1].byte, sent[i]) << i;
    }
    // The reset of board 0 is the session's last word, and the lines stay held through it.
    EXPECT_EQ(g.lines_used_by(GPIO_CONSUMER), 8);
    // Read before the port goes, because the release adds an event of its own and back() would
    // then be that one.
    const std::uint64_t last_set = g.events.back().t_ns;
    // This destroys the port, which is what gives the lines back; it is not the board's reset,
    // which was already sent inside run. Nothing may be written through recorded from here on.
    port.reset();
    EXPECT_EQ(g.events.back().op, gpio_op::release);
    EXPECT_GT(g.events.back().t_ns, last_set);
    EXPECT_EQ(g.events.back().byte, sent.back()); // released at the reset's levels
    EXPECT_EQ(g.lines_used_by(GPIO_CONSUMER), 0);
    EXPECT_EQ(g.open_handles, 0);
}

// The chip gone mid-run ends the program as a lost terminal does: status 1,
// one line, and no further call on the dead chip.
TEST(GpioPort, ChipLostMidRunStopsTheProgram) {
    fake_gpio g = pi();
    std::string error;
    auto port = gpio_port::open(g, choice_of("gpiochip0:17,18,27,22,23,24,25,4"), 0x278, error);
    ASSERT_NE(port, nullptr) << error;
    // Five more sets succeed and the sixth fails. It is set after opening, so the request goes
    // through and the loss falls in the middle of the session.
    g.chip(0).sets_left = 5; // inside board 0's reset
    test::send_splitter recorded(*port);
    test::rig r(&recorded);
    EXPECT_EQ(r.run("03333"), 1);
    EXPECT_EQ(port->fault(), "kvbench: gpiochip0 lines 17,18,27,22,23,24,25,4: a write failed (No such device), so "
                             "the board may not be silent; check the chip with --probe");
    // The failed set leaves no event, and neither would a retry that failed, so the count of
    // writes offered is checked separately below.
    EXPECT_EQ(g.events.size(), 1u + 5u); // the request and the sets before it went
    // The program went on to its quit path, but nothing more was offered to the dead chip.
    EXPECT_EQ(recorded.written.size(), 5u);
    EXPECT_EQ(r.console.reads, 1); // the board key; no sound key was taken after the loss
    // Destroying the port must still close the handle of a chip that no longer answers.
    port.reset();
    EXPECT_EQ(g.open_handles, 0);
}

// -v names the chip and the lines requested, the switch to outputs and the
// release; -vv each set besides.
TEST(GpioPort, VerboseLinesNameTheChipTheLinesAndEachSet) {
    // A writable array, not a pointer to a literal, because mkstemp replaces the X's with the name
    // it picked.
    char path[] = "/tmp/kv-gpio-verbose-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    // The verbose lines go to the process's standard error, so descriptor 2 itself is pointed at
    // the file and the real one is kept here to be put back.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    {
        set_verbosity(2, 0);
        fake_gpio g = pi();
        std::string error;
        auto port = gpio_port::open(g, choice_of("gpiochip0:17,18,27,22,23,24,25,4"), 0x278, error);
        // EXPECT with a null check instead of ASSERT: an early return here would leave standard
        // error pointing at the file, and the verbosity raised, for the tests that follow.
        EXPECT_NE(port, nullptr) << error;
        if (port != nullptr) {
            port->out(0xA5);
            port->out(0x5A);
        }
        // Done by hand so that the release line is written while the verbosity is still up and
        // standard error still goes to the file.
        port.reset();
        // The level is shared by the whole process, so it is put back before other tests run.
        set_verbosity(0);
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text;
    // Descriptors made by dup2 share one file offset, so after the writes fd stands at the end of
    // the text; without going back to the start the loop would read nothing.
    char b[4096];
    ::lseek(fd, 0, SEEK_SET);
    // Ends at 0 (end of file) and on an error alike. The buffer is not terminated by a zero byte,
    // so the count says how much to append.
    for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) text.append(b, static_cast<std::size_t>(n));
    ::close(fd);
    std::vector<std::string> bodies;
    // Takes only lines that end in a newline; an unfinished last line would be left out of bodies
    // but still shows in the text printed on failure.
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = text.substr(at, nl - at);
        // The time differs from run to run, so it is cut off. In "kvbench: 0.000123 gpio: set 5A"
        // the inner search finds the space at 8 and the outer one that at 17, and the body starts
        // at 18. A line with fewer than two spaces is kept whole, since npos + 1 wraps to 0.
        const std::size_t body = line.find(' ', line.find(' ') + 1); // after "kvbench: S.NNNNNN"
        bodies.push_back(line.substr(body + 1));
    }
    // The first write appears as the switch to outputs and not as a set too, so two writes give
    // one "set" line.
    EXPECT_EQ(bodies, (std::vector<std::string>{
                          "gpio: gpiochip0 [pinctrl-bcm2711], 58 lines, opened",
                          "gpio: gpiochip0: lines 17,18,27,22,23,24,25,4 requested as D0-D7, inputs, for kvbench",
                          "gpio: gpiochip0 lines 17,18,27,22,23,24,25,4 to outputs at A5",
                          "gpio: set 5A",
                          "gpio: gpiochip0 lines 17,18,27,22,23,24,25,4 released",
                      }))
        << text;
}

TEST(GpioProbe, ListsChipsWithLabelsAndLineCounts) {
    fake_gpio g = pi();
    EXPECT_EQ(gpio_probe_text(g), "GPIO chips (--gpio):\n"
                                  "  gpiochip0 [pinctrl-bcm2711] (58 lines)\n"
                                  "  gpiochip1 [raspberrypi-exp-gpio] (8 lines)\n");
    // A chip that cannot be opened stays in the list, but without label or line count. The advice
    // on joining the group comes once, after the last chip.
    g.chip(1).open_err = EACCES;
    g.add_chip(2, "", 4);
    EXPECT_EQ(gpio_probe_text(g), "GPIO chips (--gpio):\n"
                                  "  gpiochip0 [pinctrl-bcm2711] (58 lines)\n"
                                  "  gpiochip1 (permission denied)\n"
                                  "  gpiochip2 (4 lines)\n"
                                  "  to open a chip marked permission denied, join group gpio (sudo usermod -aG "
                                  "gpio $USER, then log in again) or install contrib/udev/61-kvbench-gpio.rules\n");
    // Listing opens the chips to read their labels, and must close each again. Checked before the
    // chips are cleared.
    EXPECT_EQ(g.open_handles, 0);
    // With no chips at all, the answer goes on the heading's own line instead of leaving an empty
    // list.
    g.chips.clear();
    EXPECT_EQ(gpio_probe_text(g), "GPIO chips (--gpio): none, this kernel has no GPIO chips (no /dev/gpiochip*)\n");
}

} // namespace
} // namespace kv
