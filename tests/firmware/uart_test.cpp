// USART links: the transmit ring with producers in the main loop and in
// interrupt handlers, the receive hand-over, and the line settings.
#include <libopencm3/stm32/usart.h>

#include "fixture.h"
#include "replies.h"
#include "main.h"
#include "uart.h"

using namespace sim;
using sim::test::BoardTest;

// 200 echoes produced by the interpreter in the main loop: all on the line, in order.
TEST_F(BoardTest, TwoHundredBytesFromTheMainLoopArriveInOrder) {
    std::string in;
    for (int i = 0; i < 200; ++i) in.push_back("dm\n\r"[i % 4]);
    EXPECT_EQ(exchange(in), in);
}

// Replies of eight bytes per command byte: while one chunk is interpreted (the
// replies are paced at line speed), the next commands keep arriving and must
// all be interpreted, none lost or interpreted twice.
TEST_F(BoardTest, BytesArrivingDuringInterpretationAreNotLost) {
    const std::string reply = exchange(std::string(60, 'T'), 5 * kMs, 5 * kSec);
    EXPECT_TRUE(sim::test::time_replies_in_order(reply, 60));
}

// 129 bytes received while the main loop does not look: the first 128 are
// interpreted, the 129th is lost. The bytes are stored from an interrupt
// handler, as the port's interrupt does, while the main loop is held off.
TEST_F(BoardTest, ReceiveBufferHoldsOneHundredTwentyEight) {
    board.inject_interrupt([] {
        for (int i = 0; i < 129; ++i) fill_uart_RXbuff(USART1, i < 128 ? 'd' : 'm');
    });
    board.run_until([&] { return uart1_rec.received().size() >= 128; }, 50 * kMs);
    board.run_for(5 * kMs);
    EXPECT_EQ(uart1_rec.received(), std::string(128, 'd'));
}

// From inside a handler the port's interrupt cannot run, so the ring fills at
// processor speed. Table: bytes sent; how many must have left the ring (been
// written to the data register: at most two are still being shifted out) when
// the last call returns.
TEST_F(BoardTest, SendingFromAnInterruptHandler) {
    const struct {
        int n;
        size_t min_out_at_return, max_out_at_return;
    } cases[] = {
        {127, 0, 1},    // queued: the port's interrupt sends them after the handler
        {128, 126, 126},  // the 128th byte fills the ring: all sent before return
    };
    for (const auto &c : cases) {
        uart1_rec.clear();
        std::string sent;
        for (int i = 0; i < c.n; ++i) sent.push_back(static_cast<char>('!' + i % 90));
        size_t out_at_return = 0;
        board.inject_interrupt([&] {
            for (char ch : sent) uart1_send(static_cast<uint8_t>(ch));
            out_at_return = uart1_rec.received().size();
        });
        board.run_until([&] { return uart1_rec.received().size() >= sent.size(); }, 100 * kMs);
        EXPECT_GE(out_at_return, c.min_out_at_return) << c.n;
        EXPECT_LE(out_at_return, c.max_out_at_return) << c.n;
        EXPECT_EQ(uart1_rec.received(), sent) << c.n;
        board.run_for(5 * kMs);
    }
}

// Two producers of one ring: the interpreter (main loop) answers a long run of
// commands while a handler prints every 397 us, landing at every point of the
// main loop's sender, including inside its critical section. Each producer's
// bytes must come out complete and in their own order.
TEST_F(BoardTest, MainLoopAndInterruptProducersInterleaveWithoutLoss) {
    int isr_runs = 0;
    const std::string marker = "<>";
    std::function<void()> arm;
    arm = [&] {
        machine().sched.after(397 * kUs, [&] {
            board.inject_interrupt([&] {
                for (char c : marker) uart1_send(static_cast<uint8_t>(c));
                ++isr_runs;
            });
            if (isr_runs < 200) arm();
        });
    };
    arm();
    const uint64_t masked_before = board.cpu_stats().pended_masked;
    std::string in;
    for (int i = 0; i < 120; ++i) in.push_back("dm"[i % 2]);
    const std::string out = exchange(in, 5 * kMs, 5 * kSec);
    std::string main_part, isr_part;
    for (char c : out) (c == '<' || c == '>' ? isr_part : main_part).push_back(c);
    EXPECT_EQ(main_part, in);
    std::string expect_isr;
    for (int i = 0; i < isr_runs; ++i) expect_isr += marker;
    EXPECT_EQ(isr_part, expect_isr);
    EXPECT_GT(isr_runs, 20);
    // Some of the handler's requests arrived while the sender had them masked.
    EXPECT_GT(board.cpu_stats().pended_masked, masked_before);
}

