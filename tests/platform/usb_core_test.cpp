// The USB device core on its own, over a fake controller driver: control
// transfers (USB 2.0 8.5.3), the standard requests (9.4), descriptor
// assembly and strings, request dispatch to the application's callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "usbd_private.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The fake controller: packets the "host" put into OUT endpoints, packets
// the core wrote to IN endpoints, and what the core asked of the hardware.
struct Fake {
    std::deque<Bytes> rx[8];
    std::vector<Bytes> tx[8];
    std::vector<std::string> calls;
    bool stalled_in[8] = {}, stalled_out[8] = {};
    int address = -1;
    int polls = 0;
    usbd_device *nested = nullptr;
} fake;

void f_init(usbd_device *) { fake.calls.push_back("init"); }
void f_poll(usbd_device *) {
    ++fake.polls;
    if (fake.nested) usbd_poll(fake.nested);  // a poll from inside a poll
}
void f_set_address(usbd_device *, uint8_t a) { fake.address = a; }
void f_ep_setup(usbd_device *, uint8_t addr, uint8_t type, uint16_t max) {
    fake.calls.push_back("setup " + std::to_string(addr) + " " + std::to_string(type) + " " + std::to_string(max));
}
void f_ep_reset(usbd_device *) { fake.calls.push_back("reset endpoints"); }
void f_stall_set(usbd_device *, uint8_t addr, uint8_t s) {
    const unsigned n = addr & 0x7F;
    if ((addr & 0x80) || n == 0) fake.stalled_in[n] = s;
    if (!(addr & 0x80)) fake.stalled_out[n] = s;
}
uint8_t f_stall_get(usbd_device *, uint8_t addr) {
    return (addr & 0x80) ? fake.stalled_in[addr & 0x7F] : fake.stalled_out[addr & 0x7F];
}
void f_nak_set(usbd_device *, uint8_t, uint8_t) {}
uint16_t f_write(usbd_device *, uint8_t addr, const void *buf, uint16_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    fake.tx[addr & 0x7F].push_back(Bytes(p, p + len));
    fake.stalled_in[addr & 0x7F] = false;
    return len;
}
uint16_t f_read(usbd_device *, uint8_t addr, void *buf, uint16_t len) {
    auto &q = fake.rx[addr & 0x7F];
    if (q.empty()) return 0;
    const Bytes b = q.front();
    q.pop_front();
    const uint16_t n = uint16_t(std::min<size_t>(len, b.size()));
    if (n) std::memcpy(buf, b.data(), n);
    fake.stalled_out[addr & 0x7F] = false;
    return n;
}

const usbd_driver fake_driver = {
    .init = f_init,
    .poll = f_poll,
    .set_address = f_set_address,
    .ep_setup = f_ep_setup,
    .ep_reset = f_ep_reset,
    .ep_stall_set = f_stall_set,
    .ep_stall_get = f_stall_get,
    .ep_nak_set = f_nak_set,
    .ep_write_packet = f_write,
    .ep_read_packet = f_read,
    .set_address_before_status = false,
};

// bMaxPacketSize0 8, so that replies take several packets.
const struct usb_device_descriptor dev_desc = {
    .bLength = 18, .bDescriptorType = 1, .bcdUSB = 0x0200, .bDeviceClass = 0xFF, .bDeviceSubClass = 0,
    .bDeviceProtocol = 0, .bMaxPacketSize0 = 8, .idVendor = 0x1234, .idProduct = 0x5678, .bcdDevice = 0x0100,
    .iManufacturer = 1, .iProduct = 2, .iSerialNumber = 0, .bNumConfigurations = 1,
};
const uint8_t class_bytes[3] = {3, 0x24, 0x42};
const struct usb_endpoint_descriptor eps[] = {
    {.bLength = 7, .bDescriptorType = 5, .bEndpointAddress = 0x81, .bmAttributes = 2, .wMaxPacketSize = 64,
     .bInterval = 0, .extra = nullptr, .extralen = 0},
    {.bLength = 7, .bDescriptorType = 5, .bEndpointAddress = 0x02, .bmAttributes = 2, .wMaxPacketSize = 64,
     .bInterval = 0, .extra = nullptr, .extralen = 0},
};
const struct usb_interface_descriptor alt0[] = {{
    .bLength = 9, .bDescriptorType = 4, .bInterfaceNumber = 0, .bAlternateSetting = 0, .bNumEndpoints = 2,
    .bInterfaceClass = 0xFF, .bInterfaceSubClass = 0, .bInterfaceProtocol = 0, .iInterface = 0, .endpoint = eps,
    .extra = class_bytes, .extralen = 3,
}};
const struct usb_interface ifaces[] = {{.cur_altsetting = nullptr, .num_altsetting = 1, .iface_assoc = nullptr,
                                        .altsetting = alt0}};
