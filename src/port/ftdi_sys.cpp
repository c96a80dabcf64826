// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/ftdi_sys.h"

#include <ftdi.h>
#include <libusb.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "process/verbose.h"

namespace kv {

namespace {

// libftdi's own reading of bcdDevice (ftdi_usb_open_dev), which its baud-rate
// divisor and packet size depend on.
ftdi_chip_type chip_type(std::uint16_t bcd) {
    switch (bcd) {
    case 0x0200: return TYPE_AM;
    case 0x0500: return TYPE_2232C;
    case 0x0600: return TYPE_R;
    case 0x0700: return TYPE_2232H;
    case 0x0800: return TYPE_4232H;
    case 0x0900: return TYPE_232H;
    case 0x1000: return TYPE_230X;
    // Any other bcdDevice, known or not, is handled as a BM, which also gives it 64-byte packets
    // in open() and the 3 MHz base clock in say_baud().
    default: return TYPE_BM;
    }
}

// Gives a positive errno, which read_serial() negates. A device that vanished and an entry that is
// not found both become ENODEV; anything without a case of its own becomes EIO.
int errno_of(int libusb_error) {
    switch (libusb_error) {
    case LIBUSB_ERROR_ACCESS: return EACCES;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND: return ENODEV;
    case LIBUSB_ERROR_BUSY: return EBUSY;
    default: return EIO;
    }
}

// The first line of sysfs attribute `name` under `dir`; empty when missing.
std::string attribute(const std::string& dir, const char* name) {
    std::ifstream in(dir + "/" + name);
    std::string line;
    // getline drops the newline, so the value compares equal to a plain decimal string; when the
    // file does not open, the line stays empty.
    std::getline(in, line);
    return line;
}

// The serial number the kernel read at enumeration, from the device's sysfs
// record (readable by anyone, unlike the node).
std::string sysfs_serial(const usb_device_info& d) {
    const std::string root = "/sys/bus/usb/devices";
    DIR* dir = ::opendir(root.c_str());
    if (dir == nullptr) return {};
    std::string serial;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = root + "/" + e->d_name;
        // The directory also holds entries for interfaces, which have no busnum or devnum; their
        // empty strings match no number, so only the device's own record passes.
        if (attribute(path, "busnum") == std::to_string(d.bus) && attribute(path, "devnum") == std::to_string(d.address)) {
            serial = attribute(path, "serial");
            break;
        }
    }
    ::closedir(dir);
    return serial;
}

// libusb_open and the device list, released in reverse on every path.
class device_list {
public:
    explicit device_list(libusb_context* ctx) {
        // A null context would mean libusb's default one, so the list is left empty instead. A
        // failed call also leaves list_ null, which keeps the destructor from freeing it.
        if (ctx != nullptr && libusb_get_device_list(ctx, &list_) < 0) list_ = nullptr;
    }
    ~device_list() {
        // The 1 also drops the list's reference on each device, so a pointer from find() is good
        // only while this object lives, unless a handle opened on it holds its own reference.
        if (list_ != nullptr) libusb_free_device_list(list_, 1);
    }
    device_list(const device_list&) = delete;
    device_list& operator=(const device_list&) = delete;
    // Null when there is no list, otherwise an array ended by a null pointer; a loop over it has
    // to test for both.
    libusb_device* const* begin() const { return list_; }
    libusb_device* find(const usb_device_info& d) const {
        for (libusb_device* const* p = list_; p != nullptr && *p != nullptr; ++p)
            if (libusb_get_bus_number(*p) == d.bus && libusb_get_device_address(*p) == d.address) return *p;
        return nullptr;
    }

private:
    libusb_device** list_ = nullptr;
};

// Holds one libftdi context and at most one open channel. devices() and read_serial() work without
// open(); the mode, baud and transfer calls need it to have returned ok, and each leaves its
// failure text in error_ for last_error().
class usb_ftdi_sys final : public ftdi_sys {
public:
    usb_ftdi_sys() : ftdi_(ftdi_new()) {}
    ~usb_ftdi_sys() override {
        close();
        if (ftdi_ != nullptr) ftdi_free(ftdi_);
    }
    usb_ftdi_sys(const usb_ftdi_sys&) = delete;
    usb_ftdi_sys& operator=(const usb_ftdi_sys&) = delete;

