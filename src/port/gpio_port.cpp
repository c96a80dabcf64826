// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/gpio_port.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "process/verbose.h"

namespace kv {

namespace {

// Turns a --gpio argument into eight requested GPIO lines and puts data bytes on them.
// parse_gpio_choice only splits the text; gpio_port::open then finds the chip, resolves the lines
// to offsets, looks for other holders and requests all eight as inputs. The first successful out()
// makes them outputs, and later ones only set levels. A failed write is kept in fault_, which
// stops further writes and read-backs. The table row at the end connects the option, the opening
// and the probe text to the rest of the program.
std::string permission_fix(const gpio_sys& sys) { return access_fix(GPIO_GRANT, sys.rule_dirs()); }

std::string data_line(std::size_t i) { return "D" + std::to_string(i); }

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Nine digits at most, so the number fits an unsigned and stoul cannot overflow. A longer run of
// digits is looked up as a line name instead.
bool is_offset(const std::string& s) {
    return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string::npos;
}

// Lets "/dev/gpiochip0" be compared with a plain "gpiochip0"; text without a slash comes back
// whole.
std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "gpiochip0 [pinctrl-bcm2711]", as gpiodetect names a chip.
std::string chip_title(const gpio_chip& chip) {
    std::string s = chip.name();
    if (!chip.label().empty()) s += " [" + chip.label() + "]";
    return s;
}

// Takes a positive errno, so results given as -errno are negated first.
bool denied(int err) { return err == EACCES || err == EPERM; }

// "gpiochip0 [pinctrl-bcm2711] (58 lines)", or why the chip would not open.
std::string chip_entry(gpio_sys& sys, const std::string& node, bool& refused) {
    int err = 0;
    const std::unique_ptr<gpio_chip> chip = sys.open_chip(node, err);
    if (chip != nullptr) return chip_title(*chip) + " (" + std::to_string(chip->lines()) + " lines)";
    // Only ever raised here, so a caller can pass one flag through a whole list of chips and print
    // the permission fix once.
    refused = refused || denied(err);
    return base_name(node) + " (" + (denied(err) ? std::string("permission denied") : std::strerror(err)) + ")";
}

std::string open_failure(const gpio_sys& sys, const std::string& what, int err) {
    if (denied(err)) return "kvbench: " + what + ": permission denied; " + permission_fix(sys);
    // Here the path did open or exist but is not a usable chip, so the advice is about the choice
    // and not about rights.
    if (err == ENOTTY || err == ENODEV)
        return "kvbench: " + what + " is not a GPIO chip; give a /dev/gpiochipN, a chip name or a label (see --probe)";
    return "kvbench: " + what + ": cannot open the GPIO chip (" + std::strerror(err) + "); see --probe";
}

// The chip `chip` names: a path as it is, a name among the nodes, else the
// one chip carrying it as its label.
std::unique_ptr<gpio_chip> find_chip(gpio_sys& sys, const std::string& chip, std::string& error) {
    // Listed before the choice is looked at, so even an explicit path gets the "no GPIO chips"
    // message when there are no nodes.
    const std::vector<std::string> nodes = sys.chip_nodes();
    if (nodes.empty()) {
        error = "kvbench: --gpio " + chip +
                ": this kernel has no GPIO chips (no /dev/gpiochip*); load the GPIO controller's driver "
                "(a kernel with CONFIG_GPIO_CDEV) or use --sim";
        return nullptr;
    }
    std::optional<std::string> path;
    // A slash makes the text a path, so a label that contains one cannot be used to pick a chip.
    if (chip.find('/') != std::string::npos) {
        path = chip;
    } else {
        // When no node has this name, `path` stays empty and the text is tried as a label below.
        for (const std::string& n : nodes)
            if (base_name(n) == chip) path = n;
    }
    int err = 0;
    if (path) {
        std::unique_ptr<gpio_chip> c = sys.open_chip(*path, err);
        if (c != nullptr) return c;
        // A path that does not exist falls through to the list of chips present; other errors
        // concern that very file and are reported as such.
        if (err != ENOENT) {
            error = open_failure(sys, *path, err);
            return nullptr;
        }
    } else {
        std::unique_ptr<gpio_chip> found;
        for (const std::string& n : nodes) {
            // Chips that will not open are passed over here and show up with their reason in the
            // list below. The search goes on after a match, because a second chip with the same
            // label makes the choice ambiguous.
            std::unique_ptr<gpio_chip> c = sys.open_chip(n, err);
            if (c == nullptr || c->label() != chip) continue;
            if (found != nullptr) {
                error = "kvbench: the GPIO chips " + found->name() + " and " + c->name() + " are both labelled " +
                        quoted(chip) + "; give the chip's name (see --probe)";
                return nullptr;
            }
            // Moving the match out keeps its descriptor open; a chip that does not match is closed
            // as its turn in the loop ends.
            found = std::move(c);
        }
        if (found != nullptr) return found;
    }
    bool refused = false;
    std::string present;
    for (const std::string& n : nodes) present += (present.empty() ? "" : ", ") + chip_entry(sys, n, refused);
    // A label on a chip that would not open cannot be read.
    error = "kvbench: no GPIO chip " + quoted(chip) + "; present: " + present;
    error += refused ? "; to open a chip marked permission denied, " + permission_fix(sys) : " (see --probe)";
    return nullptr;
}

} // namespace

bool parse_gpio_choice(const std::string& arg, gpio_choice& out, std::string& error) {
    // With the last colon as the split, "a:b:17,18" gives the chip "a:b". A colon at position 0
    // would leave the chip empty and is refused.
    const auto colon = arg.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        error = "kvbench: --gpio needs CHIP:LINES, e.g. gpiochip0:17,18,27,22,23,24,25,4";
        return false;
    }
    // Filled on the side, so `out` is unchanged when a later check fails.
    gpio_choice choice;
    choice.chip = arg.substr(0, colon);
    if (colon + 1 == arg.size()) {
        error = "kvbench: --gpio " + quoted(arg) + " names no lines; give eight after the colon, D0 first (" + choice.chip +
                ":17,18,27,22,23,24,25,4)";
        return false;
    }
    std::vector<std::string> lines;
    std::size_t from = colon + 1;
    for (;;) {
        const auto comma = arg.find(',', from);
        // Empty pieces are kept: "1,2,3,4,5,6,7," yields eight, the last one empty, and is refused
        // below as an empty D7.
        lines.push_back(arg.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    // Must come before the loop, which uses the same index into the eight-element choice.lines.
    if (lines.size() != GPIO_PORT_LINES) {
        error = "kvbench: --gpio " + arg + ": give eight lines, D0 first (" + std::to_string(lines.size()) + " given)";
        return false;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].empty()) {
            error = "kvbench: --gpio " + arg + ": line " + data_line(i) + " is empty";
            return false;
        }
        for (std::size_t j = 0; j < i; ++j) {
            // Compares the text only. "4" and "04", or an offset and a name for the same line,
            // pass here and are caught in gpio_port::open once both are offsets.
            if (lines[j] == lines[i]) {
                error = "kvbench: --gpio " + arg + ": line " + lines[i] + " is given twice (" + data_line(j) +
                        " and " + data_line(i) + ")";
                return false;
            }
        }
        choice.lines[i] = lines[i];
    }
    out = std::move(choice);
    return true;
}

