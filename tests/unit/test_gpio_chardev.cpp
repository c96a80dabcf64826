// SPDX-License-Identifier: GPL-3.0-or-later
// The GPIO seam's character-device side: the exact uAPI v2 calls the port
// makes, answered by a modelled kernel; the errors this machine's kernel gives
// for what is no chip; and the GPIO port through the real kernel on a chip
// that the gpio-sim module makes through configfs. Those are skipped where
// there is none (this machine's kernel has no GPIO); on a Linux machine of
// your own (kernel 5.17 or later, CONFIG_GPIO_SIM):
//   sudo modprobe gpio-sim
//   sudo build/tests/kv_unit_tests --gtest_filter='GpioSim*'
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "port/gpio_port.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// A kernel with one GPIO chip of 58 lines named GPIO0..GPIO57 (line 5 held by
// "other"), answering the GPIO ioctls as drivers/gpio/gpiolib-cdev.c does
// and keeping what each call carried.
class model_kernel final : public gpio_dev {
public:
    model_kernel() {
        for (unsigned i = 0; i < 58; ++i) lines.push_back({"GPIO" + std::to_string(i), "", false, false, 0});
        lines[5] = {"GPIO5", "other", true, false, 0};
    }
    // The consumer stays empty while a line is free. The level outlasts a release, because close()
    // clears only the use and the consumer.
    struct line {
        std::string name, consumer;
        bool used, output;
        int level;
    };
    std::vector<std::string> dev_entries() override { return entries; }
    // The table value is either the kind of device to open or a negative errno to hand straight
    // back, so /dev/gpiochip9 exists but refuses with -EACCES, while a path not in the table gives
    // -ENOENT.
    int open(const std::string& path) override {
        const auto f = files.find(path);
        if (f == files.end()) return -ENOENT;
        if (f->second < 0) return f->second;
        open_fds.insert(next_fd);
        kind[next_fd] = f->second;
        return next_fd++;
    }
    // Failures come back as the negative errno itself, not as -1 with errno set. The open set is
    // checked first, since the kind of a closed descriptor stays in the map and would otherwise
    // still be answered.
    int ioctl(int fd, unsigned long request, void* arg) override {
        if (open_fds.count(fd) == 0) return -EBADF;
        if (kind[fd] == NOT_CHIP) return not_chip_err;
        if (kind[fd] == CHIP) return chip_ioctl(request, arg);
        return request_ioctl(request, arg);
    }
    // Lines belong to the request descriptor, as in the kernel: closing that one frees them, while
    // closing the chip's descriptor leaves them held.
    void close(int fd) override {
        if (kind[fd] == REQUEST)
            for (unsigned o : requested) lines[o].used = false, lines[o].consumer.clear();
        open_fds.erase(fd);
    }
    std::uint64_t levels() const {
        std::uint64_t b = 0;
        for (std::size_t i = 0; i < requested.size(); ++i)
            if (lines[requested[i]].level != 0) b |= std::uint64_t{1} << i;
        return b;
    }

