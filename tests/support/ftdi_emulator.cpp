// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/ftdi_emulator.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <deque>
#include <cstdint>

namespace emu {

namespace {

struct model_info {
    std::uint16_t product, bcd;
    int channels;
    int packet; // bulk packet size: 512 at high speed, 64 at full speed
    const char* name;
};

model_info info_of(ftdi_model m) {
    switch (m) {
    case ftdi_model::ft2232h: return {0x6010, 0x0700, 2, 512, "Dual RS232-HS"};
    case ftdi_model::ft232r: return {0x6001, 0x0600, 1, 64, "FT232R USB UART"};
    case ftdi_model::ft232h: break;
    }
    return {0x6014, 0x0900, 1, 512, "Single RS232-HS"};
}

std::uint8_t lo(unsigned v) { return static_cast<std::uint8_t>(v & 0xFF); }
std::uint8_t hi(unsigned v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); }

// Device descriptor (bcdDevice tells libftdi the chip), then the
// configuration: one vendor interface per channel, each with bulk IN
// 0x81 + 2i and OUT 0x02 + 2i.
std::vector<std::uint8_t> descriptors_of(const model_info& m) {
    std::vector<std::uint8_t> d{0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x03, 0x04, lo(m.product),
                                hi(m.product), lo(m.bcd), hi(m.bcd), 0x01, 0x02, 0x03, 0x01};
    const unsigned total = 9 + 23u * static_cast<unsigned>(m.channels);
    for (std::uint8_t v : {std::uint8_t{0x09}, std::uint8_t{0x02}, lo(total), hi(total), lo(m.channels), std::uint8_t{0x01},
                           std::uint8_t{0x00}, std::uint8_t{0x80}, std::uint8_t{0x32}})
        d.push_back(v);
    for (int i = 0; i < m.channels; ++i) {
        const std::uint8_t iface[] = {0x09, 0x04, lo(i), 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x02,
                                      0x07, 0x05, lo(0x81 + 2 * i), 0x02, lo(m.packet), hi(m.packet), 0x00,
                                      0x07, 0x05, lo(0x02 + 2 * i), 0x02, lo(m.packet), hi(m.packet), 0x00};
        d.insert(d.end(), iface, iface + sizeof iface);
    }
    return d;
}
constexpr std::size_t DEVICE_DESCRIPTOR_SIZE = 18;
// Modem status: CTS and DSR up, the transmitter empty; what a bulk IN
// leads with and what GET_MODEM_STAT answers.
constexpr std::uint8_t MODEM_STATUS[2] = {0x31, 0x60};

std::string node_of(const ftdi_device& d) {
    char b[32];
    std::snprintf(b, sizeof b, "/dev/bus/usb/%03d/%03d", d.bus, d.address);
    return b;
}

std::string record(const ftdi_device& dev, const model_info& m, const std::vector<std::uint8_t>& descriptors) {
    std::string hex;
    char b[96];
    for (std::uint8_t v : descriptors) {
        std::snprintf(b, sizeof b, "%02x", v);
        hex += b;
    }
    // Port number: the address keeps the sysfs names apart.
    std::snprintf(b, sizeof b, "P: /devices/pci0000:00/0000:00:14.0/usb%d/%d-%d\nN: bus/usb/%03d/%03d\n", dev.bus,
                  dev.bus, dev.address, dev.bus, dev.address);
    std::string r = b;
    r += "E: DEVNAME=" + node_of(dev) + "\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n";
    std::snprintf(b, sizeof b, "E: PRODUCT=403/%x/%x\nE: TYPE=0/0/0\nE: BUSNUM=%03d\nE: DEVNUM=%03d\n", m.product,
                  m.bcd, dev.bus, dev.address);
    r += b;
    std::snprintf(b, sizeof b, "E: MAJOR=189\nE: MINOR=%d\nE: SUBSYSTEM=usb\nA: busnum=%d\nA: devnum=%d\n",
                  (dev.bus - 1) * 128 + dev.address - 1, dev.bus, dev.address);
    r += b;
    std::snprintf(b, sizeof b, "A: speed=%d\nA: idVendor=0403\nA: idProduct=%04x\nA: bcdDevice=%04x\n",
                  m.packet == 512 ? 480 : 12, m.product, m.bcd);
    r += b;
    r += "A: bDeviceClass=00\nA: bNumConfigurations=1\nA: bConfigurationValue=1\nA: bNumInterfaces= " +
         std::to_string(m.channels) + "\nA: manufacturer=FTDI\nA: product=" + m.name + "\nA: serial=" + dev.serial +
         "\nH: descriptors=" + hex + "\n";
    return r;
}

std::vector<std::uint8_t> string_descriptor(const std::string& s) {
    std::vector<std::uint8_t> d{0, USB_DT_STRING};
    for (char c : s) {
        d.push_back(static_cast<std::uint8_t>(c));
        d.push_back(0);
    }
    d[0] = static_cast<std::uint8_t>(d.size());
    return d;
}

} // namespace

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// One byte the chip has for the host, and from when it may go.
struct answer_byte {
    std::uint64_t due_ns;
    std::uint8_t byte;
    std::uint64_t command; // the command that made it
};