std::unique_ptr<gpio_port> gpio_port::open(gpio_sys& sys, const gpio_choice& choice, std::uint16_t address,
                                           std::string& error) {
    std::unique_ptr<gpio_chip> chip = find_chip(sys, choice.chip, error);
    if (chip == nullptr) return nullptr;
    const std::string title = chip_title(*chip);
    gpio_offsets offsets{};
    for (std::size_t i = 0; i < GPIO_PORT_LINES; ++i) {
        const std::string& l = choice.lines[i];
        if (is_offset(l)) {
            // is_offset has limited the digits, so stoul neither throws nor overflows.
            const unsigned long n = std::stoul(l);
            // A chip with 58 lines takes 0 to 57; 58 is refused.
            if (n >= chip->lines()) {
                error = "kvbench: " + title + " has lines 0 to " + std::to_string(chip->lines() - 1) + "; line " + l +
                        " (" + data_line(i) + ") is out of range (see --probe)";
                return nullptr;
            }
            offsets[i] = static_cast<unsigned>(n);
        } else if (const std::optional<unsigned> n = chip->find_line(l)) {
            // Text that is not an offset is a line name, looked up on this chip only.
            offsets[i] = *n;
        } else {
            error = "kvbench: " + title + " has no line named " + quoted(l) + " (" + data_line(i) +
                    "); give its offset, or a name that gpioinfo " + chip->name() + " lists";
            return nullptr;
        }
        // Compares resolved offsets with the earlier ones, so the same line is found however it
        // was written. The message quotes both spellings.
        for (std::size_t j = 0; j < i; ++j) {
            if (offsets[j] == offsets[i]) {
                error = "kvbench: " + title + ": " + choice.lines[j] + " (" + data_line(j) + ") and " + l + " (" +
                        data_line(i) + ") are the same line " + std::to_string(offsets[i]) +
                        "; give eight different lines";
                return nullptr;
            }
        }
    }
    // Holds the offsets in D0 to D7 order even when names were given; the errors and the port's
    // description use it.
    std::string list;
    for (unsigned o : offsets) list += (list.empty() ? "" : ",") + std::to_string(o);
    // Name the holder before asking: the kernel's refusal does not say who.
    // True, with `error` naming the first line held, when one is.
    auto held = [&] {
        for (std::size_t i = 0; i < GPIO_PORT_LINES; ++i) {
            // Asked afresh on each call, since the second look after a failed request has to see
            // the holder that came in between.
            const gpio_line_info info = chip->line_info(offsets[i]);
            if (!info.used) continue;
            std::string line = "line " + std::to_string(offsets[i]);
            if (!info.name.empty()) line += " " + quoted(info.name);
            error = "kvbench: " + title + " " + line + " (" + data_line(i) + ") is used by " +
                    (info.consumer.empty() ? std::string("an unnamed consumer") : quoted(info.consumer)) +
                    "; stop it or pick another line";
            return true;
        }
        return false;
    };
    if (verbose()) verbose_line("gpio: %s, %u lines, opened", title.c_str(), chip->lines());
    // Nothing has been requested yet; returning here just closes the chip.
    if (held()) return nullptr;
    if (const int r = chip->request_inputs(offsets, GPIO_CONSUMER); r != 0) {
        // Taken between the look and the request.
        if (r == -EBUSY && held()) return nullptr;
        // When the second look finds no holder, a busy line ends up in the general message below.
        if (denied(-r))
            error = "kvbench: " + title + ": permission denied requesting lines " + list + "; " + permission_fix(sys);
        else
            error = "kvbench: " + title + ": cannot request lines " + list + " (" + std::strerror(-r) + ")";
        return nullptr;
    }
    // Built while `chip` is still set, because the return statement moves it into the port.
    std::string name = chip->name() + " lines " + list;
    if (verbose()) verbose_line("gpio: %s: lines %s requested as D0-D7, inputs, for %s", chip->name().c_str(), list.c_str(), GPIO_CONSUMER);
    // The constructor is private, which rules out make_unique.
    return std::unique_ptr<gpio_port>(new gpio_port(std::move(chip), std::move(name), address));
}

