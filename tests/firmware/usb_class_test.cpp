// The CDC-ACM class requests: control-line state with its notification, the
// line codings and their effect on USART1, the requests that are refused,
// and the trace of each on USART1.
#include <cstring>
#include <vector>

#include "cdcacm.h"
#include "uart.h"
#include "usb_fixture.h"

using namespace sim;
using sim::test::uart_text;
using sim::test::UsbTest;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes coding(uint32_t rate, uint8_t stop, uint8_t parity, uint8_t bits) {
    return {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16), uint8_t(rate >> 24), stop, parity, bits};
}

Bytes current_coding() {
    Bytes b(7);
    std::memcpy(b.data(), &linecoding, 7);
    return b;
}

// The notification the firmware answers SET_CONTROL_LINE_STATE with.
Bytes serial_state(uint8_t state) { return {0xA1, 0x20, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, state, 0x00}; }

}  // namespace

// Open (DTR|RTS), hang-up by B0 (RTS only), leaving B0 (DTR again), last
// close with HUPCL (nothing): each is one SET_CONTROL_LINE_STATE from the
// host, traced on USART1, setting USB_connected and answered by SERIAL_STATE
// with wValue & 3.
TEST_F(UsbTest, ControlLineStateFollowsTheHostsOpenAndClose) {
    UsbHost::Termios b0 = host().termios();
    b0.baud = 0;
    const UsbHost::Termios b9600 = host().termios();
    const struct {
        const char *what;
        std::function<void()> act;
        uint16_t value;
        uint8_t connected;
    } steps[] = {
        {"open", [&] { host().open(); }, 3, 1},
        {"B0", [&] { host().set_termios(b0); }, 2, 1},
        {"back from B0", [&] { host().set_termios(b9600); }, 3, 1},
        {"last close", [&] { host().close(); }, 0, 0},
    };
    size_t notes = 0;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        uart1_rec.clear();
        s.act();
        settle(5 * kMs);
        const UsbHost::Transfer &t = usb_rec.transfers().back();
        EXPECT_EQ(t.request_type(), 0x21);
        EXPECT_EQ(t.request(), 0x22);
        EXPECT_EQ(t.value(), s.value);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(USB_connected, s.connected);
        EXPECT_EQ(uart_text(uart1_rec), "SET_CONTROL_LINE_STATE\n" + std::to_string(s.value) + "\n");
        if (!host().is_open()) continue;
        // The host polls the notification endpoint every 128 frames.
        ASSERT_TRUE(board.run_until([&] { return usb_rec.notifications().size() > notes; }, 300 * kMs));
        EXPECT_EQ(usb_rec.notifications().back(), serial_state(uint8_t(s.value & 3)));
        notes = usb_rec.notifications().size();
    }
    // After the close nobody polls endpoint 0x83: its notification (state 0)
    // stays there and is the first thing the next open collects; the
    // notification of that open finds the endpoint busy and is not sent.
    const Usb &usb = board.chip().usb();
    EXPECT_EQ((usb.epr(3) >> 4) & 3, 3u);  // STAT_TX VALID
    host().open();
    settle();
    ASSERT_TRUE(board.run_until([&] { return usb_rec.notifications().size() > notes; }, 300 * kMs));
    EXPECT_EQ(usb_rec.notifications().back(), serial_state(0));
    board.run_for(300 * kMs);
    EXPECT_EQ(usb_rec.notifications().size(), notes + 1);
    EXPECT_EQ(USB_connected, 1);
}

