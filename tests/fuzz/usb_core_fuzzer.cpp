// The USB device core (usbd_core, usbd_control, usbd_standard) over a fake
// controller driver that a random host drives: setup packets, data packets,
// collected IN packets, early status stages, bus resets, transactions on
// other endpoints, and an application callback whose answers also come from
// the input. Beyond the sanitizers, the fake checks what the bus would show
// of a broken core:
//  - an endpoint 0 packet longer than bMaxPacketSize0, or from a null buffer;
//  - a packet written into endpoint 0 while the one before is still there
//    (neither collected by the host nor abandoned by a setup), or outside
//    a control transfer;
//  - more reply data than the setup's wLength, or a packet after a short
//    one or after wLength bytes (the data stage had ended);
//  - a status packet with data, or before the host's data had all come;
//  - a data or status stage the endpoint refuses with NAK for ever, or a
//    reply that ends on a full packet short of wLength without a
//    zero-length packet;
//  - a packet reported to the core that it never reads;
//  - a short setup packet that is not stalled;
//  - a device address of 128 or more, or a new address before the status
//    stage of SET_ADDRESS (when the driver applies it after), or one that
//    a bus reset leaves;
//  - a completion callback run outside the status stage of its transfer,
//    or twice.
// The control buffer is a heap block of exactly the size the input chose,
// so a write past it is caught.
//
// Input: byte 0 chooses the set-up (bits 0-1 bMaxPacketSize0 8/16/32/64,
// bit 2 whether the driver applies an address before the status stage,
// bits 3-5 the control buffer's size, bit 6 whether a set-configuration
// callback registers the class handler); then operations, each a byte
// whose low three bits select it:
//   0 setup: 8 bytes follow (the packet)
//   1 data OUT on endpoint 0: a length byte (cut to bMaxPacketSize0), then the bytes
//   2 the host collects endpoint 0's IN packet (if one is there)
//   3 bus reset
//   4 a transaction on another endpoint: a byte (bits 0-3 the endpoint, bits 4-5 the kind)
//   5 a short setup: a length byte (0..7), then that many bytes
//   6 usbd_poll
//   7 the class handler's next answers: two bytes (see class_request)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "usbd_private.h"

namespace {

[[noreturn]] void fault(const char *what) {
    std::fprintf(stderr, "usb_core_fuzzer: %s\n", what);
    std::abort();
}

// The input, read front to back; past its end every byte reads as 0.
struct Input {
    const uint8_t *p = nullptr;
    size_t left = 0;
    bool empty() const { return left == 0; }
    uint8_t byte() {
        if (!left) return 0;
        --left;
        return *p++;
    }
} in;

// What the fake controller holds and what the host has seen.
struct Fake {
    uint16_t mps0 = 8;
    bool address_before_status = false;
    // Endpoint 0: whether its IN buffer holds a packet for the host, the
    // received packet waiting to be read, the handshakes it gives.
    bool tx_full = false;
    std::vector<uint8_t> rx;
    bool rx_pending = false;
    bool nak_out = false, stalled = false;
    // The current control transfer as the host sees it.
    uint8_t setup[8] = {};
    bool in_transfer = false;   // a whole setup packet was sent
    bool data_done = false;     // its data stage is over (or it has none)
    uint32_t data_bytes = 0;    // IN: reply bytes the device wrote; OUT: data bytes the host sent
    bool in_status = false;     // the host is running the status stage
    bool resetting = false;
    int address = 0;
    bool complete_armed = false;
    // The class handler's script.
    uint8_t answer = 0, answer_len = 0;
    uint8_t ep1_buf[64] = {};