// A command the MPSSE ran or will run: when, and what it did.
struct scheduled {
    std::uint64_t id;
    std::uint64_t start_ns, end_ns;
    std::ptrdiff_t pin_event = -1; // index in the pin events, or -1
};

// One channel's engine: its bit mode and pins, and in MPSSE mode the command
// interpreter on the chip's clock.
struct ftdi_channel_state {
    std::uint8_t bitmode = 0, outputs = 0, pins = 0xFF, latency = 16;
    ftdi_mpsse_state mpsse;
    std::uint8_t low = 0, low_dir = 0, high = 0, high_dir = 0;
    std::uint64_t busy_until_ns = 0;  // the end of the last command queued
    std::vector<std::uint8_t> partial; // a command split across transfers
    std::deque<answer_byte> answers;
    std::vector<scheduled> commands; // the ones not yet over, for a purge
    std::uint64_t next_id = 0;
    // Pins a fault in the harness holds, whatever the chip drives: the data
    // pins of the mode (bit-bang's, MPSSE's C pins) read back at `held`.
    std::uint8_t held_mask = 0, held = 0;
    std::uint8_t with_held(std::uint8_t v) const { return static_cast<std::uint8_t>((v & ~held_mask) | (held & held_mask)); }

    void reset_mpsse() {
        mpsse = ftdi_mpsse_state{};
        partial.clear();
        answers.clear();
        commands.clear();
    }
    // Nanoseconds `clocks` TCK periods last at the clock set.
    std::uint64_t clock_ns(std::uint64_t clocks) const {
        const std::uint64_t base = mpsse.div5 ? 12'000'000u : 60'000'000u;
        const std::uint64_t ticks = clocks * (1u + mpsse.divisor) * 2u; // of the base clock
        return ticks / base * 1'000'000'000u + (ticks % base * 1'000'000'000u + base - 1) / base;
    }
};

// Bytes a command takes, opcode included, from its first two bytes when it
// has them; 0 for an opcode the MPSSE does not know.
std::size_t command_size(const std::uint8_t* c, std::size_t have) {
    const std::uint8_t op = c[0];
    switch (op) {
    case 0x80: case 0x82: case 0x86: case 0x8F: case 0x9C: case 0x9D: case 0x9E: return 3;
    case 0x8E: return 2;
    case 0x81: case 0x83: case 0x84: case 0x85: case 0x87: case 0x88: case 0x89: case 0x8A: case 0x8B: case 0x8C:
    case 0x8D: case 0x96: case 0x97: return 1;
    case 0x4A: case 0x4B: case 0x6A: case 0x6B: case 0x6E: case 0x6F: return 3;
    default: break;
    }
    if (op >= 0x80 || (op & 0x30) == 0 || op < 0x10) return 0;
    if ((op & 0x02) != 0) return (op & 0x10) != 0 ? 3 : 2; // bits: length, data byte when writing
    if ((op & 0x10) == 0) return 3;                          // byte read: length only
    if (have < 3) return 3;                                  // byte write: length, then the data
    return 3 + c[1] + 256u * c[2] + 1u;
}

