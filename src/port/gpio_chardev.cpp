// SPDX-License-Identifier: GPL-3.0-or-later
// The GPIO seam on the kernel's GPIO character-device uAPI v2 (linux/gpio.h,
// Linux 5.10 and later): the same calls on every Debian and Raspberry Pi OS
// release, where libgpiod's API changed between 1.6 and 2.x. The only file
// that includes linux/gpio.h.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "port/gpio_sys.h"

namespace kv {

namespace {

// Turns the port's chip and line calls into ioctls, with each system call going through a gpio_dev
// that reports failure as a negative errno. chardev_sys finds the chip nodes and opens one, then
// hands its descriptor to a chardev_chip, which closes it in its destructor. A chip works with two
// descriptors: its own, for line info and for making the request, and the one the kernel returns
// for the requested lines, which carries later configuring, setting and reading. So request_inputs
// must succeed before set_outputs, set_values or get_values, which otherwise return -EINVAL.
static_assert(GPIO_PORT_LINES <= GPIO_V2_LINES_MAX);

// All the requested lines: bit i is the i-th line of the request.
constexpr std::uint64_t ALL_LINES = (std::uint64_t{1} << GPIO_PORT_LINES) - 1;

// The kernel's fixed arrays are read up to their size at most, so a name that fills one without a
// terminator does not run past it.
template <std::size_t N> std::string text(const char (&s)[N]) { return std::string(s, strnlen(s, N)); }

// Any non-zero value counts as high: {1,0,1,0,0,0,0,0} gives 0x5.
std::uint64_t bits_of(const gpio_values& values) {
    std::uint64_t b = 0;
    for (std::size_t i = 0; i < GPIO_PORT_LINES; ++i)
        if (values[i] != 0) b |= std::uint64_t{1} << i;
    return b;
}

class chardev_chip final : public gpio_chip {
public:
    // Takes over `fd`; `dev` is only referenced and must outlive the chip.
    chardev_chip(gpio_dev& dev, int fd, const gpiochip_info& info)
        : dev_(dev), fd_(fd), name_(text(info.name)), label_(text(info.label)), lines_(info.lines) {}
    ~chardev_chip() override {
        release();
        dev_.close(fd_);
    }
    // A copy would close the same descriptors a second time.
    chardev_chip(const chardev_chip&) = delete;
    chardev_chip& operator=(const chardev_chip&) = delete;

    std::string name() const override { return name_; }
    std::string label() const override { return label_; }
    unsigned lines() const override { return lines_; }

    gpio_line_info line_info(unsigned offset) override {
        gpio_v2_line_info li{};
        li.offset = offset;
        // A line that cannot be queried comes back unnamed and unused, so it is the request that
        // then decides whether it can be had.
        if (dev_.ioctl(fd_, GPIO_V2_GET_LINEINFO_IOCTL, &li) != 0) return {};
        return {text(li.name), text(li.consumer), (li.flags & GPIO_V2_LINE_FLAG_USED) != 0};
    }

    // The kernel has no look-up by name: every line's info, as gpioinfo reads it.
    std::optional<unsigned> find_line(const std::string& name) override {
        // The first match wins. An unnamed line has an empty name, so an empty `name` would match
        // it.
        for (unsigned o = 0; o < lines_; ++o)
            if (line_info(o).name == name) return o;
        return std::nullopt;
    }

    int request_inputs(const gpio_offsets& offsets, const char* consumer) override {
        // A second request would overwrite request_ and lose the descriptor that gives the first
        // lines back.
        if (request_ >= 0) return -EBUSY;
        gpio_v2_line_request req{};
        std::copy(offsets.begin(), offsets.end(), req.offsets);
        // The copy stops one byte short of the zeroed array, which leaves a long name cut but
        // terminated.
        std::strncpy(req.consumer, consumer, sizeof req.consumer - 1);
        req.config.flags = GPIO_V2_LINE_FLAG_INPUT;
        req.num_lines = GPIO_PORT_LINES;
        // One request for all eight: one call then sets them together.
        if (const int r = dev_.ioctl(fd_, GPIO_V2_GET_LINE_IOCTL, &req); r != 0) return r;
        request_ = req.fd;
        return 0;
    }