// The release comes first so that the message is true when printed. The chip itself is closed
// afterwards, when chip_ is destroyed.
gpio_port::~gpio_port() {
    chip_->release();
    if (verbose()) verbose_line("gpio: %s released", name_.c_str());
}

bool gpio_port::out(std::uint8_t byte) {
    // After one failure no further write is tried, and fault_ keeps the first reason.
    if (!fault_.empty()) return false;
    gpio_values v;
    // Bit i goes to line i: 0x05 sets D0 and D2 high and the rest low.
    for (std::size_t i = 0; i < GPIO_PORT_LINES; ++i) v[i] = (byte >> i) & 1;
    // The first write must set direction and levels together, as the lines are still inputs. After
    // that the direction stands and the shorter call is enough.
    const int r = outputs_ ? chip_->set_values(v) : chip_->set_outputs(v);
    if (r == 0) {
        // The switch to outputs is logged at the first verbose level, later bytes only at the
        // second.
        if (!outputs_ && verbose()) verbose_line("gpio: %s to outputs at %02X", name_.c_str(), byte);
        else if (verbose(2)) verbose_line("gpio: set %02X", byte);
        // Set only after success; a failed first write leaves it false, but fault_ then blocks
        // another try.
        outputs_ = true;
        return true;
    }
    // The reset cannot reach the board either: say so.
    fault_ = "kvbench: " + name_ + ": a write failed (" + std::strerror(-r) +
             "), so the board may not be silent; check the chip with --probe";
    return false;
}