struct ftdi_emulator_state {
    ftdi_device device;
    model_info model{};
    std::vector<std::uint8_t> descriptors;
    mutable std::mutex m;
    // URBs to reap: each holds a reference; an IN URB is filled only when
    // it is reaped, once `ready_ns` has come.
    struct urb_entry {
        UMockdevIoctlData* urb;
        UMockdevIoctlData* buffer;
        std::uint64_t ready_ns;
        int in_channel; // -1: already complete
    };
    std::deque<urb_entry> completed;
    std::vector<ftdi_request> requests;
    std::vector<ftdi_transfer> transfers;
    std::vector<ftdi_pin_event> pin_events;
    std::vector<ftdi_channel_state> channels;
    bool unplugged = false;

    // The channel a vendor request's index names (1 is A; 0 means A too).
    ftdi_channel_state& channel_of(std::uint16_t index) {
        const std::size_t i = (index & 0xFF) == 0 ? 0 : (index & 0xFF) - 1u;
        return channels[std::min(i, channels.size() - 1)];
    }

    // Drops the commands of `ch` not started at `t`; the one running ends.
    void purge_commands(ftdi_channel_state& ch, std::uint64_t t) {
        ++ch.mpsse.purges;
        std::vector<std::ptrdiff_t> gone;
        std::vector<std::uint64_t> gone_ids;
        std::uint64_t busy = t;
        std::vector<scheduled> kept;
        for (const scheduled& c : ch.commands) {
            if (c.start_ns > t) {
                ++ch.mpsse.dropped;
                if (c.pin_event >= 0) gone.push_back(c.pin_event);
                gone_ids.push_back(c.id);
            } else {
                busy = std::max(busy, c.end_ns);
                kept.push_back(c);
            }
        }
        ch.commands = kept;
        ch.busy_until_ns = busy;
        ch.partial.clear();
        std::sort(gone.begin(), gone.end());
        for (auto it = gone.rbegin(); it != gone.rend(); ++it) pin_events.erase(pin_events.begin() + *it);
        std::erase_if(ch.answers, [&](const answer_byte& a) {
            return std::find(gone_ids.begin(), gone_ids.end(), a.command) != gone_ids.end();
        });
        // The pins are what the last command kept left them at.
        for (const ftdi_pin_event& e : pin_events) {
            if (&channels[static_cast<std::size_t>(e.channel)] != &ch) continue;
            (e.high ? ch.high : ch.low) = e.value;
            (e.high ? ch.high_dir : ch.low_dir) = e.direction;
        }
    }