    static constexpr int CHIP = 1, NOT_CHIP = 2, REQUEST = 3;
    // Positive values are kinds and negative ones are the errno that open() returns, so the kinds
    // must stay above zero.
    std::map<std::string, int> files{{"/dev/gpiochip0", CHIP}, {"/dev/null", NOT_CHIP}, {"/dev/gpiochip9", -EACCES}};
    // Out of order and mixed with other names on purpose: the test expects only the names with a
    // number after "gpiochip", sorted by that number, so 10 comes after 9.
    std::vector<std::string> entries{"null", "gpiochip10", "gpiochip0", "gpiochipX", "gpiochip9", "tty"};
    // What every ioctl on a NOT_CHIP descriptor returns; a test changes it to try another errno
    // for the same device.
    int not_chip_err = -ENOTTY;
    std::vector<line> lines;
    std::vector<unsigned> requested;
    // Counted by position in the request, like levels(): 0x08 is the fourth line asked for,
    // whatever its offset.
    std::uint64_t shorted_low = 0; // lines a fault holds low, whatever is driven
    std::set<int> open_fds;
    std::vector<std::string> calls; // each ioctl with what it carried, as text

private:
    int chip_ioctl(unsigned long request, void* arg) {
        if (request == GPIO_GET_CHIPINFO_IOCTL) {
            auto* info = static_cast<gpiochip_info*>(arg);
            std::strcpy(info->name, "gpiochip0");
            std::strcpy(info->label, "pinctrl-bcm2711");
            info->lines = static_cast<unsigned>(lines.size());
            return 0;
        }
        if (request == GPIO_V2_GET_LINEINFO_IOCTL) {
            auto* li = static_cast<gpio_v2_line_info*>(arg);
            // The caller fills in the offset and the rest is the answer. Valid offsets run from 0
            // to 57.
            if (li->offset >= lines.size()) return -EINVAL;
            const line& l = lines[li->offset];
            std::strcpy(li->name, l.name.c_str());
            std::strcpy(li->consumer, l.consumer.c_str());
            // A line always reports exactly one direction, input or output, whether or not it is
            // in use.
            li->flags = (l.used ? GPIO_V2_LINE_FLAG_USED : 0) |
                        (l.output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT);
            return 0;
        }
        if (request == GPIO_V2_GET_LINE_IOCTL) {
            auto* req = static_cast<gpio_v2_line_request*>(arg);
            // The text is recorded before anything is checked, so a refused request shows up in
            // calls as well.
            std::string c = "request";
            for (unsigned i = 0; i < req->num_lines; ++i) c += " " + std::to_string(req->offsets[i]);
            c += " consumer=" + std::string(req->consumer) + " flags=" + std::to_string(req->config.flags) +
                 " attrs=" + std::to_string(req->config.num_attrs);
            calls.push_back(c);
            // Both checks run over all the lines before any state changes, so a refusal takes none
            // of them. A bad offset is reported ahead of a busy line.
            for (unsigned i = 0; i < req->num_lines; ++i)
                if (req->offsets[i] >= lines.size()) return -EINVAL;
            for (unsigned i = 0; i < req->num_lines; ++i)
                if (lines[req->offsets[i]].used) return -EBUSY;
            // The order of the offsets is kept, because it fixes which bit of later values belongs
            // to which line.
            requested.assign(req->offsets, req->offsets + req->num_lines);
            // The lines become inputs whatever flags were asked for; the flags themselves can be
            // checked only in the recorded text.
            for (unsigned o : requested) lines[o].used = true, lines[o].consumer = req->consumer, lines[o].output = false;
            // The new descriptor travels back inside the struct, and the ioctl's own result is
            // just 0 for success.
            req->fd = next_fd;
            open_fds.insert(next_fd);
            kind[next_fd] = REQUEST;
            ++next_fd;
            return 0;
        }
        return -ENOTTY;
    }
    int request_ioctl(unsigned long request, void* arg) {
        if (request == GPIO_V2_LINE_SET_CONFIG_IOCTL) {
            auto* cfg = static_cast<gpio_v2_line_config*>(arg);
            std::string c = "config flags=" + std::to_string(cfg->flags);
            for (unsigned i = 0; i < cfg->num_attrs; ++i)
                c += " attr id=" + std::to_string(cfg->attrs[i].attr.id) + " values=" +
                     std::to_string(cfg->attrs[i].attr.values) + " mask=" + std::to_string(cfg->attrs[i].mask);
            calls.push_back(c);
            // The direction applies to every requested line, but a level changes only where an
            // output-values attribute has the line's mask bit set. With values 165 (10100101 in
            // binary) and mask 255, positions 0, 2, 5 and 7 go high and the others low.
            for (std::size_t i = 0; i < requested.size(); ++i) {
                lines[requested[i]].output = (cfg->flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;
                for (unsigned a = 0; a < cfg->num_attrs; ++a)
                    if (cfg->attrs[a].attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES && (cfg->attrs[a].mask >> i & 1))
                        lines[requested[i]].level = static_cast<int>(cfg->attrs[a].attr.values >> i & 1);
            }
            return 0;
        }
        auto* v = static_cast<gpio_v2_line_values*>(arg);
        if (request == GPIO_V2_LINE_SET_VALUES_IOCTL) {
            calls.push_back("set bits=" + std::to_string(v->bits) + " mask=" + std::to_string(v->mask));
            for (std::size_t i = 0; i < requested.size(); ++i) {
                // Levels can be set only on outputs, so a port that skipped the switch to outputs
                // would get -EPERM here on its first write.
                if (!lines[requested[i]].output) return -EPERM;
                if (v->mask >> i & 1) lines[requested[i]].level = static_cast<int>(v->bits >> i & 1);
            }
            return 0;
        }
        if (request == GPIO_V2_LINE_GET_VALUES_IOCTL) {
            calls.push_back("get mask=" + std::to_string(v->mask));
            // A fault wins over the driven level, so what is read can differ from what was
            // written. Bits outside the caller's mask read as 0.
            v->bits = levels() & ~shorted_low & v->mask;
            return 0;
        }
        return -ENOTTY;
    }
    // Numbers are handed out once and never reused, so use of a descriptor after its close is
    // caught as -EBADF.
    int next_fd = 3;
    std::map<int, int> kind;
};

// A failed parse marks the test as failed but does not stop it, so the caller still gets a choice,
// filled as far as the parser took it.
gpio_choice choice_of(const std::string& arg) {
    gpio_choice s;
    std::string error;
    EXPECT_TRUE(parse_gpio_choice(arg, s, error)) << error;
    return s;
}

// Decimal text, matching how the model writes flags and ids into calls; taken from the kernel
// header so the expected strings hold no numbers of their own.
const std::string INPUT = std::to_string(GPIO_V2_LINE_FLAG_INPUT);
const std::string OUTPUT = std::to_string(GPIO_V2_LINE_FLAG_OUTPUT);
const std::string OUTPUT_VALUES = std::to_string(GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES);

// The whole life of a port: one request of all eight as inputs, found by
// name; the first write switches them to outputs with their levels in the
// same call; each later write is one set of all eight; the levels read back;
// and both descriptors closed at the end.
TEST(GpioChardev, ThePortsCallsOnTheDevice) {
    // Declared first so that it is destroyed last: the port and the seam still call into it when
    // they close their descriptors.
    model_kernel k;
    const auto sys = chardev_gpio_sys(k);
    EXPECT_EQ(sys->chip_nodes(), (std::vector<std::string>{"/dev/gpiochip0", "/dev/gpiochip9", "/dev/gpiochip10"}));
    std::string error;
    auto port = gpio_port::open(*sys, choice_of("gpiochip0:GPIO17,18,27,22,23,24,25,GPIO4"), 0x278, error);
    // Bare offsets and line names may be mixed; the eight entries run from D0 to D7, so GPIO17 is
    // D0 and GPIO4 is D7.
    ASSERT_NE(port, nullptr) << error;
    EXPECT_STREQ(port->describe(), "gpiochip0 lines 17,18,27,22,23,24,25,4");
    EXPECT_EQ(k.calls, (std::vector<std::string>{"request 17 18 27 22 23 24 25 4 consumer=kvbench flags=" + INPUT +
                                                 " attrs=0"}));
    EXPECT_EQ(k.lines[17].consumer, "kvbench");
    EXPECT_EQ(port->read_lines(), std::optional<std::uint8_t>{0x00});
    // Drops the request and the first read, so that the comparison below covers only the two
    // writes and the read after them.
    k.calls.clear();
    EXPECT_TRUE(port->out(0xA5));
    EXPECT_TRUE(port->out(0x5A));
    k.shorted_low = 0x08; // D3 held low by a fault on the board
    // 0x5A has bit 3 set; with D3 held low the port must report 0x5A without 0x08, which is 0x52,
    // and not the byte it last wrote.
    EXPECT_EQ(port->read_lines(), std::optional<std::uint8_t>{0x52});
    // 165 is 0xA5, carried by the switch to outputs so that no line is driven at another level
    // first; 90 is 0x5A, sent as a plain set.
    EXPECT_EQ(k.calls, (std::vector<std::string>{
                           "config flags=" + OUTPUT + " attr id=" + OUTPUT_VALUES + " values=165 mask=255",
                           "set bits=90 mask=255",
                           "get mask=255",
                       }));
    // One descriptor for the chip and one for the line request.
    EXPECT_EQ(k.open_fds.size(), 2u);
    port.reset();
    EXPECT_TRUE(k.open_fds.empty());
    EXPECT_FALSE(k.lines[17].used);
}

// What the chip's open and request give back, and no descriptor left open after a refusal.
TEST(GpioChardev, RefusalsCarryTheirErrnoAndLeaveNothingOpen) {
    struct open_case {
        const char* path;
        int not_chip_err;
        int err;
    };
    // The first two rows fail at open, so their ioctl error plays no part. The last two open and
    // then fail the chip query: both -ENOTTY and -EINVAL must come out as ENOTTY, and the opened
    // descriptor must be closed again.
    for (const open_case& c : {open_case{"/dev/gpiochip1", 0, ENOENT}, open_case{"/dev/gpiochip9", 0, EACCES},
                               open_case{"/dev/null", -ENOTTY, ENOTTY}, open_case{"/dev/null", -EINVAL, ENOTTY}}) {
        model_kernel k;
        k.not_chip_err = c.not_chip_err;
        const auto sys = chardev_gpio_sys(k);
        int err = 0;
        EXPECT_EQ(sys->open_chip(c.path, err), nullptr) << c.path;
        EXPECT_EQ(err, c.err) << c.path;
        EXPECT_TRUE(k.open_fds.empty()) << c.path;
    }
    model_kernel k;
    const auto sys = chardev_gpio_sys(k);
    int err = 0;
    auto chip = sys->open_chip("/dev/gpiochip0", err);
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->line_info(5).consumer, "other");
    EXPECT_TRUE(chip->line_info(5).used);
    // One held line, here 5, refuses all eight. The error is a negative errno, unlike the positive
    // one that open_chip stores in err.
    EXPECT_EQ(chip->request_inputs({0, 1, 2, 3, 4, 5, 6, 7}, GPIO_CONSUMER), -EBUSY);
    gpio_values v{};
    EXPECT_EQ(chip->set_values(v), -EINVAL); // nothing requested
    EXPECT_EQ(chip->get_values(v), -EINVAL);
    // Only the chip's descriptor remains; the refused request has added none.
    EXPECT_EQ(k.open_fds.size(), 1u);
    chip.reset();
    EXPECT_TRUE(k.open_fds.empty());
}