// 9 + 9 + 3 + 7 + 7 = 35 bytes.
const struct usb_config_descriptor cfg = {
    .bLength = 9, .bDescriptorType = 2, .wTotalLength = 0, .bNumInterfaces = 1, .bConfigurationValue = 1,
    .iConfiguration = 0, .bmAttributes = 0xC0, .bMaxPower = 50, .interface = ifaces,
};
const char *const strings[] = {"Ab", "Cd3"};

const Bytes kConfig = {9, 2, 35, 0, 1, 1, 0, 0xC0, 50,  9, 4, 0, 0, 2, 0xFF, 0, 0, 0, 3, 0x24, 0x42,
                       7, 5, 0x81, 2, 64, 0, 0, 7, 5, 0x02, 2, 64, 0, 0};

class UsbCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake = Fake{};
        dev = usbd_init(&fake_driver, &dev_desc, &cfg, strings, 2, ctrl_buf, sizeof ctrl_buf);
        usbd_core_bus_reset(dev);
        fake.calls.clear();
    }

    struct Result {
        bool stalled = false;
        Bytes data;                // IN data received
        std::vector<size_t> packets;  // sizes of the IN data packets
    };

    // One control transfer as a host runs it: setup, data packets while the
    // device sends them (IN: until a short packet or wLength; OUT: in
    // packets of 8), status.
    Result transfer(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length, Bytes out = {}) {
        Result r;
        fake.tx[0].clear();
        fake.rx[0].push_back({type, request, uint8_t(value), uint8_t(value >> 8), uint8_t(index), uint8_t(index >> 8),
                              uint8_t(length), uint8_t(length >> 8)});
        usbd_core_transaction(dev, 0, USB_TRANSACTION_SETUP);
        auto stalled = [&] { return fake.stalled_in[0] && fake.stalled_out[0]; };
        if (stalled()) return r.stalled = true, r;
        if ((type & 0x80) && length) {
            for (size_t taken = 0; taken < fake.tx[0].size(); ++taken) {
                const Bytes p = fake.tx[0][taken];  // a copy: the next packet may move the vector
                r.packets.push_back(p.size());
                r.data.insert(r.data.end(), p.begin(), p.end());
                usbd_core_transaction(dev, 0, USB_TRANSACTION_IN);
                if (stalled()) return r.stalled = true, r;
                if (p.size() < 8 || r.data.size() == length) break;
            }
            fake.rx[0].push_back({});  // status: zero-length OUT
            usbd_core_transaction(dev, 0, USB_TRANSACTION_OUT);
            if (stalled()) r.stalled = true;
            return r;
        }
        for (size_t i = 0; i < out.size(); i += 8) {
            fake.rx[0].push_back(Bytes(out.begin() + long(i), out.begin() + long(std::min(out.size(), i + 8))));
            usbd_core_transaction(dev, 0, USB_TRANSACTION_OUT);
            if (stalled()) return r.stalled = true, r;
        }
        // Status: the device sends a zero-length IN packet.
        if (fake.tx[0].size() != 1 || !fake.tx[0][0].empty()) return r.stalled = true, r;
        usbd_core_transaction(dev, 0, USB_TRANSACTION_IN);
        return r;
    }

    uint8_t ctrl_buf[64];
    usbd_device *dev = nullptr;
};

Bytes utf16(const char *s) {
    Bytes b = {uint8_t(2 + 2 * std::strlen(s)), 3};
    for (; *s; ++s) b.insert(b.end(), {uint8_t(*s), 0});
    return b;
}