    // Runs the MPSSE commands of one transfer on `ch`'s clock, from when it
    // arrives or the last queued command ends.
    void run_mpsse(ftdi_channel_state& ch, int channel, const std::uint8_t* data, std::size_t size, std::uint64_t arrival) {
        std::vector<std::uint8_t> bytes = std::move(ch.partial);
        ch.partial.clear();
        bytes.insert(bytes.end(), data, data + size);
        std::uint64_t t = std::max(arrival, ch.busy_until_ns);
        std::erase_if(ch.commands, [&](const scheduled& c) { return c.end_ns <= arrival; });
        std::size_t i = 0;
        while (i < bytes.size()) {
            const std::uint8_t* c = bytes.data() + i;
            const std::size_t have = bytes.size() - i;
            std::size_t len = command_size(c, have);
            const std::uint64_t id = ch.next_id++;
            scheduled sc{id, t, t, -1};
            auto give = [&](std::uint8_t b, bool now) {
                ch.answers.push_back({now ? t : t + ch.latency * 1'000'000ull, b, id});
            };
            if (len == 0) { // the chip answers an opcode it does not know at once
                ++ch.mpsse.bad_commands;
                give(0xFA, true);
                give(c[0], true);
                ch.commands.push_back(sc);
                ++i;
                continue;
            }
            if (len > have) break; // the rest comes with the next transfer
            const std::uint8_t op = c[0];
            std::uint64_t clocks = 0;
            switch (op) {
            case 0x80:
            case 0x82: {
                const bool high = op == 0x82;
                (high ? ch.high : ch.low) = c[1];
                (high ? ch.high_dir : ch.low_dir) = c[2];
                sc.pin_event = static_cast<std::ptrdiff_t>(pin_events.size());
                pin_events.push_back({t, channel, high, c[1], c[2], transfers.size() - 1});
                break;
            }
            case 0x81: give(static_cast<std::uint8_t>((ch.low & ch.low_dir) | (0xFF & ~ch.low_dir)), false); break;
            case 0x83: give(ch.with_held(static_cast<std::uint8_t>((ch.high & ch.high_dir) | (0xFF & ~ch.high_dir))), false); break;
            case 0x84: ch.mpsse.loopback = true; break;
            case 0x85: ch.mpsse.loopback = false; break;
            case 0x86: ch.mpsse.divisor = static_cast<std::uint16_t>(c[1] | c[2] << 8); break;
            case 0x87:
                for (answer_byte& a : ch.answers) a.due_ns = std::min(a.due_ns, t);
                break;
            case 0x8A: ch.mpsse.div5 = false; break;
            case 0x8B: ch.mpsse.div5 = true; break;
            case 0x8C: ch.mpsse.three_phase = true; break;
            case 0x8D: ch.mpsse.three_phase = false; break;
            case 0x96: ch.mpsse.adaptive = true; break;
            case 0x97: ch.mpsse.adaptive = false; break;
            case 0x8E: clocks = c[1] + 1u; break;
            case 0x8F:
            case 0x9C: // GPIOL1 never changes here: the whole count runs
            case 0x9D: clocks = (c[1] + 256u * c[2] + 1u) * 8u; break;
            case 0x88: case 0x89: case 0x9E: break;
            default: { // shifts: bits or bytes at one per clock, reads answered with zeros
                const bool bits = (op & 0x02) != 0 || op >= 0x4A;
                const std::uint64_t n = bits ? c[1] + 1u : c[1] + 256u * c[2] + 1u;
                clocks = bits ? n : n * 8;
                if ((op & 0x20) != 0)
                    for (std::uint64_t k = 0; k < (bits ? 1 : n); ++k) give(0x00, false);
                break;
            }
            }
            t += ch.clock_ns(clocks);
            sc.end_ns = t;
            ch.commands.push_back(sc);
            i += len;
        }
        ch.partial.assign(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end());
        ch.busy_until_ns = t;
    }

    // A control transfer: the reply length, or -errno (a stall is -EPIPE).
    int control(const usb_ctrlrequest& s, std::uint8_t* data, int len) {
        std::vector<std::uint8_t> reply;
        if ((s.bRequestType & USB_TYPE_MASK) == USB_TYPE_STANDARD) {
            const int type = s.wValue >> 8, idx = s.wValue & 0xFF;
            switch (s.bRequest) {
            case USB_REQ_GET_DESCRIPTOR:
                if (type == USB_DT_DEVICE) {
                    reply.assign(descriptors.begin(), descriptors.begin() + DEVICE_DESCRIPTOR_SIZE);
                } else if (type == USB_DT_CONFIG) {
                    reply.assign(descriptors.begin() + DEVICE_DESCRIPTOR_SIZE, descriptors.end());
                } else if (type == USB_DT_STRING && idx <= 3) {
                    const std::string strings[] = {"", "FTDI", model.name, device.serial};
                    reply = idx == 0 ? std::vector<std::uint8_t>{4, USB_DT_STRING, 0x09, 0x04} : string_descriptor(strings[idx]);
                } else {
                    return -EPIPE; // no device qualifier: a full-speed view is enough
                }
                break;
            case USB_REQ_GET_CONFIGURATION: reply = {1}; break;
            case USB_REQ_GET_STATUS: reply = {0, 0}; break;
            case USB_REQ_GET_INTERFACE: reply = {0}; break;
            case USB_REQ_SET_CONFIGURATION:
            case USB_REQ_SET_INTERFACE: return 0;
            default: return -EPIPE;
            }
        } else {
            requests.push_back({s.bRequest, s.wValue, s.wIndex});
            ftdi_channel_state& ch = channel_of(s.wIndex);
            switch (s.bRequest) {
            case 0x00: // reset; 1: the buffer from the host (commands not started), 2: the one to it
                if (s.wValue == 1) purge_commands(ch, now_ns());
                if (s.wValue == 2) ch.answers.clear();
                return 0;
            case 0x03: // baud rate
                return 0;
            case 0x09: ch.latency = static_cast<std::uint8_t>(s.wValue); return 0;
            case 0x0A: reply = {ch.latency}; break;
            case 0x0B:
                ch.bitmode = static_cast<std::uint8_t>(s.wValue >> 8);
                ch.outputs = static_cast<std::uint8_t>(s.wValue);
                // MPSSE is only on the H chips; entering or leaving it starts afresh.
                if (ch.bitmode == 0x02 && model.packet != 512) return -EPIPE;
                ch.reset_mpsse();
                return 0;
            case 0x0C: reply = {ch.with_held(ch.pins)}; break;
            case 0x05: reply.assign(MODEM_STATUS, MODEM_STATUS + sizeof MODEM_STATUS); break;
            default: return -EPIPE;
            }
        }
        const int n = std::min(len, static_cast<int>(reply.size()));
        std::memcpy(data, reply.data(), static_cast<std::size_t>(n));
        return n;
    }