// Line codings applied to USART1 (as the USB host's SET_LINE_CODING does):
// what the frames on the line carry afterwards. With parity on, the received
// parity bit stays in bit 7 of the byte handed to the interpreter, so each case
// sends a byte whose parity bit is 0.
TEST_F(BoardTest, LineCodingsChangeTheLine) {
    const struct {
        usb_cdc_line_coding lc;
        unsigned baud, data_bits;
        char parity;
        unsigned stop_half_bits;
        const char *byte;
    } cases[] = {
        {{9600, 2, 2, 8}, 9600, 7, 'E', 4, "\n"},   // 8-bit words include the parity bit
        {{115200, 0, 0, 7}, 115200, 9, 'N', 2, "d"},  // any size but 8 gives 9-bit words
        {{57600, 1, 1, 8}, 57600, 7, 'O', 3, "d"},    // 1.5 stop bits, odd parity
        {{0, 0, 3, 8}, 115200, 8, 'N', 2, "d"},       // rate 0 becomes 115200; mark parity means none
    };
    for (const auto &c : cases) {
        usb_cdc_line_coding lc = c.lc;
        uint8_t ok = 0;
        board.inject_interrupt([&] { ok = UART_setspeed(USART1, &lc); });
        board.run_for(1 * kMs);
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(lc.dwDTERate, c.baud);  // a rate of 0 is replaced in the record itself
        board.uart1().set_format(c.baud, c.data_bits, c.parity, c.stop_half_bits == 4 ? 2 : 1);
        EXPECT_EQ(exchange(c.byte, 5 * kMs), c.byte) << c.baud;
        UartRecorder &t = uart1_rec;
        ASSERT_EQ(t.frames().size(), 1u) << c.baud;
        const UartFormat &f = t.frames()[0].fmt;
        EXPECT_NEAR(f.baud(), c.baud, c.baud * 0.001);
        EXPECT_EQ(f.data_bits, c.data_bits);
        EXPECT_EQ(f.parity, c.parity);
        EXPECT_EQ(f.stop_half_bits, c.stop_half_bits);
        EXPECT_TRUE(t.errors().empty()) << c.baud << ": " << (t.errors().empty() ? "" : t.errors()[0]);
    }
}

// A terminal left at 8N1 while the port sends 9-bit words sees a format
// mismatch, not bytes.
TEST_F(BoardTest, MismatchedTerminalGetsNoBytes) {
    usb_cdc_line_coding lc{115200, 0, 0, 7};
    board.inject_interrupt([&] { UART_setspeed(USART1, &lc); });
    board.run_for(1 * kMs);
    UartRecorder &t = uart1_rec;
    t.clear();
    board.inject_interrupt([] { uart1_send('x'); });
    board.run_for(2 * kMs);
    EXPECT_EQ(t.received(), "");
    EXPECT_EQ(t.errors().size(), 1u);
}

// Rates the divider cannot make (BRR is 16 bits and at least 16) are refused
// and leave the port as it was.
TEST_F(BoardTest, RatesOutsideTheDividerRangeAreRefused) {
    const struct {
        uint32_t rate;
        uint8_t ok;
    } cases[] = {
        {1000, 0},      // 72 MHz / 1000 = 72000 > 65535
        {1098, 0},      // (72000000 + 549) / 1098 = 65574: too large
        {1099, 1},      // (72000000 + 549) / 1099 = 65515: fits
        {4500000, 1},   // 72 MHz / 16
        {4500001, 0},
        {100000000, 0},
    };
    for (const auto &c : cases) {
        usb_cdc_line_coding lc{c.rate, 0, 0, 8};
        uint8_t ok = 9;
        uint32_t brr = 0;
        board.inject_interrupt([&] {
            UART_setspeed(USART1, &linecoding);  // back to 115200
            ok = UART_setspeed(USART1, &lc);
            brr = USART_BRR(USART1);
        });
        board.run_for(1 * kMs);
        EXPECT_EQ(ok, c.ok) << c.rate;
        if (!c.ok) EXPECT_EQ(brr, 625u) << c.rate;
        else EXPECT_EQ(brr, (72000000u + c.rate / 2) / c.rate) << c.rate;
    }
}

// USART2 and USART3 are never enabled: their senders drop bytes at once.
TEST_F(BoardTest, DisabledPortsDropBytesWithoutWaiting) {
    Time spent = 0;
    board.inject_interrupt([&] {
        const Time t0 = machine().sched.now();
        for (int i = 0; i < 200; ++i) {
            uart2_send('a');
            uart3_send('b');
        }
        spent = machine().sched.now() - t0;
    });
    board.run_for(5 * kMs);
    EXPECT_LT(spent, 100 * kUs);  // 400 calls of a register read each, no waiting on a line
    EXPECT_EQ(uart1_rec.received(), "");
}
