// The data path over /dev/ttyACM0: commands and replies, the packet and
// zero-length-packet rules on the bulk IN endpoint, output while the port is
// closed, long bursts both ways, and the hand-over of received packets.
#include <cstring>
#include <string>

#include <libopencm3/stm32/usart.h>

#include "cdcacm.h"
#include "main.h"
#include "uart.h"
#include "replies.h"
#include "usb_fixture.h"

using namespace sim;
using sim::test::UsbTest;

namespace {

// A pseudo-random mix of command bytes that each answer with their own echo.
std::string echo_commands(size_t n, uint32_t seed) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s.push_back("dm\n\r"[(seed >> 16) & 3]);
    }
    return s;
}

uint16_t stat_tx(const Usb &usb, unsigned ep) { return (usb.epr(ep) >> 4) & 3; }
uint16_t count_tx(const Usb &usb, unsigned ep) { return usb.pma_half(uint16_t(8 * ep + 2)) & 0x3FF; }

}  // namespace

TEST_F(UsbTest, TimeCommandOverUsb) {
    open_port();
    const uint32_t sent_at = Timer;
    const std::string reply = usb_exchange("T");
    long long ovf = -1, timer = -1;
    char tail[3] = {};
    int used = 0;
    ASSERT_EQ(std::sscanf(reply.c_str(), "%lld %lld%2c%n", &ovf, &timer, tail, &used), 3) << reply;
    EXPECT_EQ(size_t(used), reply.size()) << reply;
    EXPECT_STREQ(tail, "\nT");
    EXPECT_EQ(ovf, 0);
    EXPECT_GE(timer, sent_at);
    EXPECT_LE(timer, sent_at + 3);
    EXPECT_EQ(lastsendfun, usb_send);
}

// 'u' answers on the link it came from, with the state of the USB port.
TEST_F(UsbTest, UsbStatusCommandOnBothLinks) {
    EXPECT_EQ(exchange("u", 5 * kMs), "\nUSB disconnected\nu");  // USART1, no program on the port
    open_port();
    EXPECT_EQ(usb_exchange("u"), "\nUSB connected\nu");
    EXPECT_EQ(exchange("u", 5 * kMs), "\nUSB connected\nu");  // USART1, while the port is open
    host().close();
    settle();
    EXPECT_EQ(exchange("u", 5 * kMs), "\nUSB disconnected\nu");
}

// Storing the 64th byte sends a full packet at once, from whatever context
// stores it (here a handler, where no SysTick flush can come in between);
// the 65th starts a new buffer.
TEST_F(UsbTest, SixtyFourthByteSendsAFullPacketAtOnce) {
    open_port();
    const Usb &usb = board.chip().usb();
    uint8_t ptr_at_63 = 0, ptr_at_64 = 0, ptr_at_65 = 0;
    uint16_t stat_at_63 = 0, stat_at_64 = 0, count_at_64 = 0;
    inject_outside_stack([&] {
        for (int i = 0; i < 63; ++i) usb_send(uint8_t('A' + i % 26));
        ptr_at_63 = USB_Tx_ptr;
        stat_at_63 = stat_tx(usb, 2);
        usb_send('#');
        ptr_at_64 = USB_Tx_ptr;
        stat_at_64 = stat_tx(usb, 2);
        count_at_64 = count_tx(usb, 2);
        usb_send('!');
        ptr_at_65 = USB_Tx_ptr;
    });
    EXPECT_EQ(ptr_at_63, 63);
    EXPECT_EQ(stat_at_63, 2u);  // NAK: nothing handed to the endpoint yet
    EXPECT_EQ(ptr_at_64, 0);
    EXPECT_EQ(stat_at_64, 3u);  // VALID: the packet waits for the host's IN token
    EXPECT_EQ(count_at_64, 64u);
    EXPECT_EQ(ptr_at_65, 1);
    ASSERT_TRUE(board.run_until([&] { return usb_rec.received().size() == 65; }, 10 * kMs));
    std::string want;
    for (int i = 0; i < 63; ++i) want.push_back(char('A' + i % 26));
    EXPECT_EQ(usb_rec.received(), want + "#!");
}