    // Returns the devices of whatever vendor, so picking out the FTDI ones is left to the caller.
    // A device whose descriptor can't be read is skipped, and without a context the result is
    // empty.
    std::vector<usb_device_info> devices() override {
        std::vector<usb_device_info> out;
        const device_list list(context());
        for (libusb_device* const* p = list.begin(); p != nullptr && *p != nullptr; ++p) {
            libusb_device_descriptor desc{};
            if (libusb_get_device_descriptor(*p, &desc) < 0) continue;
            out.push_back({libusb_get_bus_number(*p), libusb_get_device_address(*p), desc.idVendor,
                           desc.idProduct, desc.bcdDevice});
        }
        return out;
    }

    int read_serial(const usb_device_info& d, std::string& serial) override {
        const device_list list(context());
        libusb_device* dev = list.find(d);
        if (dev == nullptr) return -ENODEV;
        libusb_device_descriptor desc{};
        if (const int r = libusb_get_device_descriptor(dev, &desc); r < 0) return -errno_of(r);
        serial.clear();
        // Index 0 is how USB says a device has no serial number: that is success with an empty
        // string.
        if (desc.iSerialNumber == 0) return 0;
        libusb_device_handle* h = nullptr;
        if (const int r = libusb_open(dev, &h); r < 0) {
            // The result is still -EACCES when sysfs supplies the serial, so a caller has to look
            // at the string as well as at the return value.
            if (r == LIBUSB_ERROR_ACCESS) serial = sysfs_serial(d);
            return -errno_of(r);
        }
        unsigned char text[256];
        const int n = libusb_get_string_descriptor_ascii(h, desc.iSerialNumber, text, sizeof text);
        // Closed before n is looked at, so that a failed read does not leak the handle.
        libusb_close(h);
        if (n < 0) return -errno_of(n);
        serial.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
        return 0;
    }

    // libftdi's ftdi_usb_open_dev less its SIO reset and 9600-baud setting:
    // either would disturb a chip that an earlier run left driving the lines.
    ftdi_open_result open(const usb_device_info& d, int channel) override {
        // libftdi refuses to change the interface of a context that has a device open, so an
        // earlier channel is let go first.
        close();
        if (ftdi_ == nullptr) return fail("libusb could not start");
        // libftdi counts interfaces from INTERFACE_A, which is 1, because 0 means any; libusb
        // counts from 0. Channel 1 is thus INTERFACE_B here and plain interface 1 in the detach
        // and claim calls below.
        if (ftdi_set_interface(ftdi_, static_cast<ftdi_interface>(INTERFACE_A + channel)) < 0)
            return fail(ftdi_get_error_string(ftdi_));
        const device_list list(context());
        libusb_device* dev = list.find(d);
        if (dev == nullptr) return ftdi_open_result::gone;
        libusb_device_handle* h = nullptr;
        if (const int r = libusb_open(dev, &h); r < 0) return result_of(r);
        // No driver bound is the usual case once an earlier run detached it.
        const int detached = libusb_detach_kernel_driver(h, channel);
        if (detached < 0 && detached != LIBUSB_ERROR_NOT_FOUND && detached != LIBUSB_ERROR_NOT_SUPPORTED) {
            error_ = libusb_strerror(detached);
            libusb_close(h);
            return detached == LIBUSB_ERROR_NO_DEVICE ? ftdi_open_result::gone : ftdi_open_result::detach_failed;
        }
        // Comes before the claim because libusb can't change the configuration while an interface
        // is claimed. Until ftdi_set_usbdev() the handle belongs to this function, so each failure
        // on the way closes it.
        if (const int r = select_first_configuration(dev, h); r < 0) {
            libusb_close(h);
            return result_of(r);
        }
        if (const int r = libusb_claim_interface(h, channel); r < 0) {
            libusb_close(h);
            return result_of(r);
        }
        // From here the libftdi context owns the handle, and close() releases it through
        // ftdi_usb_close().
        ftdi_set_usbdev(ftdi_, h);
        // Skipping ftdi_usb_open_dev means its type and packet size must be filled in by hand.
        // libftdi uses the size to find the two status bytes heading every packet it reads:
        // bcdDevice 0900 gives TYPE_232H and 512, 0600 gives TYPE_R and 64.
        ftdi_->type = chip_type(d.bcd_device);
        ftdi_->max_packet_size =
            (ftdi_->type == TYPE_2232H || ftdi_->type == TYPE_4232H || ftdi_->type == TYPE_232H) ? 512 : 64;
        open_ = true;
        if (verbose(1)) say_opened(d, channel, detached);
        return ftdi_open_result::ok;
    }

