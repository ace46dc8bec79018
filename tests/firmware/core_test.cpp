// Start-up, the millisecond time base, the interpreter's byte commands and the
// monitoring schedule, over the USART1 line of the simulated board.
#include <cstdio>

#include "fixture.h"
#include "main.h"
#include "probe/edge_recorder.h"

using namespace sim;
using sim::test::BoardTest;

namespace {

// "tOVRFL Timer\nT": checks the shape and returns the two numbers.
void parse_time_reply(const std::string &reply, long long &ovf, long long &timer) {
    char tail[3] = {};
    int used = 0;
    ASSERT_EQ(std::sscanf(reply.c_str(), "%lld %lld%2c%n", &ovf, &timer, tail, &used), 3) << reply;
    EXPECT_STREQ(tail, "\nT") << reply;
    EXPECT_EQ(size_t(used), reply.size()) << reply;
    // Only digits and one blank before the line feed.
    EXPECT_EQ(reply.find_first_not_of("-0123456789 \nT"), std::string::npos) << reply;
}

}  // namespace

TEST(StartUp, InitialisationSignalAndClocks) {
    Rig board;
    const EdgeRecorder pc11(board.gpio('C'), 11);
    board.run_for(20 * kMs);
    // GPIOC pin 11: driven high while the firmware initialises, low afterwards.
    const auto &e = pc11.edges();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_TRUE(e[0].level);
    EXPECT_FALSE(e[1].level);
    EXPECT_LT(e[0].t, e[1].t);
    EXPECT_LT(e[1].t, 5 * kMs);  // crystal and PLL start-up take about 1.2 ms
    EXPECT_TRUE(board.gpio('C').is_output(11));
    EXPECT_TRUE(board.gpio('C').is_input(10));
    for (unsigned pin : {10u, 11u, 12u, 13u}) {
        EXPECT_TRUE(board.gpio('D').is_output(pin)) << pin;
        EXPECT_FALSE(board.gpio('D').level(pin)) << pin;
    }
    EXPECT_EQ(machine().clocks.hclk, 72000000u);
    EXPECT_EQ(machine().clocks.pclk1, 36000000u);
    EXPECT_EQ(machine().clocks.pclk2, 72000000u);
}

TEST_F(BoardTest, TimerCountsOneTickPerMillisecond) {
    const uint32_t before = Timer;
    board.run_for(250 * kMs);
    EXPECT_EQ(Timer - before, 250u);
}

TEST_F(BoardTest, TimeCommandPrintsWrapCountAndTimer) {
    const uint32_t sent_at = Timer;
    const std::string reply = exchange("T");
    long long ovf, timer;
    parse_time_reply(reply, ovf, timer);
    EXPECT_EQ(ovf, 0);
    EXPECT_GE(timer, sent_at);
    EXPECT_LE(timer, sent_at + 2);
    // The line settings after start-up: 115200 8N1, every frame.
    ASSERT_FALSE(uart1_rec.frames().empty());
    for (const UartFrame &f : uart1_rec.frames()) EXPECT_EQ(f.fmt.str(), "115200 8N1");
    EXPECT_TRUE(uart1_rec.errors().empty());
}

TEST_F(BoardTest, TimerAboveTwoToTheThirtyOnePrintsNegative) {
    Timer = 2147483648u;
    long long ovf, timer;
    parse_time_reply(exchange("T"), ovf, timer);
    EXPECT_EQ(ovf, 0);
    EXPECT_LE(timer, -2147483648LL + 2);
    EXPECT_GE(timer, -2147483648LL);
}

// The loop's wrap counting trails Timer in 1000 ms steps, one per pass; after
// Timer is moved close to the wrap, the loop needs its passes to catch up:
// 4.29 million of them. The loop passes about eight times per millisecond (two
// after each SysTick and step-clock interrupt), so 900 s before the wrap leave
// a margin of almost two; a slower loop shows as a missed wrap here.
TEST_F(BoardTest, WrapOfTimerIsCountedOnce) {
    Timer = 4294967296u - 900000u;  // 15 min before the wrap: Old_timer catches up first
    board.run_for(899 * kSec + 500 * kMs);
    long long ovf, timer;
    parse_time_reply(exchange("T"), ovf, timer);
    EXPECT_EQ(ovf, 0);
    EXPECT_GT(timer, -1000);  // just below 2^32, printed negative
    board.run_for(1000 * kMs);
    parse_time_reply(exchange("T"), ovf, timer);
    EXPECT_EQ(ovf, 1);
    EXPECT_GE(timer, 400);
    EXPECT_LE(timer, 600);
    EXPECT_EQ(tOVRFL, 1u);
    board.run_for(5 * kSec);
    EXPECT_EQ(tOVRFL, 1u);  // counted once, not once per pass
}