// GET_DESCRIPTOR: what is sent, cut at wLength, in packets of 8 with a
// zero-length packet when the reply ends on a full packet short of wLength.
TEST_F(UsbCoreTest, GetDescriptor) {
    const Bytes device(reinterpret_cast<const uint8_t *>(&dev_desc), reinterpret_cast<const uint8_t *>(&dev_desc) + 18);
    const Bytes config32(kConfig.begin(), kConfig.begin() + 32);
    const struct {
        const char *what;
        uint16_t value, index, length;
        std::optional<Bytes> reply;  // none: stalled
        std::vector<size_t> packets;
    } cases[] = {
        {"device, 64 asked", 0x0100, 0, 64, device, {8, 8, 2}},
        {"device, 8 asked", 0x0100, 0, 8, Bytes(device.begin(), device.begin() + 8), {8}},
        {"configuration, header only", 0x0200, 0, 9, Bytes(kConfig.begin(), kConfig.begin() + 9), {8, 1}},
        {"configuration, all", 0x0200, 0, 255, kConfig, {8, 8, 8, 8, 3}},
        {"configuration, cut on a packet boundary", 0x0200, 0, 32, config32, {8, 8, 8, 8}},
        {"configuration 1 does not exist", 0x0201, 0, 255, std::nullopt, {}},
        {"languages", 0x0300, 0, 255, Bytes{4, 3, 0x09, 0x04}, {4}},
        {"string 1", 0x0301, 0x0409, 255, utf16("Ab"), {6}},
        {"string 2, cut", 0x0302, 0x0409, 5, Bytes{8, 3, 'C', 0, 'd'}, {5}},
        {"string 2, exactly one packet short of wLength", 0x0302, 0x0409, 255, utf16("Cd3"), {8, 0}},
        {"string 3 does not exist", 0x0303, 0x0409, 255, std::nullopt, {}},
        {"string 1 in another language", 0x0301, 0x0407, 255, std::nullopt, {}},
        {"device qualifier: full speed only", 0x0600, 0, 10, std::nullopt, {}},
        {"other-speed configuration", 0x0700, 0, 255, std::nullopt, {}},
        {"BOS", 0x0F00, 0, 5, std::nullopt, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = transfer(0x80, 6, c.value, c.index, c.length);
        EXPECT_EQ(r.stalled, !c.reply.has_value());
        if (!c.reply) continue;
        EXPECT_EQ(r.data, *c.reply);
        EXPECT_EQ(r.packets, c.packets);
    }
}

TEST_F(UsbCoreTest, AddressAppliesAfterTheStatusStage) {
    fake.rx[0].push_back({0x00, 5, 7, 0, 0, 0, 0, 0});
    usbd_core_transaction(dev, 0, USB_TRANSACTION_SETUP);
    ASSERT_EQ(fake.tx[0].size(), 1u);  // the zero-length status packet
    EXPECT_EQ(fake.address, 0);        // still 0: the status stage runs at the old address
    usbd_core_transaction(dev, 0, USB_TRANSACTION_IN);
    EXPECT_EQ(fake.address, 7);
    EXPECT_TRUE(transfer(0x00, 5, 128, 0, 0).stalled);  // 7 bits only
}

std::vector<uint16_t> config_calls;
int class_calls = 0;
enum usbd_request_return_codes class_cb(usbd_device *, struct usb_setup_data *req, uint8_t **buf, uint16_t *len,
                                        usbd_control_complete_callback *) {
    ++class_calls;
    switch (req->bRequest) {
    case 1:  // answers two bytes
        (*buf)[0] = 0xAA;
        (*buf)[1] = 0xBB;
        *len = 2;
        return USBD_REQ_HANDLED;
    case 2: return USBD_REQ_NOTSUPP;
    case 3: return USBD_REQ_NEXT_CALLBACK;
    case 4: {  // takes the host's data and echoes its length in the next request
        static uint16_t got = 0;
        got = *len;
        (void)got;
        return (*len == 20 && (*buf)[19] == 19) ? USBD_REQ_HANDLED : USBD_REQ_NOTSUPP;
    }
    default: return USBD_REQ_NOTSUPP;
    }
}
void set_config_cb(usbd_device *d, uint16_t value) {
    config_calls.push_back(value);
    usbd_register_control_callback(d, 0x21, 0x7F, class_cb);
}

TEST_F(UsbCoreTest, SetConfigurationRunsTheCallbacksAndResetsEndpoints) {
    ASSERT_EQ(usbd_register_set_config_callback(dev, set_config_cb), 0);
    ASSERT_EQ(usbd_register_set_config_callback(dev, set_config_cb), 0);  // the same one again: no second entry
    ASSERT_EQ(usbd_register_control_callback(dev, 0x21, 0x7F, class_cb), 0);
    EXPECT_EQ(transfer(0x80, 8, 0, 0, 1).data, Bytes{0});  // GET_CONFIGURATION: unconfigured
    EXPECT_TRUE(transfer(0x81, 10, 0, 0, 1).stalled);       // GET_INTERFACE needs a configuration
    EXPECT_FALSE(transfer(0x00, 9, 1, 0, 0).stalled);
    EXPECT_EQ(config_calls, (std::vector<uint16_t>{1}));
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"reset endpoints"}));
    EXPECT_EQ(transfer(0x80, 8, 0, 0, 1).data, Bytes{1});
    EXPECT_EQ(transfer(0x81, 10, 0, 0, 1).data, Bytes{0});
    EXPECT_TRUE(transfer(0x00, 9, 2, 0, 0).stalled);  // no configuration 2
    EXPECT_EQ(config_calls.size(), 1u);
    EXPECT_FALSE(transfer(0x00, 9, 0, 0, 0).stalled);  // back to unconfigured: the callbacks run too
    EXPECT_EQ(config_calls, (std::vector<uint16_t>{1, 0}));
    EXPECT_EQ(transfer(0x80, 8, 0, 0, 1).data, Bytes{0});
    // The control callbacks were forgotten and registered again by set_config_cb: exactly one runs.
    class_calls = 0;
    EXPECT_EQ(transfer(0xA1, 1, 0, 0, 2).data, (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(class_calls, 1);
}

TEST_F(UsbCoreTest, ClassRequestsGoToTheMatchingCallback) {
    ASSERT_EQ(usbd_register_control_callback(dev, 0x21, 0x7F, class_cb), 0);
    const struct {
        const char *what;
        uint8_t type, request;
        uint16_t length;
        Bytes out;
        bool stalled;
        Bytes reply;
        int calls;
    } cases[] = {
        {"device-to-host, handled", 0xA1, 1, 8, {}, false, {0xAA, 0xBB}, 1},
        {"device-to-host, one byte asked", 0xA1, 1, 1, {}, false, {0xAA}, 1},
        {"refused", 0x21, 2, 0, {}, true, {}, 1},
        {"passed on: no standard class request either", 0x21, 3, 0, {}, true, {}, 1},
        {"host-to-device data in three packets", 0x21, 4, 20, Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, false, {}, 1},
        {"to an endpoint: not matched", 0x22, 1, 8, {}, true, {}, 0},
        {"vendor: not matched", 0xC1, 1, 8, {}, true, {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        class_calls = 0;
        const Result r = transfer(c.type, c.request, 0, 0, c.length, c.out);
        EXPECT_EQ(r.stalled, c.stalled);
        EXPECT_EQ(r.data, c.reply);
        EXPECT_EQ(class_calls, c.calls);
    }
}

// The data stage of a host-to-device request: the handler runs once all of
// it has come; a short packet or more data than the control buffer holds
// is refused.
TEST_F(UsbCoreTest, HostToDeviceDataStage) {
    ASSERT_EQ(usbd_register_control_callback(dev, 0x21, 0x7F, class_cb), 0);
    class_calls = 0;
    fake.rx[0].push_back({0x21, 4, 0, 0, 0, 0, 20, 0});
    usbd_core_transaction(dev, 0, USB_TRANSACTION_SETUP);
    fake.rx[0].push_back(Bytes(8, 1));
    usbd_core_transaction(dev, 0, USB_TRANSACTION_OUT);
    fake.rx[0].push_back(Bytes(3, 1));  // short: 8 + 3 of 20
    usbd_core_transaction(dev, 0, USB_TRANSACTION_OUT);
    EXPECT_TRUE(fake.stalled_in[0] && fake.stalled_out[0]);
    EXPECT_EQ(class_calls, 0);
    EXPECT_TRUE(transfer(0x21, 4, 0, 0, 65, Bytes(65, 0)).stalled);  // the control buffer has 64 bytes
    EXPECT_EQ(class_calls, 0);
}

// A setup packet ends whatever transfer was under way (USB 2.0 8.5.3).
TEST_F(UsbCoreTest, SetupAbortsATransferInProgress) {
    fake.rx[0].push_back({0x80, 6, 0, 2, 0, 0, 255, 0});
    usbd_core_transaction(dev, 0, USB_TRANSACTION_SETUP);
    ASSERT_EQ(fake.tx[0].size(), 1u);  // the first 8 of 35 bytes
    const Result r = transfer(0x80, 0, 0, 0, 2);  // GET_STATUS
    EXPECT_FALSE(r.stalled);
    EXPECT_EQ(r.data, (Bytes{1, 0}));  // self-powered, as bmAttributes 0xC0 says
}

TEST_F(UsbCoreTest, StatusAndFeatures) {
    EXPECT_FALSE(transfer(0x00, 9, 1, 0, 0).stalled);
    const struct {
        const char *what;
        uint8_t type, request;
        uint16_t value, index, length;
        bool stalled;
        Bytes reply;
    } cases[] = {
        {"interface status", 0x81, 0, 0, 0, 2, false, {0, 0}},
        {"interface 1 does not exist", 0x81, 0, 0, 1, 2, true, {}},
        {"endpoint 0x81 running", 0x82, 0, 0, 0x81, 2, false, {0, 0}},
        {"halt endpoint 0x81", 0x02, 3, 0, 0x81, 0, false, {}},
        {"endpoint 0x81 halted", 0x82, 0, 0, 0x81, 2, false, {1, 0}},
        {"endpoint 0x02 still running", 0x82, 0, 0, 0x02, 2, false, {0, 0}},
        {"clear the halt", 0x02, 1, 0, 0x81, 0, false, {}},
        {"endpoint 0x81 running again", 0x82, 0, 0, 0x81, 2, false, {0, 0}},
        {"a feature other than halt", 0x02, 3, 1, 0x81, 0, true, {}},
        {"remote wake-up: not supported", 0x00, 3, 1, 0, 0, true, {}},
        {"test mode: not supported", 0x00, 3, 2, 0, 0, true, {}},
        {"SET_DESCRIPTOR", 0x00, 7, 0x0100, 0, 0, true, {}},
        {"SET_INTERFACE to the only setting", 0x01, 11, 0, 0, 0, false, {}},
        {"SET_INTERFACE to a setting that does not exist", 0x01, 11, 1, 0, 0, true, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = transfer(c.type, c.request, c.value, c.index, c.length);
        EXPECT_EQ(r.stalled, c.stalled);
        EXPECT_EQ(r.data, c.reply);
    }
}

// usbd_poll entered again while it runs (from a handler that interrupted it,
// or from one of its callbacks) returns at once.
TEST_F(UsbCoreTest, PollIsNotReentered) {
    fake.nested = dev;
    fake.polls = 0;
    usbd_poll(dev);
    EXPECT_EQ(fake.polls, 1);
    fake.nested = nullptr;
    usbd_poll(dev);
    EXPECT_EQ(fake.polls, 2);
}

// The bus reset puts endpoint 0 back at address 0 and forgets the configuration.
TEST_F(UsbCoreTest, BusResetSetsEndpointZeroUpAtAddressZero) {
    EXPECT_FALSE(transfer(0x00, 9, 1, 0, 0).stalled);
    fake.calls.clear();
    fake.address = 9;
    usbd_core_bus_reset(dev);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"setup 0 0 8"}));
    EXPECT_EQ(fake.address, 0);
    EXPECT_EQ(transfer(0x80, 8, 0, 0, 1).data, Bytes{0});
}

}  // namespace