// SET_LINE_CODING followed by GET_LINE_CODING, one after the other: what is
// accepted, what USART1 then runs at, what GET reports.
TEST_F(UsbTest, LineCodingsAppliedToUsartOneOrRefused) {
    const struct {
        const char *what;
        Bytes set;
        int status;
        Bytes reported;       // by the GET that follows
        const char *usart1;   // the format of USART1 afterwards
    } cases[] = {
        {"9600, 2 stop bits, even, 8 bits", coding(9600, 2, 2, 8), 0, coding(9600, 2, 2, 8), "9600 7E2"},
        {"rate 0", coding(0, 0, 0, 8), 0, coding(115200, 0, 0, 8), "115200 8N1"},
        {"mark parity", coding(19200, 0, 3, 8), -32, coding(115200, 0, 0, 8), "115200 8N1"},
        {"space parity", coding(19200, 0, 4, 8), -32, coding(115200, 0, 0, 8), "115200 8N1"},
        {"a rate below what the divider makes", coding(1000, 0, 0, 8), -32, coding(115200, 0, 0, 8), "115200 8N1"},
        {"a rate above what the divider makes", coding(6000000, 0, 0, 8), -32, coding(115200, 0, 0, 8), "115200 8N1"},
        {"57600, 1.5 stop bits, odd", coding(57600, 1, 1, 8), 0, coding(57600, 1, 1, 8), "57600 7O1.5"},
        {"parity code 5, which PSTN does not define", coding(19200, 0, 5, 8), -32, coding(57600, 1, 1, 8), "57600 7O1.5"},
        {"stop-bit code 3, which PSTN does not define", coding(19200, 3, 0, 8), -32, coding(57600, 1, 1, 8), "57600 7O1.5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uart1_rec.clear();
        const Reply set = ctrl(0x21, 0x20, 0, 0, 7, c.set);
        EXPECT_EQ(set.status, c.status);
        const Reply get = ctrl(0xA1, 0x21, 0, 0, 7);
        EXPECT_EQ(get.status, 0);
        EXPECT_EQ(get.data, c.reported);
        EXPECT_EQ(current_coding(), c.reported);
        EXPECT_EQ(uart_text(uart1_rec), "SET_LINE_CODING, len=7\nGET_LINE_CODING\n");
        ASSERT_FALSE(uart1_rec.frames().empty());
        EXPECT_EQ(uart1_rec.frames().back().fmt.str(), c.usart1);
    }
}

// A new line coding takes effect only once USART1 has sent what was queued
// before it, its own trace included: every one of those frames leaves at the
// old rate (a rate changed under a frame garbles it, and the USART model
// stops the run), and the reply to the next command comes at the new one.
// Cases: the line idle when the request comes; and 100 bytes that a handler
// queued just before, still going out (about 100 ms at 9600).
TEST_F(UsbTest, NewLineCodingWaitsUntilUsartOneHasSentItsQueue) {
    const struct {
        const char *what;
        size_t queued;
        uint32_t rate;
        const char *format;
    } cases[] = {
        {"idle line", 0, 19200, "19200 8N1"},
        {"behind a queue", 100, 57600, "57600 8N1"},
    };
    std::string old_format = "9600 8N1";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uart1_rec.clear();
        const std::string queued(c.queued, '#');
        if (c.queued) {
            inject_outside_stack([&] {
                for (char ch : queued) uart1_send(uint8_t(ch));
            });
        }
        const Reply set = ctrl(0x21, 0x20, 0, 0, 7, coding(c.rate, 0, 0, 8));
        EXPECT_EQ(set.status, 0);
        EXPECT_EQ(uart_text(uart1_rec), queued + "SET_LINE_CODING, len=7\n");
        for (const UartFrame &f : uart1_rec.frames()) ASSERT_EQ(f.fmt.str(), old_format);
        EXPECT_TRUE(uart1_rec.errors().empty()) << uart1_rec.errors().front();
        // A terminal that follows the host's new rate talks to the board.
        board.uart1().set_format(c.rate);
        const std::string reply = uart_command("u", "u");
        EXPECT_EQ(reply, "\nUSB disconnected\nu");
        ASSERT_FALSE(uart1_rec.frames().empty());
        for (const UartFrame &f : uart1_rec.frames()) ASSERT_EQ(f.fmt.str(), c.format);
        EXPECT_TRUE(uart1_rec.errors().empty()) << uart1_rec.errors().front();
        old_format = c.format;
    }
}

// The line coding as Linux sends it from termios: 9600 with CSTOPB and
// PARENB, and mark parity (PARENB | PARODD | CMSPAR), which is refused.
TEST_F(UsbTest, TermiosChangesReachUsartOne) {
    open_port();
    UsbHost::Termios t = host().termios();
    t.cstopb = true;
    t.parenb = true;
    host().set_termios(t);
    settle();
    EXPECT_EQ(current_coding(), coding(9600, 2, 2, 8));
    t.parodd = true;
    t.cmspar = true;
    host().set_termios(t);
    settle();
    EXPECT_EQ(usb_rec.transfers().back().status, -32);
    EXPECT_EQ(usb_rec.transfers().back().data, coding(9600, 2, 3, 8));
    EXPECT_EQ(current_coding(), coding(9600, 2, 2, 8));
    // A repeat of the same termios sends nothing.
    const size_t n = usb_rec.transfers().size();
    host().set_termios(t);
    settle();
    EXPECT_EQ(usb_rec.transfers().size(), n);
}