struct ByteCase {
    const char *name;
    std::string in, out;
};

void PrintTo(const ByteCase &c, std::ostream *os) { *os << c.name; }

class Replies : public BoardTest, public ::testing::WithParamInterface<ByteCase> {};

TEST_P(Replies, ByteForByte) { EXPECT_EQ(exchange(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Interpreter, Replies,
    ::testing::Values(
        // Bytes that are no command are answered '?' instead of their echo.
        ByteCase{"unknown", std::string("Zq#\x01\xff", 5), "?????"},
        // NUL is ignored and not echoed; line feed, carriage return, 'd', 'm' just echo.
        ByteCase{"nul_and_plain", std::string("\0\n\0\rdm", 6), "\n\rdm"},
        // '+' right after reset confirms the (empty) initial number; a second
        // '+' in a later chunk finds nothing to confirm.
        ByteCase{"plus_twice_one_chunk", "++", "+?"},
        // '-' after '+' has nothing echoed left to cancel.
        ByteCase{"plus_then_minus", "+-", "+?"},
        // 'M' answers with its echo only.
        ByteCase{"monitoring_toggle", "M", "M"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BoardTest, PlusAfterResetThenPlusInNextChunk) {
    EXPECT_EQ(exchange("+"), "+");
    EXPECT_EQ(exchange("+"), "?");
    EXPECT_EQ(exchange("-"), "?");
}

TEST_F(BoardTest, MinusRightAfterResetCancelsTheInitialNumber) {
    EXPECT_EQ(exchange("-"), "-");
    EXPECT_EQ(exchange("+"), "?");
}

// Monitoring: a line at every multiple of 10000 ms while on; the mark moves on
// while off, so switching on between marks waits for the next one.
TEST_F(BoardTest, MonitoringLinesOnTheTenSecondGrid) {
    board.run_for(5000 * kMs - board.now());  // t = 5 s
    ASSERT_EQ(exchange("M"), "M");
    UartRecorder &t = uart1_rec;
    t.clear();
    board.run_for(9 * kSec);  // to 14 s: one line, at Timer 10000
    EXPECT_EQ(t.received(), "0 10000 0 0 0 0 0 0 0 0 no AD7794 found\n");
    t.clear();
    board.run_for(10 * kSec);  // to 24 s
    EXPECT_EQ(t.received(), "0 20000 0 0 0 0 0 0 0 0 no AD7794 found\n");
    ASSERT_FALSE(t.frames().empty());
    // Timer counts from SysTick start-up, shortly after power-on.
    const Time first = t.frames().front().start;
    EXPECT_GT(first, 20 * kSec);
    EXPECT_LT(first, 20 * kSec + 10 * kMs);
}

TEST_F(BoardTest, MonitoringSwitchedOnTwiceIsOff) {
    ASSERT_EQ(exchange("MM"), "MM");
    uart1_rec.clear();
    board.run_for(25 * kSec);
    EXPECT_EQ(uart1_rec.received(), "");
    EXPECT_EQ(ADC_monitoring, 0);
}

TEST_F(BoardTest, MonitoringSwitchedOnAfterMarksWereMissedStartsAtTheNextMark) {
    board.run_for(35 * kSec);  // marks at 10, 20 and 30 s pass unseen
    ASSERT_EQ(exchange("M"), "M");
    uart1_rec.clear();
    board.run_for(7 * kSec);  // to about 42 s
    EXPECT_EQ(uart1_rec.received(), "0 40000 0 0 0 0 0 0 0 0 no AD7794 found\n");
}

// Across the wrap of Timer the lines keep their 10 s period: the mark is kept
// in unsigned arithmetic, so 2^32 mod 10000 = 7296 ms after the last mark
// before the wrap Timer reads 2704, and the next line comes there.
TEST_F(BoardTest, MonitoringKeepsItsPeriodAcrossTheWrap) {
    Timer = 4294967296u - 900000u;
    // The mark and the wrap counting catch up with Timer first, one step per
    // pass (see WrapOfTimerIsCountedOnce).
    board.run_for(880 * kSec);
    ASSERT_EQ(exchange("M"), "M");
    UartRecorder &t = uart1_rec;
    t.clear();
    board.run_for(40 * kSec);
    EXPECT_EQ(t.received(),
              "0 -17296 0 0 0 0 0 0 0 0 no AD7794 found\n"  // Timer 4294950000
              "0 -7296 0 0 0 0 0 0 0 0 no AD7794 found\n"   // Timer 4294960000, the last mark before the wrap
              "1 2704 0 0 0 0 0 0 0 0 no AD7794 found\n"
              "1 12704 0 0 0 0 0 0 0 0 no AD7794 found\n");
}