std::optional<std::uint8_t> gpio_port::read_lines() {
    if (!fault_.empty()) return std::nullopt;
    gpio_values v{};
    // A failed read-back is not kept as a fault, so writing goes on and a later read may succeed.
    if (chip_->get_values(v) != 0) return std::nullopt;
    std::uint8_t byte = 0;
    for (std::size_t i = 0; i < GPIO_PORT_LINES; ++i)
        if (v[i] != 0) byte = static_cast<std::uint8_t>(byte | (1u << i));
    return byte;
}

std::string gpio_probe_text(gpio_sys& sys) {
    const std::vector<std::string> nodes = sys.chip_nodes();
    if (nodes.empty()) return "GPIO chips (--gpio): none, this kernel has no GPIO chips (no /dev/gpiochip*)\n";
    std::string s = "GPIO chips (--gpio):\n";
    bool refused = false;
    for (const std::string& n : nodes) s += "  " + chip_entry(sys, n, refused) + "\n";
    // The fix is printed once after the list, however many chips were refused.
    if (refused) s += "  to open a chip marked permission denied, " + permission_fix(sys) + "\n";
    return s;
}

// A test replaces this pointer before the port is opened; it must not be null by then.
gpio_config::gpio_config() : sys(&real_gpio_sys()) {}

namespace {

constexpr output_option GPIO_OPTIONS[] = {
    {{"--gpio", option_arg::value, "CHIP:LINES",
      "put D0-D7 on eight GPIO lines: CHIP is a /dev/gpiochipN,\n"
      "its name or its label, LINES eight line offsets or names,\n"
      "D0 first (gpiochip0:17,18,27,22,23,24,25,4)"},
     [](output_config& c, const option_use& use, std::string& error) {
         // A missing value is passed as empty text, which has no colon and so gets the usage
         // message.
         return parse_gpio_choice(use.value != nullptr ? use.value : "", static_cast<gpio_config&>(c).choice, error);
     }},
};
// Checks the option table while compiling, so a badly formed entry stops the build.
static_assert(well_formed(GPIO_OPTIONS));

} // namespace

// The entries go by position and must keep output_row's member order. The factory here makes a
// gpio_config, which is what lets the option's handler and the opener cast the base class down to
// it.
const output_row gpio_output{
    "GPIO",
    GPIO_OPTIONS,
    [] { return std::unique_ptr<output_config>(std::make_unique<gpio_config>()); },
    nullptr,
    [](const output_config& config, std::string& error) {
        const auto& c = static_cast<const gpio_config&>(config);
        // The opener uses the config's own GPIO layer, while the probe entry below asks the
        // running system's.
        return std::unique_ptr<output_port>(gpio_port::open(*c.sys, c.choice, c.address, error));
    },
    [] { return gpio_probe_text(real_gpio_sys()); },
    output_exit::releases_lines,
    false,
    nullptr,
    true,
};

} // namespace kv
