// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/ftdi_port.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "port/access_fix.h"
#include "port/ftdi_mpsse.h"
#include "port/ftdi_mpsse_port.h"
#include "process/verbose.h"

namespace kv {

// Finds FTDI adapters among the USB devices, opens one as an output port and lists them with the
// commands that select them. A description is parsed into a selector, matching() narrows the
// device list with it, and open_ftdi_port goes on only with exactly one device whose entry in this
// table fits the request. The result is an ftdi_mpsse_port or an ftdi_port. The latter queues
// bytes in out(), writes them in flush() and refuses all further bytes after its first failure.
// Device pointers point into the list from devices(), which must outlive them.
const std::array<ftdi_chip, 8> ftdi_chips{{
    {0x0200, "FT8U232AM", 1, false, "none (no bit-bang mode)"},
    {0x0400, "FT232BM", 1, true, "TXD RXD RTS CTS DTR DSR DCD RI"},
    {0x0500, "FT2232C", 2, true, "xDBUS0-7"},
    {0x0600, "FT232R", 1, true, "TXD RXD RTS CTS DTR DSR DCD RI"},
    {0x0700, "FT2232H", 2, true, "xDBUS0-7", "xCBUS0-7", 4096},
    // Its MPSSE channels have no C pins: their eight pins carry the clock.
    {0x0800, "FT4232H", 4, true, "xDBUS0-7"},
    {0x0900, "FT232H", 1, true, "ADBUS0-7", "ACBUS0-7", 1024},
    // FT230X and FT231X share the id; the FT230X has four lines only.
    {0x1000, "FT-X", 1, false, "CBUS0-3 only on an FT230X"},
}};

// Matches the whole bcd_device value, so 0x0900 is an FT232H and an unlisted value gives null,
// which callers must test for.
const ftdi_chip* find_ftdi_chip(std::uint16_t bcd_device) {
    for (const ftdi_chip& c : ftdi_chips)
        if (c.bcd_device == bcd_device) return &c;
    return nullptr;
}

namespace {

// A USB id in hex, as lsusb prints it (0403) or with 0x (0x0403): one to
// four digits, so 16 bits.
bool hex_id(const char*& p, unsigned& out) {
    // p[1] is read only after p[0] proved to be a 0, so this never looks past the terminator.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    unsigned v = 0;
    int digits = 0;
    for (; std::isxdigit(static_cast<unsigned char>(*p)) != 0; ++p, ++digits) {
        // Counts digits, not value: 00403 is refused although it would fit.
        if (digits == 4) return false;
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        // 6014 builds up as 0x6, 0x60, 0x601, 0x6014. The comparison with '9' separates digits
        // from letters, which were made lower case above.
        v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    // Catches an empty id and a lone 0x. out is written only on success, but p has moved either
    // way.
    if (digits == 0) return false;
    out = v;
    return true;
}

// Decimal digits only, zero-padded or not: bus and address as lsusb and
// /dev/bus/usb write them (d:001/010 is address 10), and as libftdi reads
// them; a 0x form stops at its x and is refused.
bool decimal(const char*& p, unsigned& out) {
    if (*p < '0' || *p > '9') return false;
    unsigned long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<unsigned long>(*p - '0');
        // Tested after every digit, so v cannot overflow however long the text is; 65536 is
        // refused at its last digit.
        if (v > 0xFFFFu) return false;
    }
    out = static_cast<unsigned>(v);
    return true;
}

} // namespace

std::string ftdi_description_error(const std::string& text) {
    return "kvbench: --ftdi=" + text +
           " is not an FTDI device description (d:BUS/ADDR in decimal as lsusb shows them, the address 1 to 127; "
           "i:VID:PID, i:VID:PID:INDEX or s:VID:PID:SERIAL, the ids in hex as lsusb shows them, 0x or not)";
}

std::optional<ftdi_selector> parse_ftdi_description(const std::string& text) {
    if (text.size() < 3 || text[1] != ':') return std::nullopt;
    ftdi_selector s;
    // p walks the terminated text, and each helper leaves it on the first character it did not
    // take.
    const char* p = text.c_str() + 2;
    if (text[0] == 'd') {
        s.by = ftdi_selector::kind::bus_address;
        // The order of the tests is the grammar: d:001/010 gives bus 1, then the slash, then
        // address 10, then the end. If the text stops early, *p++ steps over the terminator, but
        // that same test fails and nothing after it is read.
        if (!decimal(p, s.bus) || *p++ != '/' || !decimal(p, s.address) || *p != 0) return std::nullopt;
        // USB numbers buses from 1 and gives devices addresses 1 to 127.
        if (s.bus == 0 || s.address == 0 || s.address > USB_MAX_ADDRESS) return std::nullopt;
        return s;
    }
    if (text[0] != 'i' && text[0] != 's') return std::nullopt;
    if (!hex_id(p, s.vendor) || *p++ != ':' || !hex_id(p, s.product)) return std::nullopt;
    if (text[0] == 'i') {
        s.by = ftdi_selector::kind::ids;
        // The index is optional and counts from 0 among the devices with these ids: i:0403:6014:1
        // is the second one.
        if (*p == ':' && !decimal(++p, s.index)) return std::nullopt;
        if (*p != 0) return std::nullopt;
        return s;
    }
    s.by = ftdi_selector::kind::serial;
    // All that follows the colon is the serial number, further colons and spaces included; an
    // empty one is refused.
    if (*p++ != ':' || *p == 0) return std::nullopt;
    s.serial = p;
    return s;
}

namespace {

// Goes by vendor and product id only. An adapter with other ids is not found by itself or listed
// by the probe, but a description can still name it.
bool is_ftdi(const usb_device_info& d) {
    return d.vendor == FTDI_VENDOR && std::find(FTDI_PRODUCTS.begin(), FTDI_PRODUCTS.end(), d.product) != FTDI_PRODUCTS.end();
}

std::string hex4(unsigned v) {
    char b[8];
    // The mask keeps the result to four digits, which fit b with the terminator.
    std::snprintf(b, sizeof b, "%04x", v & 0xFFFFu);
    return b;
}

// The same d: form that parse_ftdi_description reads, so the text can be given back to --ftdi=.
std::string where(const usb_device_info& d) { return "d:" + std::to_string(d.bus) + "/" + std::to_string(d.address); }

std::string node_of(const usb_device_info& d) {
    char b[32];
    std::snprintf(b, sizeof b, "/dev/bus/usb/%03d/%03d", d.bus, d.address);
    return b;
}

std::string chip_name(const usb_device_info& d) {
    // A chip missing from the table is named by its ids instead, as in device 0403:6014.
    const ftdi_chip* c = find_ftdi_chip(d.bcd_device);
    return c != nullptr ? c->name : "device " + hex4(d.vendor) + ":" + hex4(d.product);
}

char channel_letter(int channel) { return static_cast<char>('A' + channel); }

std::string channels_of(const ftdi_chip& c) {
    if (c.channels == 1) return "channel A only";
    return std::string("channels A-") + channel_letter(c.channels - 1);
}

// The pins D0-D7 come out on in bit-bang mode, on `channel`.
std::string pins_of(const ftdi_chip& c, int channel) {
    std::string p = c.pins;
    // A leading xD stands for the channel: xDBUS0-7 on channel 1 becomes BDBUS0-7. Names such as
    // ADBUS0-7 or TXD stay as they are.
    if (p.rfind("xD", 0) == 0) p[0] = channel_letter(channel);
    return p;
}

// One FTDI device with its serial number: read over USB, or from sysfs when
// the node cannot be opened (known is false when neither says).
struct seen {
    // Not owned: it points into the device list, and its address also serves as the device's
    // identity in option_for and listing.
    const usb_device_info* dev;
    int result; // read_serial's: 0, -EACCES, ...
    std::string serial;
    bool known() const { return result == 0 || (result == -EACCES && !serial.empty()); }
};

seen look_at(const usb_device_info& d, ftdi_sys& sys) {
    seen s{&d, 0, {}};
    s.result = sys.read_serial(d, s.serial);
    // After any other failure, whatever was left in the serial is dropped so that no option is
    // built from it.
    if (!s.known()) s.serial.clear();
    return s;
}

std::vector<seen> ftdi_devices(const std::vector<usb_device_info>& all, ftdi_sys& sys) {
    std::vector<seen> out;
    for (const usb_device_info& d : all)
        if (is_ftdi(d)) out.push_back(look_at(d, sys));
    return out;
}

// The option naming `s.dev`: by serial number where that names it alone
// (stable across sockets), else by bus and address. Serials collide on
// cheap clones, and an s: form would then only choose again.
std::string option_for(const seen& s, const std::vector<seen>& everyone) {
    const usb_device_info& d = *s.dev;
    // A device is told from the others by its address, so s and everyone must come from the same
    // device list. Two adapters with equal ids and serial both count as shared, and each is then
    // named by bus and address.
    const bool shared = std::any_of(everyone.begin(), everyone.end(), [&](const seen& o) {
        return o.dev != s.dev && o.dev->vendor == d.vendor && o.dev->product == d.product && o.serial == s.serial;
    });
    // A space would split the option into two words on the command line, so such a serial is not
    // used either.
    if (!s.serial.empty() && s.serial.find(' ') == std::string::npos && !shared)
        return "--ftdi=s:0x" + hex4(d.vendor) + ":0x" + hex4(d.product) + ":" + s.serial;
    return "--ftdi=" + where(d);
}

std::vector<const usb_device_info*> matching(const std::vector<usb_device_info>& all, const ftdi_selector* sel,
                                             ftdi_sys& sys) {
    std::vector<const usb_device_info*> out;
    unsigned index = sel != nullptr ? sel->index : 0;
    for (const usb_device_info& d : all) {
        // With no selector only chips that can drive eight lines count, so one usable adapter is
        // still a clear choice beside an FT-X.
        if (sel == nullptr) {
            const ftdi_chip* chip = find_ftdi_chip(d.bcd_device);
            if (is_ftdi(d) && chip != nullptr && chip->eight_lines) out.push_back(&d);
            continue;
        }
        if (sel->by == ftdi_selector::kind::bus_address) {
            if (static_cast<unsigned>(d.bus) == sel->bus && static_cast<unsigned>(d.address) == sel->address)
                out.push_back(&d);
            continue;
        }
        if (d.vendor != sel->vendor || d.product != sel->product) continue;
        if (sel->by == ftdi_selector::kind::serial) {
            // Without permission the serial comes from sysfs: the open then
            // says what is wrong, not "no adapter matches".
            if (look_at(d, sys).serial == sel->serial) out.push_back(&d);
            continue;
        }
        // Counts down over the devices with these ids. With index 1 the first one sees 1 and
        // leaves 0, and the second one matches. The break keeps the result to one device, so i:
        // never ends in a list to choose from.
        if (index-- == 0) {
            out.push_back(&d);
            break;
        }
    }
    return out;
}

std::string listing(const std::vector<const usb_device_info*>& found, const std::vector<seen>& everyone) {
    std::string text;
    for (const usb_device_info* d : found) {
        const auto s = std::find_if(everyone.begin(), everyone.end(), [&](const seen& o) { return o.dev == d; });
        if (!text.empty()) text += ", ";
        // A description by ids can match a device that is_ftdi leaves out of everyone; it has no
        // serial on record, so bus and address name it.
        if (s == everyone.end()) {
            text += chip_name(*d) + " (--ftdi=" + where(*d) + ")";
            continue;
        }
        text += chip_name(*d) + (s->serial.empty() ? "" : " serial " + s->serial) + " (" + option_for(*s, everyone) + ")";
    }
    return text;
}

} // namespace

ftdi_port::ftdi_port(std::unique_ptr<ftdi_sys> sys, std::string name, std::uint16_t address)
    : output_port(address), sys_(std::move(sys)), name_(std::move(name)) {}

ftdi_port::~ftdi_port() {
    // Sends what is still queued while the channel is open. A loss here cannot be reported to
    // anyone.
    flush();
    sys_->close();
}

bool ftdi_port::out(std::uint8_t byte) {
    if (!failure_.empty()) return false;
    // A full queue is flushed before the byte is stored, which keeps queued_ a valid index. If
    // that flush fails the new byte is dropped too.
    if (queued_ == queue_.size() && flush() == flush_result::lost) return false;
    queue_[queued_++] = byte;
    return true;
}

flush_result ftdi_port::flush() {
    if (queued_ == 0) return flush_result::none;
    const int size = static_cast<int>(queued_);
    // Emptied before the write is tried, so bytes that failed are not sent again by a later flush
    // or by the destructor.
    queued_ = 0;
    if (!failure_.empty()) return flush_result::lost;
    // Entered at the first byte, not at open: until then the chip keeps what
    // it drove (an earlier run's last byte) or stays a serial port.
    if (!bitbang_ && sys_->enter_bitbang(0xFF) == 0) bitbang_ = true;
    // A short write counts as a loss. If bit-bang mode could not be entered, bitbang_ is still
    // false and the write is skipped, so the message carries the error of that step.
    if (bitbang_ && sys_->write(queue_.data(), size) == size) return flush_result::sent;
    failure_ = "kvbench: lost the FTDI adapter " + name_ + " (" + sys_->last_error() +
               "; unplugged?): the board could not be reset";
    return flush_result::lost;
}

std::optional<std::uint8_t> ftdi_port::read_lines() {
    std::uint8_t pins = 0;
    // Flushes first so that the pins are read after the bytes queued before the call. Before the
    // first byte the chip is not in bit-bang mode and there is no answer.
    if (flush() == flush_result::lost || !bitbang_ || sys_->read_pins(pins) < 0) return std::nullopt;
    return pins;
}

std::unique_ptr<output_port> open_ftdi_port(const ftdi_request& req, std::unique_ptr<ftdi_sys> sys, std::string& error) {
    std::optional<ftdi_selector> sel;
    if (!req.description.empty()) {
        sel = parse_ftdi_description(req.description);
        if (!sel) {
            error = ftdi_description_error(req.description);
            return nullptr;
        }
    }
    // Kept unchanged to the end of the function, since found and dev point into it.
    const std::vector<usb_device_info> all = sys->devices();
    std::vector<const usb_device_info*> found = matching(all, sel ? &*sel : nullptr, *sys);
    // Without a choice, a lone adapter that cannot bit-bang is named as such.
    if (found.empty() && !sel) {
        const auto unusable = std::find_if(all.begin(), all.end(), is_ftdi);
        // The one device put in here fails the eight-line test below, which gives a more exact
        // message than "no FTDI adapter found".
        if (unusable != all.end()) found.push_back(&*unusable);
    }
    if (found.empty()) {
        error = sel ? "kvbench: no FTDI adapter matches --ftdi=" + req.description +
                          "; kvbench --probe lists the adapters attached"
                    : "kvbench: no FTDI adapter found (FT232H, FT2232H, FT4232H or FT232R); plug one in, "
                      "and see what kvbench can use with kvbench --probe";
        return nullptr;
    }
    // Reached with no description, or with a serial number that several adapters share. The other
    // serials are read only here, for the listing.
    if (found.size() > 1) {
        error = "kvbench: " + std::to_string(found.size()) +
                " FTDI adapters found, choose one with --ftdi=DEVICE: " + listing(found, ftdi_devices(all, *sys));
        return nullptr;
    }
    const usb_device_info& dev = *found.front();
    const ftdi_chip* chip = find_ftdi_chip(dev.bcd_device);
    const std::string at = where(dev);
    // A d: description can match any USB device, so the chip may be unknown here.
    if (chip == nullptr || !chip->eight_lines) {
        error = "kvbench: the " + chip_name(dev) + " at " + at +
                " cannot bit-bang eight lines; use an FT232H, FT2232H, FT4232H or FT232R adapter";
        return nullptr;
    }
    std::string name = std::string(chip->name) + " at " + at;
    // Channels count from 0: C is 2, and an FT2232H with two channels refuses it.
    if (req.channel >= chip->channels) {
        const char letter = channel_letter(req.channel);
        error = chip->channels == 1
                    ? "kvbench: the " + name + " has channel A only, no channel " + letter + ": drop --ftdi-channel " + letter
                    : "kvbench: the " + name + " has no channel " + letter + " (it has " + channels_of(*chip) +
                          "); choose one with --ftdi-channel";
        return nullptr;
    }
    if (req.mpsse && chip->mpsse_pins == nullptr) {
        error = "kvbench: the " + name +
                " has no MPSSE with eight C pins for --ftdi-mpsse (an FT232H, or channel A or B of an FT2232H, has); "
                "drop --ftdi-mpsse to bit-bang D0-D7 on " +
                pins_of(*chip, req.channel);
        return nullptr;
    }
    // Added only now, because the messages above name the channel themselves.
    if (chip->channels > 1) name += std::string(" channel ") + channel_letter(req.channel);
    // There is no default, so a new result needs its own case: without one it would run on below
    // as if the channel were open.
    switch (sys->open(dev, req.channel)) {
    case ftdi_open_result::ok: break;
    case ftdi_open_result::access:
        error = "kvbench: no permission to open the " + name + " (" + node_of(dev) + "): " + access_fix(FTDI_GRANT, sys->rule_dirs());
        return nullptr;
    case ftdi_open_result::busy:
        error = "kvbench: the " + name + " is busy: another program has it open (close that program and try again)";
        return nullptr;
    case ftdi_open_result::detach_failed:
        error = "kvbench: the kernel's serial driver holds the " + name + " and could not be detached (" +
                sys->last_error() + "): close what uses its /dev/ttyUSB port, or 'sudo rmmod ftdi_sio'";
        return nullptr;
    case ftdi_open_result::gone:
        error = "kvbench: the " + name + " went away while being opened; plug it in again";
        return nullptr;
    case ftdi_open_result::failed:
        error = "kvbench: cannot open the " + name + ": " + sys->last_error();
        return nullptr;
    }
    if (req.mpsse) {
        std::string pins = chip->mpsse_pins;
        if (pins[0] == 'x') pins[0] = channel_letter(req.channel);
        if (verbose(1))
            verbose_line("ftdi: the %s in MPSSE mode: D0-D7 on %s; clock %u MHz, divide-by-5 off, divisor %u: %u Hz; "
                         "a byte every %llu clocks; %zu-byte FIFO",
                         name.c_str(), pins.c_str(), mpsse::BASE_HZ / 1'000'000, mpsse::DIVISOR, mpsse::TCK_HZ,
                         static_cast<unsigned long long>(mpsse::byte_clocks_for(req.rate)), chip->fifo);
        auto port = std::make_unique<ftdi_mpsse_port>(std::move(sys), std::move(name), req.address, req.rate, chip->fifo);
        // On failure enter() has set error, and the port's destructor closes the channel as it
        // goes.
        if (!port->enter(error)) return nullptr;
        return port;
    }
    // The rate is set before any byte can go out; bit-bang mode itself waits for the first flush.
    if (sys->set_baud(ftdi_baud_for_rate(req.rate)) < 0) {
        error = "kvbench: the " + name + " refused the byte rate " + std::to_string(req.rate) + " (" +
                sys->last_error() + "); choose another with --ftdi-rate";
        // No port owns the channel yet, so it has to be closed by hand.
        sys->close();
        return nullptr;
    }
    if (verbose(1))
        verbose_line("ftdi: the %s in bit-bang mode from its first byte: D0-D7 on %s, %d bytes/s (baud %d)", name.c_str(),
                     pins_of(*chip, req.channel).c_str(), req.rate, ftdi_baud_for_rate(req.rate));
    // The moves come last, after the messages that still need sys and name.
    return std::make_unique<ftdi_port>(std::move(sys), std::move(name), req.address);
}

std::vector<std::string> probe_ftdi(ftdi_sys& sys) {
    std::vector<std::string> lines;
    const std::vector<usb_device_info> all = sys.devices();
    // All serials are gathered before the first line is written, since option_for must see every
    // adapter to know whether a serial is shared.
    const std::vector<seen> everyone = ftdi_devices(all, sys);
    for (const seen& s : everyone) {
        const usb_device_info& d = *s.dev;
        const ftdi_chip* chip = find_ftdi_chip(d.bcd_device);
        std::string line = chip_name(d) + " at " + where(d) + " (bus " + std::to_string(d.bus) + " address " +
                           std::to_string(d.address) + ")";
        // An adapter whose serial could not be learnt gets no remark, which keeps it apart from
        // one that has none.
        if (s.known()) line += s.serial.empty() ? ", no serial number" : ", serial " + s.serial;
        if (chip == nullptr || !chip->eight_lines) {
            lines.push_back(line + ": cannot bit-bang eight lines");
            continue;
        }
        const std::string run = "kvbench " + option_for(s, everyone);
        // Depends on the read's result alone, so the hint also appears when sysfs supplied the
        // serial.
        const std::string denied =
            s.result == -EACCES ? " (no permission yet: " + access_fix(FTDI_GRANT, sys.rule_dirs()) + ")" : "";
        // The channels' MPSSE lines: D0-D7 on the C pins, timed by the chip.
        auto mpsse_line = [&](int c, const std::string& with_channel, const char* lead) {
            // Adds nothing for a chip without eight C pins, so callers need not check.
            if (chip->mpsse_pins == nullptr) return;
            std::string pins = chip->mpsse_pins;
            if (pins[0] == 'x') pins[0] = channel_letter(c);
            lines.push_back(lead + std::string("chip-timed on ") + pins + ": " + with_channel + " --ftdi-mpsse");
        };
        if (chip->channels == 1) {
            lines.push_back(line + ", " + channels_of(*chip) + ": " + run + denied);
            mpsse_line(0, run, "  ");
            continue;
        }
        // One line per channel, each runnable as it stands.
        lines.push_back(line + ", " + channels_of(*chip) + ":" + denied);
        for (int c = 0; c < chip->channels; ++c) {
            const char letter = channel_letter(c);
            // Channel A is the default and needs no option; channel 1 adds --ftdi-channel B.
            const std::string with_channel = run + (c == 0 ? "" : std::string(" --ftdi-channel ") + letter);
            lines.push_back(std::string("  channel ") + letter + ": " + with_channel);
            mpsse_line(c, with_channel, (std::string("  channel ") + letter + ", ").c_str());
        }
    }
    if (lines.empty()) lines.push_back("none found (an FT232H, FT2232H, FT4232H or FT232R plugged in shows here)");
    return lines;
}

} // namespace kv