    int set_baud(int baud) override {
        const int r = check(ftdi_set_baudrate(ftdi_, baud));
        if (verbose(1)) say_baud(baud, r);
        return r;
    }
    int enter_bitbang(std::uint8_t outputs) override {
        // A set bit in `outputs` makes that pin an output, so FF drives all eight.
        const int r = check(ftdi_set_bitmode(ftdi_, outputs, BITMODE_BITBANG));
        // At the first byte, so under the board screen: -vv only, where every transfer is.
        if (verbose(2)) say("bit mode: asynchronous bit-bang, pins %02X driven", r, outputs);
        return r;
    }
    int write(const std::uint8_t* data, int size) override {
        const int r = check(ftdi_write_data(ftdi_, data, size));
        if (verbose(2)) say_transfer("bulk out", data, size, r);
        return r;
    }

    int read_pins(std::uint8_t& pins) override {
        const int r = check(ftdi_read_pins(ftdi_, &pins));
        if (verbose(2)) say("read pins: %02X", r, pins);
        return r;
    }

    int enter_mpsse() override {
        // Stops at the first step that fails and returns its error. The purge comes last so that
        // bytes left in the buffers from before the switch are not taken for MPSSE answers.
        if (const int r = check(ftdi_set_bitmode(ftdi_, 0x00, BITMODE_RESET)); r < 0) return r;
        if (const int r = check(ftdi_set_bitmode(ftdi_, 0x01, BITMODE_MPSSE)); r < 0) return r;
        if (verbose(1)) verbose_line("usb: bit mode: reset, then MPSSE with ADBUS0 (TCK) the low byte's one output");
        return purge();
    }
    int read(std::uint8_t* data, int size) override {
        const int r = check(ftdi_read_data(ftdi_, data, size));
        // A read that found nothing yet is the usual wait for an answer: not worth a line each.
        if (verbose(2) && r != 0) say_transfer("bulk in", data, r < 0 ? 0 : r, r);
        return r;
    }
    // Both directions: which of the two SIO purge values empties which buffer
    // has changed between libftdi's releases; ftdi_tcioflush sends both.
    int purge() override {
        const int r = check(ftdi_tcioflush(ftdi_));
        if (verbose(2)) say("purge: both buffers", r, 0);
        return r;
    }

    void close() override {
        if (!open_) return;
        // Cleared first, so a second close(), such as the destructor's after an explicit one, does
        // nothing.
        open_ = false;
        ftdi_usb_close(ftdi_); // releases the interface; sends nothing to the chip
    }

    std::string last_error() const override { return error_; }

private:
    libusb_context* context() const { return ftdi_ != nullptr ? ftdi_->usb_ctx : nullptr; }

