// SPDX-License-Identifier: GPL-3.0-or-later
// The GPIO seam over libgpiod 1.6 (Debian bookworm's libgpiod-dev). The only
// file that includes gpiod.h: a 2.x build replaces this file alone.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gpiod.h>

#include "port/gpio_sys.h"

namespace kv {

namespace {

// Lists the chip nodes under /dev and turns an opened one into an object that owns its library
// handle until destruction. A chip takes one request of eight lines as inputs, then a switch to
// outputs, then plain value writes; all three work on the same bulk, which means something only
// while the request flag is set. Library failures leave as negative errno values, and null strings
// from the library become empty ones.
std::string text(const char* s) { return s != nullptr ? s : ""; }

class libgpiod_chip final : public gpio_chip {
public:
    explicit libgpiod_chip(gpiod_chip* chip) : chip_(chip) { gpiod_line_bulk_init(&bulk_); }
    ~libgpiod_chip() override {
        // The bulk points at line handles that belong to the chip, so the lines go back before the
        // close frees them.
        release();
        gpiod_chip_close(chip_);
    }
    libgpiod_chip(const libgpiod_chip&) = delete;
    libgpiod_chip& operator=(const libgpiod_chip&) = delete;

    std::string name() const override { return text(gpiod_chip_name(chip_)); }
    std::string label() const override { return text(gpiod_chip_label(chip_)); }
    unsigned lines() const override { return gpiod_chip_num_lines(chip_); }

    gpio_line_info line_info(unsigned offset) override {
        gpio_line_info info;
        gpiod_line* line = gpiod_chip_get_line(chip_, offset);
        // An offset the library cannot give yields the default info: no names, not used.
        if (line == nullptr) return info;
        gpiod_line_update(line); // the state now, not when the chip was opened
        info.name = text(gpiod_line_name(line));
        info.consumer = text(gpiod_line_consumer(line));
        info.used = gpiod_line_is_used(line);
        return info;
    }

    std::optional<unsigned> find_line(const std::string& name) override {
        gpiod_line* line = gpiod_chip_find_line(chip_, name.c_str());
        if (line == nullptr) return std::nullopt;
        return gpiod_line_offset(line);
    }

    int request_inputs(const gpio_offsets& offsets, const char* consumer) override {
        // A second request would overwrite the bulk that release() needs, so the first must be
        // released before another is made.
        if (requested_) return -EBUSY;
        gpiod_line_bulk bulk;
        // Filled locally and copied to the member only on success, so a failed request leaves the
        // object as it was.
        gpiod_line_bulk_init(&bulk);
        gpio_offsets copy = offsets; // the library takes them unconst
        if (gpiod_chip_get_lines(chip_, copy.data(), GPIO_PORT_LINES, &bulk) != 0) return -errno;
        // One request for all eight: only then is a bulk set defined.
        if (gpiod_line_request_bulk_input(&bulk, consumer) != 0) return -errno;
        bulk_ = bulk;
        requested_ = true;
        return 0;
    }

    int set_outputs(const gpio_values& values) override {
        if (!requested_) return -EINVAL;
        return gpiod_line_set_direction_output_bulk(&bulk_, values.data()) == 0 ? 0 : -errno;
    }

    int set_values(const gpio_values& values) override {
        if (!requested_) return -EINVAL;
        return gpiod_line_set_value_bulk(&bulk_, values.data()) == 0 ? 0 : -errno;
    }

    void release() override {
        // Makes repeated calls harmless: the port's destructor releases, then this chip's
        // destructor calls again.
        if (!requested_) return;
        gpiod_line_release_bulk(&bulk_);
        requested_ = false;
    }

private:
    gpiod_chip* chip_;
    gpiod_line_bulk bulk_;
    bool requested_ = false;
};

class libgpiod_sys final : public gpio_sys {
public:
    std::vector<std::string> chip_nodes() override {
        std::vector<std::pair<unsigned long, std::string>> found;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
            const std::string n = e.path().filename().string();
            // The prefix is 8 characters long and only digits may follow: gpiochip12 passes, while
            // gpiochip and gpiochip0a are skipped. std::stoul below therefore always finds a
            // digit.
            if (n.rfind("gpiochip", 0) != 0 || n.size() == 8 ||
                n.find_first_not_of("0123456789", 8) != std::string::npos)
                continue;
            found.emplace_back(std::stoul(n.substr(8)), e.path().string());
        }
        // Pairs compare by number first, so gpiochip2 comes before gpiochip10, which sorting the
        // paths as text would reverse.
        std::sort(found.begin(), found.end());
        std::vector<std::string> nodes;
        for (auto& f : found) nodes.push_back(std::move(f.second));
        return nodes;
    }

    std::unique_ptr<gpio_chip> open_chip(const std::string& path, int& err) override {
        // Cleared so that a stale value is not taken for this call's error; a failure that sets
        // none is reported as ENODEV.
        errno = 0;
        gpiod_chip* chip = gpiod_chip_open(path.c_str());
        if (chip == nullptr) {
            err = errno != 0 ? errno : ENODEV;
            return nullptr;
        }
        return std::make_unique<libgpiod_chip>(chip);
    }
};

} // namespace

gpio_sys& real_gpio_sys() {
    static libgpiod_sys sys;
    return sys;
}

} // namespace kv