    // Direction and levels in one call, so no line drives a stale level first.
    int set_outputs(const gpio_values& values) override {
        if (request_ < 0) return -EINVAL;
        gpio_v2_line_config cfg{};
        cfg.flags = GPIO_V2_LINE_FLAG_OUTPUT;
        // One attribute carries the levels; its mask picks the lines it applies to, here all
        // eight.
        cfg.num_attrs = 1;
        cfg.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        cfg.attrs[0].attr.values = bits_of(values);
        cfg.attrs[0].mask = ALL_LINES;
        return dev_.ioctl(request_, GPIO_V2_LINE_SET_CONFIG_IOCTL, &cfg);
    }

    int set_values(const gpio_values& values) override {
        if (request_ < 0) return -EINVAL;
        // The levels come first, then the mask of lines to change.
        gpio_v2_line_values v{bits_of(values), ALL_LINES};
        return dev_.ioctl(request_, GPIO_V2_LINE_SET_VALUES_IOCTL, &v);
    }

    int get_values(gpio_values& values) override {
        if (request_ < 0) return -EINVAL;
        gpio_v2_line_values v{0, ALL_LINES};
        // On failure `values` is left as the caller had it.
        if (const int r = dev_.ioctl(request_, GPIO_V2_LINE_GET_VALUES_IOCTL, &v); r != 0) return r;
        for (std::size_t i = 0; i < GPIO_PORT_LINES; ++i) values[i] = static_cast<int>((v.bits >> i) & 1);
        return 0;
    }

    // Closing the request's descriptor gives the lines back.
    void release() override {
        if (request_ < 0) return;
        dev_.close(request_);
        request_ = -1;
    }

private:
    gpio_dev& dev_;
    int fd_;
    int request_ = -1;
    std::string name_, label_;
    unsigned lines_;
};

class chardev_sys final : public gpio_sys {
public:
    explicit chardev_sys(gpio_dev& dev) : dev_(dev) {}

    std::vector<std::string> chip_nodes() override {
        std::vector<std::pair<unsigned long, std::string>> found;
        for (std::string& n : dev_.dev_entries()) {
            // Takes "gpiochip" plus one to eight digits: size 8 is the bare prefix, and the upper
            // limit keeps the number within stoul's range.
            if (n.rfind("gpiochip", 0) != 0 || n.size() == 8 || n.size() > 16 ||
                n.find_first_not_of("0123456789", 8) != std::string::npos)
                continue;
            found.emplace_back(std::stoul(n.substr(8)), "/dev/" + n);
        }
        // Sorting by number puts gpiochip2 before gpiochip10, which sorting the names would not.
        std::sort(found.begin(), found.end());
        std::vector<std::string> nodes;
        for (auto& f : found) nodes.push_back(std::move(f.second));
        return nodes;
    }

    std::unique_ptr<gpio_chip> open_chip(const std::string& path, int& err) override {
        const int fd = dev_.open(path);
        if (fd < 0) {
            err = -fd;
            return nullptr;
        }
        gpiochip_info info{};
        // Opening succeeds on other files too; only an answer to this ioctl shows a GPIO chip.
        // Until the chip object exists, the descriptor has to be closed here.
        if (const int r = dev_.ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info); r != 0) {
            dev_.close(fd);
            // Some character devices answer an ioctl they do not know with EINVAL.
            err = r == -EINVAL ? ENOTTY : -r;
            return nullptr;
        }
        return std::make_unique<chardev_chip>(dev_, fd, info);
    }

private:
    gpio_dev& dev_;
};

class kernel_dev final : public gpio_dev {
public:
    std::vector<std::string> dev_entries() override {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code, a /dev that cannot be opened gives an empty list instead of an
        // exception.
        for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) names.push_back(e.path().filename().string());
        return names;
    }
    int open(const std::string& path) override {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        return fd >= 0 ? fd : -errno;
    }
    int ioctl(int fd, unsigned long request, void* arg) override {
        int r;
        // A signal can interrupt the call, which is then repeated; other errors go back to the
        // caller.
        do r = ::ioctl(fd, request, arg);
        while (r < 0 && errno == EINTR);
        return r < 0 ? -errno : 0;
    }
    void close(int fd) override { ::close(fd); }
};

} // namespace

std::unique_ptr<gpio_sys> chardev_gpio_sys(gpio_dev& dev) { return std::make_unique<chardev_sys>(dev); }

gpio_sys& real_gpio_sys() {
    // Declared before `sys`, which keeps a reference to it, and so destroyed after it.
    static kernel_dev dev;
    static chardev_sys sys(dev);
    return sys;
}

} // namespace kv