    // -v: what was opened, as libftdi reads the chip, and its latency timer
    // (one control read, made only here).
    void say_opened(const usb_device_info& d, int channel, int detached) {
        unsigned char latency = 0;
        // Needs the handle already given to the context. A failed read is only shown as "unread"
        // and does not fail the open.
        const int l = ftdi_get_latency_timer(ftdi_, &latency);
        verbose_line("usb: opened %04x:%04x bcdDevice %04x at bus %d address %d, interface %c%s; %d-byte packets; "
                     "latency timer %s",
                     d.vendor, d.product, d.bcd_device, d.bus, d.address, static_cast<char>('A' + channel),
                     detached == 0 ? ", the kernel's serial driver detached" : "", ftdi_->max_packet_size,
                     l < 0 ? "unread" : (std::to_string(latency) + " ms").c_str());
    }
    // The divisor libftdi chose, from the rate it reports: the base clock is
    // 3 MHz, or 12 MHz on the H chips, and the divisor is in eighths.
    void say_baud(int asked, int r) {
        if (r < 0) {
            verbose_line("usb: baud rate %d refused: %s", asked, error_.c_str());
            return;
        }
        const bool h = ftdi_->type == TYPE_2232H || ftdi_->type == TYPE_4232H || ftdi_->type == TYPE_232H;
        // The H chips' 12 MHz clock is used only above a threshold: 120,000,000 / 16383 is 7324 in
        // integers, so from 733 baud up. An H chip asked for 31250 baud shows divisor 384 of 12
        // MHz, an FT232R 96 of 3 MHz; an H chip at 187 baud is also reckoned from 3 MHz.
        const double base = h && asked * 10 > 120'000'000 / 0x3FFF ? 12e6 : 3e6;
        verbose_line("usb: baud rate %d asked, %d set (divisor %.3f of %.0f MHz)", asked, ftdi_->baudrate,
                     ftdi_->baudrate > 0 ? base / ftdi_->baudrate : 0.0, base / 1e6);
    }
    void say(const char* what, int r, unsigned value) {
        char text[96];
        // `what` is itself the format, with at most one conversion for `value`; a text with none,
        // like purge()'s, ignores the argument. Only fixed strings from this class may be passed.
        std::snprintf(text, sizeof text, what, value);
        if (r < 0) verbose_line("usb: %s: failed: %s", text, error_.c_str());
        else verbose_line("usb: %s", text);
    }
    void say_transfer(const char* what, const std::uint8_t* data, int size, int r) {
        char hex[80];
        hex_bytes(data, static_cast<std::size_t>(size), hex, sizeof hex);
        // A failure reports the size passed in, a success the count libftdi returned. The hex
        // comes from `size` bytes, which is why read() passes 0 after a failure, when its buffer
        // holds nothing to show.
        if (r < 0) verbose_line("usb: %s %d bytes failed: %s", what, size, error_.c_str());
        else verbose_line("usb: %s %d bytes: %s", what, r, hex);
    }

    ftdi_open_result fail(const char* what) {
        error_ = what;
        return ftdi_open_result::failed;
    }
    // Stores libusb's text for last_error() and sorts the code into the results a caller can act
    // on; whatever has no case of its own is a plain failure.
    ftdi_open_result result_of(int libusb_error) {
        error_ = libusb_strerror(libusb_error);
        switch (libusb_error) {
        case LIBUSB_ERROR_ACCESS: return ftdi_open_result::access;
        case LIBUSB_ERROR_BUSY: return ftdi_open_result::busy;
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_NOT_FOUND: return ftdi_open_result::gone;
        default: return ftdi_open_result::failed;
        }
    }
    int check(int r) {
        if (!open_) {
            error_ = "not open";
            return -1;
        }
        // Only a negative result replaces the text. Zero and positive results pass through
        // unchanged, since write() and read() return them as byte counts.
        if (r < 0) error_ = ftdi_get_error_string(ftdi_);
        return r;
    }

    // Configuration 1 when the device is in another (as libftdi does it).
    static int select_first_configuration(libusb_device* dev, libusb_device_handle* h) {
        libusb_config_descriptor* config = nullptr;
        if (const int r = libusb_get_config_descriptor(dev, 0, &config); r < 0) return r;
        // The value is copied out because the descriptor is freed on the next line.
        const int wanted = config->bConfigurationValue;
        libusb_free_config_descriptor(config);
        int current = 0;
        if (const int r = libusb_get_configuration(h, &current); r < 0) return r;
        // Set only when it differs: asking libusb for the configuration already active acts as a
        // light reset of the device.
        return current == wanted ? 0 : libusb_set_configuration(h, wanted);
    }

    // Owned, and null when ftdi_new() failed; open() then reports the failure, and the device list
    // is empty.
    ftdi_context* ftdi_;
    // True from the moment the context has the handle until close().
    bool open_ = false;
    // The latest failure's text. Success does not clear it, so it means something only right after
    // a call that failed.
    std::string error_;
};

} // namespace

// Touches no device: the new object has only its libftdi context until open() is called.
std::unique_ptr<ftdi_sys> make_usb_ftdi_sys() { return std::make_unique<usb_ftdi_sys>(); }

} // namespace kv