namespace {

uint16_t room_seen = 0;
enum usbd_request_return_codes room_cb(usbd_device *, struct usb_setup_data *, uint8_t **buf, uint16_t *len,
                                       usbd_control_complete_callback *) {
    room_seen = *len;
    for (uint16_t i = 0; i < *len; ++i) (*buf)[i] = uint8_t(0x10 + i);  // all the room it is given
    return USBD_REQ_HANDLED;
}

}  // namespace

// A handler is given the room in the control buffer, not the host's wLength:
// with a small buffer, a standard reply that does not fit is refused and a
// class handler's reply stops at the buffer's end; the device descriptor,
// sent from its table, is not cut. (The buffer is a heap block of its exact
// size, so a write past it stops the sanitized run.)
TEST_F(UsbCoreTest, HandlersAreGivenTheRoomInTheControlBuffer) {
    std::vector<uint8_t> small(1);
    dev = usbd_init(&fake_driver, &dev_desc, &cfg, strings, 2, small.data(), uint16_t(small.size()));
    usbd_core_bus_reset(dev);
    ASSERT_EQ(usbd_register_control_callback(dev, 0x21, 0x7F, room_cb), 0);
    EXPECT_TRUE(transfer(0x80, 0, 0, 0, 2).stalled);                    // GET_STATUS needs 2 bytes
    EXPECT_EQ(transfer(0x80, 8, 0, 0, 64).data, Bytes{0});              // GET_CONFIGURATION fits
    EXPECT_EQ(transfer(0x80, 6, 0x0100, 0, 64).data.size(), 18u);       // the device descriptor, whole
    const Result r = transfer(0xA1, 1, 0, 0, 64);
    EXPECT_EQ(room_seen, 1);
    EXPECT_EQ(r.data, Bytes{0x10});
}