// A reply that ends exactly on a full packet reaches a Linux reader: the
// firmware ends the transfer with a zero-length packet. A short last packet
// needs none.
TEST_F(UsbTest, ReplyEndingOnAFullPacketIsEndedByAZeroLengthPacket) {
    open_port();
    const struct {
        size_t bytes, zlps;
    } cases[] = {{64, 1}, {63, 0}, {1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string in = echo_commands(c.bytes, uint32_t(c.bytes));
        const uint64_t zlp_before = host().stats().bulk_in_zlp;
        // The host's 128-byte URB completes on a short packet or when full:
        // without the zero-length packet the 64 bytes would never arrive.
        EXPECT_EQ(usb_exchange(in), in);
        EXPECT_EQ(host().stats().bulk_in_zlp - zlp_before, c.zlps);
    }
}

// Output produced while no program holds the port open is dropped at the
// next flush; none of it reaches a later open.
TEST_F(UsbTest, OutputWhileClosedIsDropped) {
    open_port();
    host().close();
    settle();
    ASSERT_EQ(USB_connected, 0);
    for (const char *text : {"short\n", "a text longer than one packet, so that usb_send flushes it itself\n"})
        inject_outside_stack([text] { prnt(text, usb_send); });
    board.run_for(5 * kMs);
    EXPECT_EQ(USB_Tx_ptr, 0);
    usb_rec.clear_received();
    open_port();
    board.run_for(20 * kMs);
    EXPECT_EQ(usb_rec.received(), "");
    EXPECT_EQ(usb_exchange("u"), "\nUSB connected\nu");
}

// 1000 command bytes written at once: the host's packets wait in the
// endpoint (NAK) while the 64-byte receive buffer is full, and the 1000
// echoes leave in full packets; nothing is lost, nothing reordered.
TEST_F(UsbTest, ThousandByteBurstBothWays) {
    open_port();
    const std::string in = echo_commands(1000, 7);
    EXPECT_EQ(usb_exchange(in, 5 * kMs), in);
    EXPECT_EQ(usb_tx_dropped, 0u);
}

// Replies of about ten bytes per command byte: the interpreter spends long in
// usb_send, the SysTick handler polls meanwhile, and the packets that come in
// during the interpretation are kept for the next hand-over.
TEST_F(UsbTest, CommandsArrivingDuringInterpretationAreNotLost) {
    open_port();
    const std::string reply = usb_exchange(std::string(150, 'T'), 5 * kMs);
    // The host's later packets were refused with NAK meanwhile, and sent again.
    EXPECT_GT(host().stats().bulk_out_naks, 0u);
    EXPECT_TRUE(sim::test::time_replies_in_order(reply, 150));
}

// Two packets that arrive before the main loop runs (polled from a handler
// that holds it off, as SysTick would) are handed to the interpreter
// together, in order.
TEST_F(UsbTest, TwoPacketsBeforeTheMainLoopRunsAreInterpretedTogether) {
    open_port();
    std::string seen;
    usb_rec.clear_received();
    inject_outside_stack([&] {
        host().write("d");
        host().write("m\n");
        const Time end = machine().sched.now() + 20 * kMs;
        while (usbdatalen < 3 && machine().sched.now() < end) {
            if (usb_stack_enter()) {
                usbd_poll(usbd_dev);
                usb_stack_leave();
            }
        }
        seen.assign(usbdatabuf, size_t(usbdatalen));
    });
    EXPECT_EQ(seen, "dm\n");
    EXPECT_GE(host().stats().bulk_out_packets, 2u);
    ASSERT_TRUE(board.run_until([&] { return usb_rec.received().size() >= 3; }, 10 * kMs));
    EXPECT_EQ(usb_rec.received(), "dm\n");
}

// With the receive buffer full and the main loop held off, the next packet
// waits in the firmware and the ones after it in the host (NAK); when the
// main loop runs again, every byte is interpreted in order.
TEST_F(UsbTest, FullReceiveBufferHoldsTheHostBackInsteadOfDropping) {
    open_port();
    const std::string in = echo_commands(300, 3);
    int len_held = 0;
    uint16_t stat_rx_held = 0;
    size_t pending_held = 0;
    inject_outside_stack([&] {
        host().write(in);
        const Time end = machine().sched.now() + 20 * kMs;
        while (machine().sched.now() < end) {
            if (usb_stack_enter()) {
                usbd_poll(usbd_dev);
                usb_stack_leave();
            }
        }
        len_held = usbdatalen;
        stat_rx_held = (board.chip().usb().epr(1) >> 12) & 3;
        pending_held = host().write_pending();
    });
    EXPECT_EQ(len_held, 64);
    EXPECT_EQ(stat_rx_held, 2u);         // NAK
    EXPECT_EQ(pending_held, 300u - 128);  // 64 in usbdatabuf, 64 taken from the endpoint, the rest in the host
    usb_rec.clear_received();
    ASSERT_TRUE(board.run_until([&] { return usb_rec.received().size() >= in.size(); }, 50 * kMs));
    EXPECT_EQ(usb_rec.received(), in);
}

// Bytes from USB and from USART1 in the same pass: USB first. '+' right
// after reset is accepted once; the second '+' is answered '?'.
TEST_F(UsbTest, UsbIsInterpretedBeforeUsartOneInTheSamePass) {
    open_port();
    uart1_rec.clear();
    inject_outside_stack([&] {
        host().write("+");
        const Time end = machine().sched.now() + 20 * kMs;
        while (usbdatalen < 1 && machine().sched.now() < end) {
            if (usb_stack_enter()) {
                usbd_poll(usbd_dev);
                usb_stack_leave();
            }
        }
        fill_uart_RXbuff(USART1, '+');
    });
    ASSERT_TRUE(board.run_until([&] { return usb_rec.received().size() == 1 && !uart1_rec.received().empty(); },
                                20 * kMs));
    EXPECT_EQ(usb_rec.received(), "+");
    EXPECT_EQ(uart1_rec.received(), "?");
}