    // Takes a URB: control and bulk OUT run at once; a bulk IN is ready when
    // an answer may go or the latency timer runs out (0 in `in_channel` and
    // the ready time: filled at reap). False for an endpoint the chip lacks.
    bool submit(usbdevfs_urb& urb, std::uint8_t* buf, std::uint64_t& ready, int& in_channel) {
        urb.status = 0;
        const int ep = urb.endpoint & 0x7F, ch = (ep - 1) / 2;
        const std::uint64_t now = now_ns();
        ready = now;
        in_channel = -1;
        if (urb.type == USBDEVFS_URB_TYPE_CONTROL && urb.buffer_length >= 8) {
            usb_ctrlrequest setup;
            std::memcpy(&setup, buf, sizeof setup);
            const int r = control(setup, buf + 8, urb.buffer_length - 8);
            urb.status = r < 0 ? r : 0;
            urb.actual_length = r < 0 ? 0 : r;
        } else if (urb.type == USBDEVFS_URB_TYPE_BULK && ch < static_cast<int>(channels.size()) &&
                   (urb.endpoint & 0x80) == 0 && ep == 2 + 2 * ch) {
            ftdi_channel_state& c = channels[static_cast<std::size_t>(ch)];
            transfers.push_back({c.bitmode, c.outputs, std::vector<std::uint8_t>(buf, buf + urb.buffer_length),
                                 requests.size(), ch, now});
            if (c.bitmode == 0x02) {
                run_mpsse(c, ch, buf, static_cast<std::size_t>(urb.buffer_length), now);
            } else if (c.bitmode != 0 && urb.buffer_length > 0) {
                c.pins = buf[urb.buffer_length - 1];
            }
            urb.actual_length = urb.buffer_length;
        } else if (urb.type == USBDEVFS_URB_TYPE_BULK && ch < static_cast<int>(channels.size()) &&
                   (urb.endpoint & 0x80) != 0 && ep == 1 + 2 * ch) {
            const ftdi_channel_state& c = channels[static_cast<std::size_t>(ch)];
            ready = now + c.latency * 1'000'000ull; // or earlier, once an answer is due
            in_channel = ch;
        } else {
            return false;
        }
        return true;
    }

    // Fills a bulk IN at reap: the modem status, then the answers due.
    void fill_in(usbdevfs_urb& urb, std::uint8_t* buf, int channel, std::uint64_t now) {
        ftdi_channel_state& c = channels[static_cast<std::size_t>(channel)];
        int n = std::min(static_cast<int>(sizeof MODEM_STATUS), urb.buffer_length);
        std::memcpy(buf, MODEM_STATUS, static_cast<std::size_t>(n));
        while (n < urb.buffer_length && n < model.packet && !c.answers.empty() && c.answers.front().due_ns <= now) {
            buf[n++] = c.answers.front().byte;
            c.answers.pop_front();
        }
        urb.actual_length = n;
    }
};

