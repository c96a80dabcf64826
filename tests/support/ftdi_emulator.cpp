// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/ftdi_emulator.h"

#include <sys/ioctl.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>

namespace emu {

namespace {

constexpr const char* NODE = "/dev/bus/usb/001/002";
constexpr const char* SERIAL = "FT5EMU01";
constexpr const char* PRODUCT = "Single RS232-HS";

// Device descriptor (bcdDevice 0x0900: an FT232H to libftdi), then the
// configuration: one vendor interface, bulk 0x81 IN and 0x02 OUT, 512 bytes.
constexpr std::uint8_t DESCRIPTORS[] = {
    0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x03, 0x04, 0x14, 0x60, 0x00, 0x09, 0x01, 0x02, 0x03, 0x01,
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
    0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x02,
    0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,
    0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00,
};
constexpr std::size_t DEVICE_DESCRIPTOR_SIZE = 18;
// Modem status: CTS and DSR up, the transmitter empty; what a bulk IN
// leads with and what GET_MODEM_STAT answers.
constexpr std::uint8_t MODEM_STATUS[2] = {0x31, 0x60};

std::string record() {
    std::string hex;
    char b[3];
    for (std::uint8_t v : DESCRIPTORS) {
        std::snprintf(b, sizeof b, "%02x", v);
        hex += b;
    }
    return std::string("P: /devices/pci0000:00/0000:00:14.0/usb1/1-1\n"
                       "N: bus/usb/001/002\n"
                       "E: DEVNAME=") +
           NODE +
           "\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: PRODUCT=403/6014/900\nE: TYPE=0/0/0\n"
           "E: BUSNUM=001\nE: DEVNUM=002\nE: MAJOR=189\nE: MINOR=1\nE: SUBSYSTEM=usb\n"
           "A: busnum=1\nA: devnum=2\nA: speed=480\nA: idVendor=0403\nA: idProduct=6014\nA: bcdDevice=0900\n"
           "A: bDeviceClass=00\nA: bNumConfigurations=1\nA: bConfigurationValue=1\nA: bNumInterfaces= 1\n"
           "A: manufacturer=FTDI\nA: product=" +
           PRODUCT + "\nA: serial=" + SERIAL + "\nH: descriptors=" + hex + "\n";
}

std::vector<std::uint8_t> string_descriptor(const char* s) {
    std::vector<std::uint8_t> d{0, USB_DT_STRING};
    for (const char* p = s; *p != 0; ++p) {
        d.push_back(static_cast<std::uint8_t>(*p));
        d.push_back(0);
    }
    d[0] = static_cast<std::uint8_t>(d.size());
    return d;
}

} // namespace

struct ftdi_emulator_state {
    mutable std::mutex m;
    std::deque<UMockdevIoctlData*> completed; // URBs to reap, in order; each holds a reference
    std::vector<ftdi_request> requests;
    std::vector<ftdi_transfer> transfers;
    std::uint8_t bitmode = 0, outputs = 0, pins = 0xFF, latency = 16;
    bool unplugged = false;