constexpr const char* CONFIGFS = "/sys/kernel/config/gpio-sim";
// Valid offsets are 0 to 15, which makes 16 the first one out of range.
constexpr unsigned SIM_LINES = 16;

// The stream buffers the text, so an attribute's refusal may show only when it is flushed; closing
// before testing the state brings that error into the result.
bool write_text(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    f.close();
    return static_cast<bool>(f);
}

// Gives the first line without its newline, or an empty string if the file cannot be read.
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
    // Where a step fails, the reason goes into why and live() stays false, which the tests turn
    // into a skip.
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
        // The parent directory must come first. An existing directory also counts as failure,
        // since create_directory returns false for it.
        if (!fs::create_directory(dev_, ec) || !fs::create_directory(bank_, ec)) {
            why = "cannot make " + bank_ + ": " + ec.message();
            return;
        }
        // Set before the attributes are written, so that the destructor removes the directories
        // even if a later step fails.
        made_ = true;
        // All settings go in before the chip is brought live, because gpio-sim does not accept
        // changes to them on a live chip.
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
        // The kernel picks the chip's name when it goes live, so it can be read only now; the
        // sysfs path below is built from it.
        name = read_text(bank_ + "/chip_name");
        values_ = "/sys/devices/platform/" + read_text(dev_ + "/dev_name") + "/" + name;
    }
    // The reverse of the construction: the chip is taken down first, then the directories go from
    // the innermost outwards, as a parent cannot be removed before its children. The error_code
    // overloads keep a failed removal from throwing out of the destructor.
    ~sim_chip() {
        if (live_) write_text(dev_ + "/live", "0");
        if (!made_) return;
        std::error_code ec;
        for (const std::string& l : named_) fs::remove(l, ec);
        fs::remove(bank_, ec);
        fs::remove(dev_, ec);
    }
    // A copy would take down and remove the same chip a second time.
    sim_chip(const sim_chip&) = delete;
    sim_chip& operator=(const sim_chip&) = delete;

    bool live() const { return live_; }
    // The level on line `offset` as the simulated hardware sees it.
    int value(unsigned offset) const {
        // Read from sysfs and not through the port, so it checks the port independently. An
        // unreadable file gives an empty string, on which stoi throws and the test fails.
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
    bool output;
};