struct ftdi_node {
    std::string path;
    ftdi_emulator_state state;
    UMockdevIoctlBase* handler = nullptr;
};

namespace {

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto& st = *static_cast<ftdi_emulator_state*>(user);
    const std::lock_guard<std::mutex> lock(st.m);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    auto answer = [&](long result, int err) { umockdev_ioctl_client_complete(client, result, err); };
    if (st.unplugged) {
        answer(-1, ENODEV);
        return TRUE;
    }
    switch (umockdev_ioctl_client_get_request(client)) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
        const std::uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        std::memcpy(d->data, &caps, sizeof caps);
        answer(0, 0);
        break;
    }
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL: // disconnecting a kernel driver: none is bound
        answer(-1, ENODATA);
        break;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESET:
        answer(0, 0);
        break;
    case USBDEVFS_CONNECTINFO: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_connectinfo), nullptr);
        const usbdevfs_connectinfo info{2, 0};
        std::memcpy(d->data, &info, sizeof info);
        answer(0, 0);
        break;
    }
    case USBDEVFS_GET_SPEED:
        answer(st.model.packet == 512 ? USB_SPEED_HIGH : USB_SPEED_FULL, 0);
        break;
    case USBDEVFS_SUBMITURB: {
        // The URB and its buffer live in the child; both are copied here and
        // written back when the URB is reaped.
        UMockdevIoctlData* u = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(u->data);
        UMockdevIoctlData* b = umockdev_ioctl_data_resolve(u, offsetof(usbdevfs_urb, buffer),
                                                           static_cast<gsize>(urb->buffer_length), nullptr);
        std::uint64_t ready = 0;
        int in_channel = -1;
        if (b == nullptr || !st.submit(*urb, b->data, ready, in_channel)) {
            answer(-1, EINVAL);
            break;
        }
        g_object_ref(u);
        st.completed.push_back({u, b, ready, in_channel});
        answer(0, 0);
        break;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
        // The first URB whose time has come.
        const std::uint64_t now = now_ns();
        const auto it = std::find_if(st.completed.begin(), st.completed.end(), [&](const ftdi_emulator_state::urb_entry& e) {
            if (e.ready_ns <= now) return true;
            if (e.in_channel < 0) return false;
            const std::deque<answer_byte>& a = st.channels[static_cast<std::size_t>(e.in_channel)].answers;
            return !a.empty() && a.front().due_ns <= now;
        });
        if (it == st.completed.end()) {
            answer(-1, EAGAIN);
            break;
        }
        const ftdi_emulator_state::urb_entry e = *it;
        st.completed.erase(it);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(e.urb->data);
        if (e.in_channel >= 0) st.fill_in(*urb, e.buffer->data, e.in_channel, now);
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        umockdev_ioctl_data_set_ptr(slot, 0, e.urb);
        g_object_unref(e.urb);
        answer(0, 0);
        break;
    }
    case USBDEVFS_DISCARDURB: {
        // Only a bulk IN waits; discarded, it is reaped at once with -ENOENT.
        gulong addr = 0;
        std::memcpy(&addr, arg->data, std::min(sizeof addr, static_cast<std::size_t>(arg->data_len)));
        const auto it = std::find_if(st.completed.begin(), st.completed.end(), [&](const ftdi_emulator_state::urb_entry& e) {
            return e.urb->client_addr == addr && e.in_channel >= 0;
        });
        if (it == st.completed.end()) {
            answer(-1, EINVAL);
            break;
        }
        auto* urb = reinterpret_cast<usbdevfs_urb*>(it->urb->data);
        urb->status = -ENOENT;
        urb->actual_length = 0;
        it->in_channel = -1;
        it->ready_ns = 0;
        answer(0, 0);
        break;
    }
    default:
        answer(-1, ENOTTY);
        break;
    }
    return TRUE;
}

} // namespace

