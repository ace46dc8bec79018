// The race sweep over the firmware as it is: every interrupt, delivered at
// every volatile access of the pass that handles a command, leaves the reply
// whole and in order. 'u' is a short reply; 'F' fills USART1's transmit ring
// (the sender then sends the ring itself) and more than one USB packet.
#include "race_cases.h"

using namespace sim;
using namespace sim::test;

namespace {

const std::string kUsbOpen = "\nUSB connected\nu";
const std::string kUsbClosed = "\nUSB disconnected\nu";
const std::string kRecord =
    "magick: -1437227686\n"
    "ADC multipliers: 100000, 100000, 100000, 100000, 100000, 100000, 100000, 100000, 26, 2\n"
    "ADC divisors: 1, 1, 1, 1, 1, 1, 1, 1, 25, 7\nF";

void expect_clean(const SweepResult &r, const std::string &reply) {
    EXPECT_EQ(shown(r.reply), shown(reply));
    // The pass makes several volatile accesses per byte of its reply,
    EXPECT_GT(r.points, 3 * reply.size());
    // some of them inside the sections that mask interrupts.
    EXPECT_GT(r.masked_points, 0u);
    EXPECT_TRUE(r.failures.empty()) << failure_lines(r);
    std::printf("%u points, %u of them masked\n", r.points, r.masked_points);
}

}  // namespace

TEST_F(UartSweepTest, HandlerPrintingDuringAShortReplyOnUsart1) {
    expect_clean(sweep(board, printing_handler('u')), kUsbClosed);
}

TEST_F(UartSweepTest, HandlerPrintingDuringALongReplyOnUsart1) {
    expect_clean(sweep(board, printing_handler('F')), kRecord);
}

TEST_F(UartSweepTest, ByteReceivedDuringAShortReplyOnUsart1) {
    expect_clean(sweep(board, received_byte('u')), kUsbClosed);
}

TEST_F(UartSweepTest, ByteReceivedDuringALongReplyOnUsart1) {
    expect_clean(sweep(board, received_byte('F')), kRecord);
}

TEST_F(UsbSweepTest, HandlerPrintingDuringAShortReplyOnUsb) {
    expect_clean(sweep(board, printing_handler('u')), kUsbOpen);
}

TEST_F(UsbSweepTest, HandlerPrintingDuringALongReplyOnUsb) {
    expect_clean(sweep(board, printing_handler('F')), kRecord);
}

TEST_F(UsbSweepTest, TickDuringAShortReplyOnUsb) { expect_clean(sweep(board, tick('u')), kUsbOpen); }

TEST_F(UsbSweepTest, TickDuringALongReplyOnUsb) { expect_clean(sweep(board, tick('F')), kRecord); }

// The end of the reply waits behind a packet; the main loop's poll sends it
// when that packet is collected, with interrupts enabled around the flush.
TEST_F(UsbSweepTest, HandlerPrintingWhileTheEndOfALongReplyWaitsOnUsb) {
    const SweepResult r = sweep(board, printing_handler_at_the_end('F'));
    EXPECT_EQ(shown(r.reply), shown(kRecord));
    EXPECT_GT(r.masked_points, 0u) << "the flush's masked section is not in the stretch";
    EXPECT_TRUE(r.failures.empty()) << failure_lines(r);
    std::printf("%u points, %u of them masked\n", r.points, r.masked_points);
}

// The host has stopped reading: the reply is dropped each time it fills the
// buffer, and the handler's text with it, all counted.
TEST_F(UsbSweepTest, HandlerPrintingWhileALongReplyIsDroppedOnUsb) {
    const SweepResult r = sweep(board, printing_handler_to_a_gone_reader('F'));
    EXPECT_EQ(r.reply, "");
    EXPECT_EQ(r.reply_dropped, kRecord.size());
    EXPECT_GT(r.masked_points, 0u);
    EXPECT_TRUE(r.failures.empty()) << failure_lines(r);
    std::printf("%u points, %u of them masked\n", r.points, r.masked_points);
}