TEST_F(UsbTest, SetLineCodingOfAnotherLengthIsStalledWithItsTraceUnended) {
    const Bytes before = current_coding();
    for (uint16_t len : {6, 8, 0}) {
        SCOPED_TRACE(len);
        uart1_rec.clear();
        Bytes data(len, 0);
        EXPECT_EQ(ctrl(0x21, 0x20, 0, 0, len, data).status, -32);
        EXPECT_EQ(uart_text(uart1_rec), "SET_LINE_CODING, len=");
        EXPECT_EQ(current_coding(), before);
    }
    // The control pipe works again after the stall.
    EXPECT_EQ(ctrl(0xA1, 0x21, 0, 0, 7).data, before);
}

// A SET with its data stage toward the host, or a GET with its data stage
// from the host, is traced and stalled, and changes nothing: the handler
// never acts on the bytes an earlier request left in the control buffer
// (here a coding of 19200 8N1 that an unknown request brought).
TEST_F(UsbTest, ClassRequestsWithTheirDataStageTheWrongWayAreStalled) {
    const Bytes before = current_coding();
    const struct {
        const char *what;
        uint8_t type, request;
        uint16_t value, length;
        Bytes data;
        const char *trace;
    } cases[] = {
        {"SET_LINE_CODING to the host", 0xA1, 0x20, 0, 7, {}, "SET_LINE_CODING, len="},
        {"SET_CONTROL_LINE_STATE to the host", 0xA1, 0x22, 3, 2, {}, "SET_CONTROL_LINE_STATE\n3\n"},
        {"GET_LINE_CODING from the host", 0x21, 0x21, 0, 7, coding(19200, 0, 0, 8), "GET_LINE_CODING\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ctrl(0x21, 0x90, 0, 0, 7, coding(19200, 0, 0, 8)).status, -32);
        uart1_rec.clear();
        EXPECT_EQ(ctrl(c.type, c.request, c.value, 0, c.length, c.data).status, -32);
        EXPECT_EQ(uart_text(uart1_rec), c.trace);
        EXPECT_EQ(current_coding(), before);
        EXPECT_EQ(USB_connected, 0);
    }
    // Without a data stage the direction bit does not count.
    EXPECT_EQ(ctrl(0xA1, 0x22, 3, 0, 0).status, 0);
    EXPECT_EQ(USB_connected, 1);
}

// GET_LINE_CODING answers the first min(wLength, 7) bytes.
TEST_F(UsbTest, GetLineCodingAnswersTheLengthAsked) {
    const Bytes full = current_coding();
    for (uint16_t len : {7, 2, 1, 10, 64, 0}) {
        SCOPED_TRACE(len);
        uart1_rec.clear();
        const Reply r = ctrl(0xA1, 0x21, 0, 0, len);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.data, Bytes(full.begin(), full.begin() + std::min<size_t>(len, 7)));
        EXPECT_EQ(uart_text(uart1_rec), "GET_LINE_CODING\n");
    }
}

// Any other class request to an interface: "UNKNOWN\n" on USART1, stalled.
TEST_F(UsbTest, OtherClassRequestsAreStalled) {
    const struct {
        uint8_t type, request;
        uint16_t value, length;
    } cases[] = {
        {0x21, 0x23, 0xFFFF, 0},  // SEND_BREAK, as tcsendbreak sends it
        {0xA1, 0x01, 0, 16},      // GET_ENCAPSULATED_RESPONSE
        {0x21, 0x00, 0, 4},       // SEND_ENCAPSULATED_COMMAND
        {0x22, 0x20, 0, 7},       // to an endpoint: not ours, and not standard either
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.request));
        uart1_rec.clear();
        EXPECT_EQ(ctrl(c.type, c.request, c.value, 0, c.length, Bytes(c.type & 0x80 ? 0 : c.length, 0)).status, -32);
        EXPECT_EQ(uart_text(uart1_rec), (c.type & 0x1F) == 1 ? "UNKNOWN\n" : "");
    }
    EXPECT_EQ(ctrl(0xA1, 0x21, 0, 0, 7).status, 0);
}