    uint16_t w_length() const { return uint16_t(setup[6] | setup[7] << 8); }
    bool device_to_host() const { return (setup[0] & 0x80) && w_length() > 0; }
} fake;

usbd_device *dev = nullptr;

void touch(const void *buf, uint16_t len) {
    volatile uint8_t sink = 0;
    for (uint16_t i = 0; i < len; ++i) sink = sink + static_cast<const uint8_t *>(buf)[i];
}

void f_init(usbd_device *) {}
void f_poll(usbd_device *) {}
void f_set_address(usbd_device *, uint8_t a) {
    if (a >= 128) fault("device address of 128 or more");
    // USB 2.0 9.4.6: on st_usbfs the new address may apply only once the
    // status stage of SET_ADDRESS has completed.
    if (!fake.address_before_status && !fake.resetting && !fake.in_status)
        fault("address changed before the status stage of SET_ADDRESS");
    fake.address = a;
}
void f_ep_setup(usbd_device *, uint8_t, uint8_t, uint16_t) {}
void f_ep_reset(usbd_device *) {}
void f_stall_set(usbd_device *, uint8_t addr, uint8_t s) {
    if ((addr & 0x7F) == 0) fake.stalled = s;
}
uint8_t f_stall_get(usbd_device *, uint8_t addr) { return (addr & 0x7F) == 0 ? fake.stalled : 0; }
void f_nak_set(usbd_device *, uint8_t addr, uint8_t nak) {
    if ((addr & 0x7F) != 0) return;
    // Ready for the status stage of a reply the host still waits on: the
    // reply ended on a full packet short of wLength with no zero-length
    // packet after it (USB 2.0 5.5.3), so the host asks for more for ever.
    if (!nak && fake.in_transfer && fake.device_to_host() && !fake.data_done)
        fault("reply ended on a full packet short of wLength without a zero-length packet");
    fake.nak_out = nak;
}
uint16_t f_write(usbd_device *, uint8_t addr, const void *buf, uint16_t len) {
    if (len && !buf) fault("packet from a null buffer");
    touch(buf, len);
    if ((addr & 0x7F) != 0) return len;
    if (len > fake.mps0) fault("endpoint 0 packet longer than bMaxPacketSize0");
    if (fake.tx_full) fault("endpoint 0 written while its packet was still there");
    if (!fake.in_transfer) fault("endpoint 0 written outside a control transfer");
    if (fake.device_to_host()) {
        if (fake.data_done) fault("reply packet after the data stage had ended");
        fake.data_bytes += len;
        if (fake.data_bytes > fake.w_length()) fault("reply longer than wLength");
        if (len < fake.mps0 || fake.data_bytes == fake.w_length()) fake.data_done = true;
    } else {
        if (len) fault("status stage packet with data");
        if (!fake.data_done) fault("status stage before the host's data had all come");
    }
    fake.tx_full = true;
    fake.stalled = false;  // writing a packet makes the endpoint VALID
    return len;
}
uint16_t f_read(usbd_device *, uint8_t addr, void *buf, uint16_t len) {
    if ((addr & 0x7F) != 0 || !fake.rx_pending) return 0;
    fake.rx_pending = false;
    const uint16_t n = fake.rx.size() < len ? uint16_t(fake.rx.size()) : len;
    if (n) std::memcpy(buf, fake.rx.data(), n);
    return n;
}

const usbd_driver driver_after_status = {
    .init = f_init, .poll = f_poll, .set_address = f_set_address, .ep_setup = f_ep_setup,
    .ep_reset = f_ep_reset, .ep_stall_set = f_stall_set, .ep_stall_get = f_stall_get,
    .ep_nak_set = f_nak_set, .ep_write_packet = f_write, .ep_read_packet = f_read,
    .set_address_before_status = false,
};
const usbd_driver driver_before_status = {
    .init = f_init, .poll = f_poll, .set_address = f_set_address, .ep_setup = f_ep_setup,
    .ep_reset = f_ep_reset, .ep_stall_set = f_stall_set, .ep_stall_get = f_stall_get,
    .ep_nak_set = f_nak_set, .ep_write_packet = f_write, .ep_read_packet = f_read,
    .set_address_before_status = true,
};

// --- The application's tables --------------------------------------------------

usb_device_descriptor dev_desc = {
    .bLength = 18, .bDescriptorType = 1, .bcdUSB = 0x0200, .bDeviceClass = 0xEF, .bDeviceSubClass = 2,
    .bDeviceProtocol = 1, .bMaxPacketSize0 = 8, .idVendor = 0x1209, .idProduct = 0x0001, .bcdDevice = 0x0100,
    .iManufacturer = 1, .iProduct = 2, .iSerialNumber = 3, .bNumConfigurations = 2,
};
const uint8_t class_bytes[5] = {5, 0x24, 0, 0x10, 0x01};
const uint8_t ep_extra[2] = {2, 0x25};
const usb_endpoint_descriptor eps[] = {
    {.bLength = 7, .bDescriptorType = 5, .bEndpointAddress = 0x81, .bmAttributes = 3, .wMaxPacketSize = 16,
     .bInterval = 10, .extra = ep_extra, .extralen = 2},
    {.bLength = 7, .bDescriptorType = 5, .bEndpointAddress = 0x01, .bmAttributes = 2, .wMaxPacketSize = 64,
     .bInterval = 0, .extra = nullptr, .extralen = 0},
    {.bLength = 7, .bDescriptorType = 5, .bEndpointAddress = 0x82, .bmAttributes = 2, .wMaxPacketSize = 64,
     .bInterval = 0, .extra = nullptr, .extralen = 0},
};
const usb_interface_descriptor comm_alts[] = {
    {.bLength = 9, .bDescriptorType = 4, .bInterfaceNumber = 0, .bAlternateSetting = 0, .bNumEndpoints = 1,
     .bInterfaceClass = 2, .bInterfaceSubClass = 2, .bInterfaceProtocol = 1, .iInterface = 4, .endpoint = eps,
     .extra = class_bytes, .extralen = 5},
    {.bLength = 9, .bDescriptorType = 4, .bInterfaceNumber = 0, .bAlternateSetting = 1, .bNumEndpoints = 0,
     .bInterfaceClass = 2, .bInterfaceSubClass = 2, .bInterfaceProtocol = 1, .iInterface = 0, .endpoint = nullptr,
     .extra = nullptr, .extralen = 0},
};
const usb_interface_descriptor data_alt[] = {
    {.bLength = 9, .bDescriptorType = 4, .bInterfaceNumber = 1, .bAlternateSetting = 0, .bNumEndpoints = 2,
     .bInterfaceClass = 10, .bInterfaceSubClass = 0, .bInterfaceProtocol = 0, .iInterface = 0, .endpoint = eps + 1,
     .extra = nullptr, .extralen = 0},
};
const usb_iface_assoc_descriptor assoc = {
    .bLength = 8, .bDescriptorType = 11, .bFirstInterface = 0, .bInterfaceCount = 2, .bFunctionClass = 2,
    .bFunctionSubClass = 2, .bFunctionProtocol = 1, .iFunction = 0,
};
uint8_t comm_cur = 0;
const usb_interface ifaces[] = {
    {.cur_altsetting = &comm_cur, .num_altsetting = 2, .iface_assoc = &assoc, .altsetting = comm_alts},
    {.cur_altsetting = nullptr, .num_altsetting = 1, .iface_assoc = nullptr, .altsetting = data_alt},
};
// Configuration 1: the two interfaces (9 + 8 + 9 + 5 + 7 + 2 + 9 + 9 + 7 + 7 = 72 bytes,
// more than the small control buffers hold); configuration 2: none.
const usb_config_descriptor configs[2] = {
    {.bLength = 9, .bDescriptorType = 2, .wTotalLength = 0, .bNumInterfaces = 2, .bConfigurationValue = 1,
     .iConfiguration = 0, .bmAttributes = 0xC0, .bMaxPower = 50, .interface = ifaces},
    {.bLength = 9, .bDescriptorType = 2, .wTotalLength = 0, .bNumInterfaces = 0, .bConfigurationValue = 7,
     .iConfiguration = 5, .bmAttributes = 0x80, .bMaxPower = 250, .interface = nullptr},
};
// A string longer than one descriptor can hold (126 characters), and an empty one.
const char long_string[] =
    "0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz"
    "0123456789ABCDEFGHIJKLMN";
const char *const strings[] = {"Maker", "Gadget", "", long_string, "Spare"};

const uint16_t kMps0[4] = {8, 16, 32, 64};
const uint16_t kCtrlBuf[8] = {1, 2, 7, 8, 18, 64, 128, 300};

// --- The application's callbacks ---------------------------------------------------

void on_complete(usbd_device *, usb_setup_data *) {
    if (!fake.complete_armed) fault("completion callback run twice, or for a transfer it was not set for");
    if (!fake.in_status) fault("completion callback run outside the status stage");
    fake.complete_armed = false;
}

// Answers class requests to an interface as the script says: bits 0-1 of
// the first byte NOTSUPP / HANDLED / NEXT_CALLBACK / HANDLED from its own
// constant data, bit 2 sets a completion callback; the second byte is the
// reply length (255: all that *len allows).
enum usbd_request_return_codes class_request(usbd_device *, usb_setup_data *req, uint8_t **buf, uint16_t *len,
                                             usbd_control_complete_callback *complete) {
    static const uint8_t own[40] = {0xC1, 0xA5};
    const uint8_t a = fake.answer, n = fake.answer_len;
    switch (a & 3) {
    case 0: return USBD_REQ_NOTSUPP;
    case 2: return USBD_REQ_NEXT_CALLBACK;
    default: break;
    }
    if (a & 4) {
        *complete = on_complete;
        fake.complete_armed = true;
    }
    if (!(req->bmRequestType & USB_REQ_TYPE_IN)) {
        // The host's data, *len bytes at *buf: all of it must be readable.
        volatile uint8_t sink = 0;
        for (uint16_t i = 0; i < *len; ++i) sink = sink + (*buf)[i];
        return USBD_REQ_HANDLED;
    }
    if ((a & 3) == 3) {
        *buf = const_cast<uint8_t *>(own);
        *len = uint16_t(n < sizeof own ? n : sizeof own) < *len ? uint16_t(n < sizeof own ? n : sizeof own) : *len;
        return USBD_REQ_HANDLED;
    }
    // Writes as much as the contract allows: *len bytes at *buf.
    const uint16_t w = n == 255 ? *len : (n < *len ? n : *len);
    for (uint16_t i = 0; i < w; ++i) (*buf)[i] = uint8_t(i);
    *len = w;
    return USBD_REQ_HANDLED;
}

void ep1_rx(usbd_device *d, uint8_t ep) { usbd_ep_read_packet(d, ep, fake.ep1_buf, sizeof fake.ep1_buf); }
void ep2_tx(usbd_device *d, uint8_t) { usbd_ep_write_packet(d, 0x82, fake.ep1_buf, 8); }

void set_config(usbd_device *d, uint16_t value) {
    if (value == 1) {
        usbd_ep_setup(d, 0x81, USB_ENDPOINT_ATTR_INTERRUPT, 16, nullptr);
        usbd_ep_setup(d, 0x01, USB_ENDPOINT_ATTR_BULK, 64, ep1_rx);
        usbd_ep_setup(d, 0x82, USB_ENDPOINT_ATTR_BULK, 64, ep2_tx);
    }
    usbd_register_control_callback(d, USB_REQ_TYPE_CLASS | USB_REQ_TYPE_INTERFACE,
                                   USB_REQ_TYPE_TYPE | USB_REQ_TYPE_RECIPIENT, class_request);
}

void on_reset() { fake.complete_armed = false; }

// --- The host ----------------------------------------------------------------------

void begin_transfer(const uint8_t *setup, size_t n) {
    fake.rx.assign(setup, setup + n);
    fake.rx_pending = true;
    // A control endpoint takes a SETUP whatever its STAT_RX and STAT_TX
    // (RM0008 23.4.2), and the host has abandoned the transfer before it:
    // its reply packet is gone, and so is its completion.
    fake.tx_full = false;
    fake.stalled = false;
    std::memset(fake.setup, 0, sizeof fake.setup);
    std::memcpy(fake.setup, setup, n);
    fake.in_transfer = n == 8;
    fake.data_bytes = 0;
    fake.data_done = !fake.device_to_host() && fake.w_length() == 0;
    fake.complete_armed = false;
    usbd_core_transaction(dev, 0, USB_TRANSACTION_SETUP);
    if (fake.rx_pending) fault("setup packet reported and never read");
}

// The host's IN token on endpoint 0 takes the packet there: a reply packet,
// or the status stage of a transfer without a reply.
void collect_in() {
    if (!fake.tx_full || fake.stalled) return;
    fake.tx_full = false;
    fake.in_status = !fake.device_to_host();
    usbd_core_transaction(dev, 0, USB_TRANSACTION_IN);
    if (fake.in_status) fake.in_transfer = false;  // the transfer is over
    fake.in_status = false;
}

// An OUT packet on endpoint 0: data of a host-to-device transfer, or the
// status stage (zero-length) of a device-to-host one, early or not.
void send_out(std::vector<uint8_t> pkt) {
    const bool status = fake.in_transfer && fake.device_to_host();
    const bool data = fake.in_transfer && !fake.device_to_host() && !fake.data_done;
    if (!fake.stalled && fake.nak_out) {
        // The hardware answers NAK and the host tries again later. Where
        // nothing but this packet can move the transfer on, that is a hang.
        if (status && fake.data_done && !fake.tx_full) fault("status stage refused with NAK after the whole reply");
        if (data) fault("data stage refused with NAK");
        return;
    }
    if (fake.stalled || fake.rx_pending) return;
    fake.rx = std::move(pkt);
    fake.rx_pending = true;
    if (data) {
        fake.data_bytes += uint32_t(fake.rx.size());
        if (fake.data_bytes >= fake.w_length() || fake.rx.size() < fake.mps0) fake.data_done = true;
    }
    fake.in_status = status;
    usbd_core_transaction(dev, 0, USB_TRANSACTION_OUT);
    if (status) fake.in_transfer = false;
    fake.in_status = false;
    if (fake.rx_pending) fault("endpoint 0 OUT packet reported and never read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    in = Input{data, size};
    const uint8_t setup_byte = in.byte();
    fake = Fake{};
    fake.mps0 = kMps0[setup_byte & 3];
    fake.address_before_status = setup_byte & 4;
    const uint16_t buf_size = kCtrlBuf[(setup_byte >> 3) & 7];
    dev_desc.bMaxPacketSize0 = uint8_t(fake.mps0);
    comm_cur = 0;

    std::vector<uint8_t> ctrl_buf(buf_size);
    dev = usbd_init(fake.address_before_status ? &driver_before_status : &driver_after_status, &dev_desc, configs,
                    strings, 5, ctrl_buf.data(), buf_size);
    if (setup_byte & 0x40) usbd_register_set_config_callback(dev, set_config);
    else usbd_register_control_callback(dev, USB_REQ_TYPE_CLASS | USB_REQ_TYPE_INTERFACE,
                                        USB_REQ_TYPE_TYPE | USB_REQ_TYPE_RECIPIENT, class_request);
    usbd_register_reset_callback(dev, on_reset);
    fake.resetting = true;
    usbd_core_bus_reset(dev);
    fake.resetting = false;

    while (!in.empty()) {
        const uint8_t op = in.byte();
        switch (op & 7) {
        case 0: {
            uint8_t s[8];
            for (uint8_t &b : s) b = in.byte();
            begin_transfer(s, 8);
            break;
        }
        case 1: {
            // The hardware hands the core an OUT packet only while the
            // endpoint is ready; a NAK or a STALL answers the host instead.
            const uint8_t n = uint8_t(in.byte() % (fake.mps0 + 1));
            std::vector<uint8_t> pkt(n);
            for (uint8_t &b : pkt) b = in.byte();
            send_out(std::move(pkt));
            break;
        }
        case 2: collect_in(); break;
        case 3:
            fake.tx_full = false;
            fake.rx_pending = false;
            fake.nak_out = false;
            fake.stalled = false;
            fake.in_transfer = false;
            fake.complete_armed = false;
            fake.resetting = true;
            usbd_core_bus_reset(dev);
            fake.resetting = false;
            if (fake.address != 0) fault("bus reset left a device address");
            break;
        case 4: {
            const uint8_t b = in.byte();
            const uint8_t kind = (b >> 4) & 3;
            if (kind == 3) break;
            usbd_core_transaction(dev, uint8_t(1 + (b & 15)), usbd_transaction(kind));
            break;
        }
        case 5: {
            const uint8_t n = in.byte() % 8;
            uint8_t s[8] = {};
            for (uint8_t i = 0; i < n; ++i) s[i] = in.byte();
            begin_transfer(s, n);
            if (!fake.stalled) fault("a short setup packet was not refused with a stall");
            break;
        }
        case 6: usbd_poll(dev); break;
        case 7:
            fake.answer = in.byte();
            fake.answer_len = in.byte();
            break;
        }
    }
    return 0;
}