// What the kernel reports for line `offset`, read through the uAPI directly.
line_state state_of(const std::string& chip_name, unsigned offset) {
    // Only asks for information and requests no line, so it can look at lines the port holds
    // without disturbing them.
    const int fd = ::open(("/dev/" + chip_name).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return {false, "(chip gone)", false};
    // Zeroed because the kernel rejects a query whose padding is not zero.
    gpio_v2_line_info li{};
    li.offset = offset;
    line_state s{false, "", false};
    if (::ioctl(fd, GPIO_V2_GET_LINEINFO_IOCTL, &li) == 0)
        s = {(li.flags & GPIO_V2_LINE_FLAG_USED) != 0, li.consumer, (li.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0};
    ::close(fd);
    return s;
}

// The errors the kernel gives for what is no chip, as the port's messages expect them.
TEST(GpioKernel, OpenRefusalsCarryTheirErrno) {
    // Needs neither root nor a simulated chip: /dev/null opens but refuses the chip query, and the
    // second path does not exist.
    int err = 0;
    EXPECT_EQ(real_gpio_sys().open_chip("/dev/null", err), nullptr);
    EXPECT_EQ(err, ENOTTY);
    EXPECT_EQ(real_gpio_sys().open_chip("/dev/gpiochip-none", err), nullptr);
    EXPECT_EQ(err, ENOENT);
}

TEST(GpioSim, InputsUntilTheFirstWriteThenOneBulkSetEachThenReleased) {
    std::string why;
    sim_chip chip(why);
    // The skip returns from the test, and the destructor still cleans up whatever was made.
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
        EXPECT_FALSE(s.output) << o;
    }
    // 0x5A is the complement of 0xA5, so each line is seen both high and low; the last two bytes
    // then drive all lines alike.
    for (std::uint8_t byte : {std::uint8_t{0xA5}, std::uint8_t{0x5A}, std::uint8_t{0xFF}, std::uint8_t{0x00}}) {
        EXPECT_TRUE(port->out(byte));
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            EXPECT_TRUE(state_of(chip.name, offsets[i]).output);
            EXPECT_EQ(chip.value(offsets[i]), (byte >> i) & 1) << "byte " << int{byte} << " D" << i;
        }
        EXPECT_EQ(port->read_lines(), std::optional<std::uint8_t>{byte});
    }
    EXPECT_EQ(port->fault(), "");
    port.reset();
    for (unsigned o : offsets) EXPECT_FALSE(state_of(chip.name, o).used) << o;
}

