// The st_usbfs driver against the chip's USB model: the start-up sequence,
// packet-memory layout and COUNTn_RX encoding, packets both ways, NAK and
// stall control, and the events its poll reports to the device core.
#include <libopencm3/stm32/st_usbfs.h>
#include <libopencm3/usb/usbd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../sim/model_test.h"
#include "usbd_private.h"

namespace sim::test {
namespace {

using Bytes = std::vector<uint8_t>;
using Hs = Usb::Handshake;
const usbd_driver &drv = st_usbfs_v1_usb_driver;

constexpr uint32_t CNTR_OFF = 0x40;
constexpr uint16_t kCtrRx = 1u << 15, kCtrTx = 1u << 7, kDtogTx = 1u << 6;

uint16_t stat_rx(const Usb &u, unsigned n) { return (u.epr(n) >> 12) & 3; }
uint16_t stat_tx(const Usb &u, unsigned n) { return (u.epr(n) >> 4) & 3; }

const struct usb_device_descriptor dev_desc = {
    .bLength = 18, .bDescriptorType = 1, .bcdUSB = 0x0200, .bDeviceClass = 0, .bDeviceSubClass = 0,
    .bDeviceProtocol = 0, .bMaxPacketSize0 = 64, .idVendor = 0x1234, .idProduct = 0x5678, .bcdDevice = 0x0100,
    .iManufacturer = 0, .iProduct = 0, .iSerialNumber = 0, .bNumConfigurations = 1,
};
const struct usb_interface_descriptor no_alt[] = {{
    .bLength = 9, .bDescriptorType = 4, .bInterfaceNumber = 0, .bAlternateSetting = 0, .bNumEndpoints = 0,
    .bInterfaceClass = 0xFF, .bInterfaceSubClass = 0, .bInterfaceProtocol = 0, .iInterface = 0,
    .endpoint = nullptr, .extra = nullptr, .extralen = 0,
}};
const struct usb_interface ifaces[] = {{.cur_altsetting = nullptr, .num_altsetting = 1, .iface_assoc = nullptr,
                                        .altsetting = no_alt}};
const struct usb_config_descriptor cfg = {
    .bLength = 9, .bDescriptorType = 2, .wTotalLength = 0, .bNumInterfaces = 1, .bConfigurationValue = 1,
    .iConfiguration = 0, .bmAttributes = 0x80, .bMaxPower = 50, .interface = ifaces,
};

class UsbDriverTest : public ChipTest {
protected:
    void SetUp() override {
        clock_hse_72mhz();
        run_for(1 * kUs);
        dev = usbd_init(&drv, &dev_desc, &cfg, nullptr, 0, ctrl_buf, sizeof ctrl_buf);
    }
    Usb &usb() { return chip.usb(); }
    // The host resets the bus; the driver's poll sets endpoint 0 up again.
    void bus_reset() {
        usb().reset_begin();
        usb().reset_end();
        usbd_poll(dev);
    }
    // As after SET_CONFIGURATION with a CDC-ACM function's endpoints.
    void cdc_endpoints() {
        bus_reset();
        drv.ep_setup(dev, 0x01, USB_ENDPOINT_ATTR_BULK, 64);
        drv.ep_setup(dev, 0x82, USB_ENDPOINT_ATTR_BULK, 64);
        drv.ep_setup(dev, 0x83, USB_ENDPOINT_ATTR_INTERRUPT, 16);
    }
    uint16_t table(unsigned n, unsigned k) { return usb().pma_half(uint16_t(8 * n + 2 * k)); }