ftdi_emulator::ftdi_emulator(std::vector<ftdi_device> devices) {
    if (::access(KV_UMOCKDEV_PRELOAD, R_OK) != 0) {
        why_ = std::string("umockdev's preload library ") + KV_UMOCKDEV_PRELOAD + " is missing (Debian package umockdev)";
        return;
    }
    bed_ = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(bed_);
    dir_ = root;
    g_free(root);
    for (const ftdi_device& d : devices) {
        auto node = std::make_unique<ftdi_node>();
        node->path = node_of(d);
        ftdi_emulator_state& st = node->state;
        st.device = d;
        st.model = info_of(d.model);
        st.descriptors = descriptors_of(st.model);
        st.channels.resize(static_cast<std::size_t>(st.model.channels));
        GError* err = nullptr;
        if (!umockdev_testbed_add_from_string(bed_, record(d, st.model, st.descriptors).c_str(), &err)) {
            why_ = std::string("umockdev refused the device record: ") + err->message;
            g_error_free(err);
            return;
        }
        auto* handler = static_cast<UMockdevIoctlBase*>(g_object_new(UMOCKDEV_TYPE_IOCTL_BASE, nullptr));
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(on_ioctl), &st);
        if (!umockdev_testbed_attach_ioctl(bed_, node->path.c_str(), handler, &err)) {
            why_ = "umockdev cannot emulate " + node->path + ": " + err->message;
            g_error_free(err);
            g_object_unref(handler);
            return;
        }
        node->handler = handler;
        nodes_.push_back(std::move(node));
    }
}

ftdi_emulator::~ftdi_emulator() {
    for (const std::unique_ptr<ftdi_node>& n : nodes_) {
        umockdev_testbed_detach_ioctl(bed_, n->path.c_str(), nullptr);
        g_object_unref(n->handler);
        const std::lock_guard<std::mutex> lock(n->state.m);
        for (const ftdi_emulator_state::urb_entry& e : n->state.completed) g_object_unref(e.urb);
        n->state.completed.clear();
    }
    if (bed_ != nullptr) g_object_unref(bed_);
}

std::vector<std::string> ftdi_emulator::env() const {
    return {"UMOCKDEV_DIR=" + dir_, std::string("LD_PRELOAD=") + KV_UMOCKDEV_PRELOAD, "ASAN_OPTIONS=verify_asan_link_order=0"};
}

void ftdi_emulator::unplug(std::size_t device) {
    ftdi_emulator_state& st = nodes_.at(device)->state;
    const std::lock_guard<std::mutex> lock(st.m);
    st.unplugged = true;
}

void ftdi_emulator::hold_lines(std::uint8_t mask, std::uint8_t levels, std::size_t device, int channel) {
    ftdi_emulator_state& st = nodes_.at(device)->state;
    const std::lock_guard<std::mutex> lock(st.m);
    ftdi_channel_state& ch = st.channels.at(static_cast<std::size_t>(channel));
    ch.held_mask = mask;
    ch.held = levels;
}

bool ftdi_emulator::deny_access(std::size_t device) {
    return ::chmod((dir_ + nodes_.at(device)->path).c_str(), 0) == 0;
}

std::vector<ftdi_request> ftdi_emulator::requests(std::size_t device) const {
    const ftdi_emulator_state& st = nodes_.at(device)->state;
    const std::lock_guard<std::mutex> lock(st.m);
    return st.requests;
}

std::vector<ftdi_pin_event> ftdi_emulator::pin_events(std::size_t device) const {
    const ftdi_emulator_state& st = nodes_.at(device)->state;
    const std::lock_guard<std::mutex> lock(st.m);
    return st.pin_events;
}

ftdi_mpsse_state ftdi_emulator::mpsse(std::size_t device, int channel) const {
    const ftdi_emulator_state& st = nodes_.at(device)->state;
    const std::lock_guard<std::mutex> lock(st.m);
    return st.channels.at(static_cast<std::size_t>(channel)).mpsse;
}

std::vector<ftdi_transfer> ftdi_emulator::transfers(std::size_t device) const {
    const ftdi_emulator_state& st = nodes_.at(device)->state;
    const std::lock_guard<std::mutex> lock(st.m);
    return st.transfers;
}

} // namespace emu