TEST(GpioSim, RefusesALineAnotherConsumerHoldsAndOneOutOfRange) {
    std::string why;
    sim_chip chip(why);
    if (!chip.live()) GTEST_SKIP() << why;
    const int other = ::open(("/dev/" + chip.name).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    gpio_v2_line_request held{};
    held.offsets[0] = 3;
    held.num_lines = 1;
    std::strcpy(held.consumer, "kv-other");
    held.config.flags = GPIO_V2_LINE_FLAG_INPUT;
    ASSERT_EQ(::ioctl(other, GPIO_V2_GET_LINE_IOCTL, &held), 0);
    std::string error;
    EXPECT_EQ(gpio_port::open(real_gpio_sys(), choice_of(chip.name + ":0,1,2,3,4,5,6,7"), 0x278, error), nullptr);
    EXPECT_EQ(error, "kvbench: " + chip.name + " [" + chip.label +
                         "] line 3 (D3) is used by \"kv-other\"; stop it or pick another line");
    ::close(held.fd);
    ::close(other);

    EXPECT_EQ(gpio_port::open(real_gpio_sys(), choice_of(chip.name + ":0,1,2,3,4,5,6,16"), 0x278, error), nullptr);
    EXPECT_EQ(error, "kvbench: " + chip.name + " [" + chip.label +
                         "] has lines 0 to 15; line 16 (D7) is out of range (see --probe)");
    // Neither refusal may leave a line held, not even those listed before the bad one.
    for (unsigned o = 0; o < SIM_LINES; ++o) EXPECT_FALSE(state_of(chip.name, o).used) << o;
}

} // namespace
} // namespace kv