    usbd_device *dev = nullptr;
    uint8_t ctrl_buf[64];
};

// RM0008 23.4.2 start-up: the USB clock on, the transceiver powered with
// the peripheral still in reset, a wait, the reset released, BTABLE and ISTR
// cleared, then the interrupt masks.
TEST_F(UsbDriverTest, StartUpSequence) {
    EXPECT_TRUE(chip.rcc().enabled(Rcc::Bus::APB1, 23));
    EXPECT_EQ(usb().cntr(), USB_CNTR_CTRM | USB_CNTR_RESETM | USB_CNTR_SUSPM | USB_CNTR_WKUPM);
    EXPECT_EQ(rd(0x40005C50), 0u);  // BTABLE
    // The order of the CNTR writes, and the reads of the wait between them.
    std::vector<std::string> seen;
    usb().on_access([&](uint32_t off, bool write) {
        if (off != CNTR_OFF) return;
        if (write) seen.push_back(std::to_string(usb().cntr()));
        else if (!seen.empty() && seen.back()[0] != 'r') seen.push_back("r");
        else if (!seen.empty()) seen.back() += "r";
    });
    drv.init(dev);
    usb().on_access(nullptr);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "1");  // FRES, PDWN cleared
    EXPECT_GE(seen[1].size(), 40u);
    EXPECT_EQ(seen[2], "0");
    EXPECT_EQ(seen[3], std::to_string(USB_CNTR_CTRM | USB_CNTR_RESETM | USB_CNTR_SUSPM | USB_CNTR_WKUPM));
}

TEST_F(UsbDriverTest, BusResetSetsEndpointZeroUp) {
    bus_reset();
    EXPECT_EQ(usb().epr(0), USB_EP_TYPE_CONTROL | USB_EP_RX_STAT_VALID | USB_EP_TX_STAT_NAK);
    EXPECT_EQ(table(0, 0), 0x40);    // ADDR0_TX, after the 64-byte table
    EXPECT_EQ(table(0, 2), 0x80);    // ADDR0_RX
    EXPECT_EQ(table(0, 3), 0x8400);  // 64 bytes: BL_SIZE 1, NUM_BLOCK 1
    EXPECT_EQ(usb().daddr(), USB_DADDR_EF);
}

// Buffers follow each other in the order the endpoints are set up; the
// receive size is encoded in 2-byte blocks up to 62 bytes, in 32-byte blocks
// above; an endpoint that does not fit the 512 bytes is not enabled.
TEST_F(UsbDriverTest, PacketMemoryLayoutAndReceiveSizes) {
    cdc_endpoints();
    EXPECT_EQ(table(1, 2), 0xC0);
    EXPECT_EQ(table(1, 3), 0x8400);
    EXPECT_EQ(table(2, 0), 0x100);
    EXPECT_EQ(table(3, 0), 0x140);
    EXPECT_EQ(usb().epr(1), USB_EP_TYPE_BULK | USB_EP_RX_STAT_VALID | 1);
    EXPECT_EQ(usb().epr(2), USB_EP_TYPE_BULK | USB_EP_TX_STAT_NAK | 2);
    EXPECT_EQ(usb().epr(3), USB_EP_TYPE_INTERRUPT | USB_EP_TX_STAT_NAK | 3);
    const struct {
        uint8_t addr;
        uint16_t size, at, count_rx;
    } cases[] = {
        {0x04, 8, 0x150, 0x1000}, {0x05, 62, 0x158, 0x7C00}, {0x06, 63, 0x196, 0x8400}, {0x07, 96, 0x1D6, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        drv.ep_setup(dev, c.addr, USB_ENDPOINT_ATTR_BULK, c.size);
        const unsigned n = c.addr & 0x7F;
        if (!c.count_rx) {  // 0x1D6 + 96 > 512
            EXPECT_EQ(stat_rx(usb(), n), 0u);
            continue;
        }
        EXPECT_EQ(table(n, 2), c.at);
        EXPECT_EQ(table(n, 3), c.count_rx);
        EXPECT_EQ(stat_rx(usb(), n), 3u);
    }
    // The 63-byte endpoint takes a 64-byte packet: its buffer is 64 bytes.
    const Bytes full(64, 7);
    EXPECT_EQ(usb().out(0, 6, false, full.data(), full.size()), Hs::Ack);
}

TEST_F(UsbDriverTest, PacketsBothWays) {
    cdc_endpoints();
    // IN: an odd length, copied at the packet memory's stride.
    EXPECT_EQ(drv.ep_write_packet(dev, 0x82, "abc", 3), 3);
    EXPECT_EQ(stat_tx(usb(), 2), 3u);
    EXPECT_EQ(drv.ep_write_packet(dev, 0x82, "xyz", 3), 0);  // busy: the first is not collected
    EXPECT_EQ(drv.ep_write_packet(dev, 0x83, std::string(17, 'n').data(), 17), 0);  // longer than its buffer
    Usb::InReply r = usb().in(0, 2);
    EXPECT_EQ(r.hs, Hs::Ack);
    EXPECT_EQ(r.data, (Bytes{'a', 'b', 'c'}));
    EXPECT_FALSE(r.data1);
    ASSERT_TRUE(usb().epr(2) & kCtrTx);
    // Writing the next packet keeps the completion of the last for the poll.
    EXPECT_EQ(drv.ep_write_packet(dev, 0x82, "xyz", 3), 3);
    EXPECT_TRUE(usb().epr(2) & kCtrTx);
    r = usb().in(0, 2);
    EXPECT_EQ(r.data, (Bytes{'x', 'y', 'z'}));
    EXPECT_TRUE(r.data1);
    EXPECT_EQ(drv.ep_write_packet(dev, 0x82, "", 0), 0);  // a zero-length packet
    EXPECT_EQ(stat_tx(usb(), 2), 3u);
    EXPECT_EQ(usb().in(0, 2).data, Bytes{});

    // OUT: nothing waiting reads 0; a packet is read once, then the endpoint
    // is ready again; a short read drops the rest of the packet.
    char buf[64];
    EXPECT_EQ(drv.ep_read_packet(dev, 0x01, buf, 64), 0);
    ASSERT_EQ(usb().out(0, 1, false, reinterpret_cast<const uint8_t *>("hello"), 5), Hs::Ack);
    EXPECT_EQ(stat_rx(usb(), 1), 2u);  // NAK until read
    EXPECT_EQ(drv.ep_read_packet(dev, 0x01, buf, 64), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(stat_rx(usb(), 1), 3u);
    EXPECT_FALSE(usb().epr(1) & kCtrRx);
    EXPECT_EQ(drv.ep_read_packet(dev, 0x01, buf, 64), 0);
    ASSERT_EQ(usb().out(0, 1, true, reinterpret_cast<const uint8_t *>("world"), 5), Hs::Ack);
    EXPECT_EQ(drv.ep_read_packet(dev, 0x01, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "wo");
    EXPECT_EQ(drv.ep_read_packet(dev, 0x01, buf, 64), 0);
}

// NAK forced on an OUT endpoint: the host is refused until it is released,
// and reading a packet does not make the endpoint ready.
TEST_F(UsbDriverTest, NakHoldsTheHostBack) {
    cdc_endpoints();
    const uint8_t b = 'x';
    drv.ep_nak_set(dev, 0x01, 1);
    EXPECT_EQ(usb().out(0, 1, false, &b, 1), Hs::Nak);
    drv.ep_nak_set(dev, 0x01, 0);
    EXPECT_EQ(usb().out(0, 1, false, &b, 1), Hs::Ack);
    drv.ep_nak_set(dev, 0x01, 1);
    char buf[8];
    EXPECT_EQ(drv.ep_read_packet(dev, 0x01, buf, 8), 1);
    EXPECT_EQ(usb().out(0, 1, true, &b, 1), Hs::Nak);
    drv.ep_nak_set(dev, 0x01, 0);
    EXPECT_EQ(usb().out(0, 1, true, &b, 1), Hs::Ack);
    drv.ep_nak_set(dev, 0x82, 1);  // IN: ignored
    EXPECT_EQ(stat_tx(usb(), 2), 2u);
}

// A halted endpoint answers STALL; resuming restarts its data toggle.
TEST_F(UsbDriverTest, StallAndResume) {
    cdc_endpoints();
    ASSERT_EQ(drv.ep_write_packet(dev, 0x82, "a", 1), 1);
    ASSERT_EQ(usb().in(0, 2).hs, Hs::Ack);  // DTOG_TX is now 1
    ASSERT_TRUE(usb().epr(2) & kDtogTx);
    drv.ep_stall_set(dev, 0x82, 1);
    EXPECT_EQ(drv.ep_stall_get(dev, 0x82), 1);
    EXPECT_EQ(usb().in(0, 2).hs, Hs::Stall);
    drv.ep_stall_set(dev, 0x82, 0);
    EXPECT_EQ(drv.ep_stall_get(dev, 0x82), 0);
    ASSERT_EQ(drv.ep_write_packet(dev, 0x82, "b", 1), 1);
    EXPECT_FALSE(usb().in(0, 2).data1);  // DATA0 again

    const uint8_t b = 'x';
    drv.ep_stall_set(dev, 0x01, 1);
    EXPECT_EQ(usb().out(0, 1, false, &b, 1), Hs::Stall);
    drv.ep_stall_set(dev, 0x01, 0);
    EXPECT_EQ(usb().out(0, 1, false, &b, 1), Hs::Ack);

    // Endpoint 0 stalls both ways.
    drv.ep_stall_set(dev, 0x00, 1);
    EXPECT_EQ(stat_rx(usb(), 0), 1u);
    EXPECT_EQ(stat_tx(usb(), 0), 1u);
}

// An IN completion that comes while the poll is still running its callback
// for the previous one stays pending for the next poll: no completion is
// lost, and none is reported twice in one poll.
int completions = 0;
Usb *model = nullptr;
void collect_next(usbd_device *d, uint8_t) {
    ++completions;
    if (completions == 1) {
        usbd_ep_write_packet(d, 0x82, "2", 1);
        model->in(0, 2);  // the host takes it before this poll has ended
    }
}

TEST_F(UsbDriverTest, CompletionDuringThePollIsKeptForTheNext) {
    bus_reset();
    model = &usb();
    usbd_ep_setup(dev, 0x82, USB_ENDPOINT_ATTR_BULK, 64, collect_next);
    ASSERT_EQ(usbd_ep_write_packet(dev, 0x82, "1", 1), 1);
    ASSERT_EQ(usb().in(0, 2).hs, Hs::Ack);
    usbd_poll(dev);
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(usb().epr(2) & kCtrTx);
    usbd_poll(dev);
    EXPECT_EQ(completions, 2);
    EXPECT_FALSE(usb().epr(2) & kCtrTx);
}

// The poll turns the peripheral's events into the core's: a control read
// through the model, and SET_ADDRESS taking effect after its status stage.
TEST_F(UsbDriverTest, PollDrivesControlTransfers) {
    bus_reset();
    ASSERT_EQ(usb().setup(0, 0, {0x80, 6, 0, 1, 0, 0, 64, 0}), Hs::Ack);
    usbd_poll(dev);
    Usb::InReply r = usb().in(0, 0);
    ASSERT_EQ(r.hs, Hs::Ack);
    EXPECT_TRUE(r.data1);
    EXPECT_EQ(r.data, Bytes(reinterpret_cast<const uint8_t *>(&dev_desc),
                            reinterpret_cast<const uint8_t *>(&dev_desc) + 18));
    EXPECT_EQ(usb().out(0, 0, true, nullptr, 0), Hs::Nak);  // status OUT before the poll saw the IN
    usbd_poll(dev);
    EXPECT_EQ(usb().out(0, 0, true, nullptr, 0), Hs::Ack);
    usbd_poll(dev);

    ASSERT_EQ(usb().setup(0, 0, {0x00, 5, 9, 0, 0, 0, 0, 0}), Hs::Ack);
    usbd_poll(dev);
    r = usb().in(0, 0);  // the zero-length status packet, still at address 0
    EXPECT_EQ(r.hs, Hs::Ack);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(usb().daddr(), USB_DADDR_EF);
    usbd_poll(dev);
    EXPECT_EQ(usb().daddr(), USB_DADDR_EF | 9);
    // A request for a descriptor the device lacks is stalled at its new address.
    ASSERT_EQ(usb().setup(9, 0, {0x80, 6, 0, 6, 0, 0, 10, 0}), Hs::Ack);
    usbd_poll(dev);
    EXPECT_EQ(usb().in(9, 0).hs, Hs::Stall);
}

}  // namespace
}  // namespace sim::test