    // A control transfer: the reply length, or -errno (a stall is -EPIPE).
    int control(const usb_ctrlrequest& s, std::uint8_t* data, int len) {
        std::vector<std::uint8_t> reply;
        if ((s.bRequestType & USB_TYPE_MASK) == USB_TYPE_STANDARD) {
            const int type = s.wValue >> 8, idx = s.wValue & 0xFF;
            switch (s.bRequest) {
            case USB_REQ_GET_DESCRIPTOR:
                if (type == USB_DT_DEVICE) {
                    reply.assign(DESCRIPTORS, DESCRIPTORS + DEVICE_DESCRIPTOR_SIZE);
                } else if (type == USB_DT_CONFIG) {
                    reply.assign(DESCRIPTORS + DEVICE_DESCRIPTOR_SIZE, DESCRIPTORS + sizeof DESCRIPTORS);
                } else if (type == USB_DT_STRING && idx <= 3) {
                    static const char* const strings[] = {nullptr, "FTDI", PRODUCT, SERIAL};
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
            switch (s.bRequest) {
            case 0x00: // reset, purge RX, purge TX
            case 0x03: // baud rate
                return 0;
            case 0x09: latency = static_cast<std::uint8_t>(s.wValue); return 0;
            case 0x0A: reply = {latency}; break;
            case 0x0B:
                bitmode = static_cast<std::uint8_t>(s.wValue >> 8);
                outputs = static_cast<std::uint8_t>(s.wValue);
                return 0;
            case 0x0C: reply = {pins}; break;
            case 0x05: reply.assign(MODEM_STATUS, MODEM_STATUS + sizeof MODEM_STATUS); break;
            default: return -EPIPE;
            }
        }
        const int n = std::min(len, static_cast<int>(reply.size()));
        std::memcpy(data, reply.data(), static_cast<std::size_t>(n));
        return n;
    }

    // Runs a URB to completion at once: control, bulk OUT to the pins, or a
    // bulk IN that finds only the two modem-status bytes.
    bool submit(usbdevfs_urb& urb, std::uint8_t* buf) {
        urb.status = 0;
        if (urb.type == USBDEVFS_URB_TYPE_CONTROL && urb.buffer_length >= 8) {
            usb_ctrlrequest setup;
            std::memcpy(&setup, buf, sizeof setup);
            const int r = control(setup, buf + 8, urb.buffer_length - 8);
            urb.status = r < 0 ? r : 0;
            urb.actual_length = r < 0 ? 0 : r;
        } else if (urb.type == USBDEVFS_URB_TYPE_BULK && urb.endpoint == 0x02) {
            transfers.push_back({bitmode, outputs, std::vector<std::uint8_t>(buf, buf + urb.buffer_length), requests.size()});
            if (bitmode != 0 && urb.buffer_length > 0) pins = buf[urb.buffer_length - 1];
            urb.actual_length = urb.buffer_length;
        } else if (urb.type == USBDEVFS_URB_TYPE_BULK && urb.endpoint == 0x81) {
            urb.actual_length = std::min(static_cast<int>(sizeof MODEM_STATUS), urb.buffer_length);
            std::memcpy(buf, MODEM_STATUS, static_cast<std::size_t>(urb.actual_length));
        } else {
            return false;
        }
        return true;
    }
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
        answer(USB_SPEED_HIGH, 0);
        break;
    case USBDEVFS_SUBMITURB: {
        // The URB and its buffer live in the child; both are copied here and
        // written back when the URB is reaped.
        UMockdevIoctlData* u = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(u->data);
        UMockdevIoctlData* b = umockdev_ioctl_data_resolve(u, offsetof(usbdevfs_urb, buffer),
                                                           static_cast<gsize>(urb->buffer_length), nullptr);
        if (b == nullptr || !st.submit(*urb, b->data)) {
            answer(-1, EINVAL);
            break;
        }
        g_object_ref(u);
        st.completed.push_back(u);
        answer(0, 0);
        break;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
        if (st.completed.empty()) {
            answer(-1, EAGAIN);
            break;
        }
        UMockdevIoctlData* u = st.completed.front();
        st.completed.pop_front();
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        umockdev_ioctl_data_set_ptr(slot, 0, u);
        g_object_unref(u);
        answer(0, 0);
        break;
    }
    case USBDEVFS_DISCARDURB: // every URB completes at once: nothing in flight
        answer(-1, EINVAL);
        break;
    default:
        answer(-1, ENOTTY);
        break;
    }
    return TRUE;
}

} // namespace

ftdi_emulator::ftdi_emulator() : state_(std::make_unique<ftdi_emulator_state>()) {
    if (::access(KV_UMOCKDEV_PRELOAD, R_OK) != 0) {
        why_ = std::string("umockdev's preload library ") + KV_UMOCKDEV_PRELOAD + " is missing (Debian package umockdev)";
        return;
    }
    UMockdevTestbed* bed = umockdev_testbed_new();
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(bed, record().c_str(), &err)) {
        why_ = std::string("umockdev refused the device record: ") + err->message;
        g_error_free(err);
        g_object_unref(bed);
        return;
    }
    auto* handler = static_cast<UMockdevIoctlBase*>(g_object_new(UMOCKDEV_TYPE_IOCTL_BASE, nullptr));
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(on_ioctl), state_.get());
    if (!umockdev_testbed_attach_ioctl(bed, NODE, handler, &err)) {
        why_ = std::string("umockdev cannot emulate ") + NODE + ": " + err->message;
        g_error_free(err);
        g_object_unref(handler);
        g_object_unref(bed);
        return;
    }
    gchar* root = umockdev_testbed_get_root_dir(bed);
    dir_ = root;
    g_free(root);
    bed_ = bed;
    handler_ = handler;
}

ftdi_emulator::~ftdi_emulator() {
    if (handler_ != nullptr) {
        umockdev_testbed_detach_ioctl(bed_, NODE, nullptr);
        g_object_unref(handler_);
    }
    {
        const std::lock_guard<std::mutex> lock(state_->m);
        for (UMockdevIoctlData* u : state_->completed) g_object_unref(u);
        state_->completed.clear();
    }
    if (bed_ != nullptr) g_object_unref(bed_);
}

std::vector<std::string> ftdi_emulator::env() const {
    return {"UMOCKDEV_DIR=" + dir_, std::string("LD_PRELOAD=") + KV_UMOCKDEV_PRELOAD, "ASAN_OPTIONS=verify_asan_link_order=0"};
}

void ftdi_emulator::unplug() {
    const std::lock_guard<std::mutex> lock(state_->m);
    state_->unplugged = true;
}

std::vector<ftdi_request> ftdi_emulator::requests() const {
    const std::lock_guard<std::mutex> lock(state_->m);
    return state_->requests;
}

std::vector<ftdi_transfer> ftdi_emulator::transfers() const {
    const std::lock_guard<std::mutex> lock(state_->m);
    return state_->transfers;
}

} // namespace emu
