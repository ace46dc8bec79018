// USART (RM0008 chapter 27) and the terminal at the far end of its line,
// with a recorder of what the terminal hears.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host/uart_terminal.h"
#include "probe/uart_recorder.h"
#include "model_test.h"

namespace sim::test {
namespace {

constexpr uint32_t PE = 1u << 0, ORE = 1u << 3, IDLE = 1u << 4, RXNE = 1u << 5, TC = 1u << 6, TXE = 1u << 7;
constexpr uint32_t RE = 1u << 2, TE = 1u << 3, IDLEIE = 1u << 4, RXNEIE = 1u << 5, TCIE = 1u << 6,
                   TXEIE = 1u << 7, PS = 1u << 9, PCE = 1u << 10, M = 1u << 12, UE = 1u << 13;
constexpr uint32_t STOP_0_5 = 1u << 12, STOP_2 = 2u << 12, STOP_1_5 = 3u << 12;
constexpr uint32_t BRR_115200_72MHZ = 625, BRR_9600_72MHZ = 7500, BRR_115200_36MHZ = 313;
// 115200 8N1 at 72 MHz: 10 bits of 625 / 72 MHz each.
constexpr Time kFrame = 86806;

bool contains(const std::vector<std::string> &v, const std::string &s) {
    for (const std::string &x : v)
        if (x == s) return true;
    return false;
}

// HSE x9: PCLK2 = 72 MHz (USART1), PCLK1 = 36 MHz (USART2, USART3); pins in
// their default USART modes (RM0008 9.1.11: TX AF push-pull, RX floating input).
class UsartTest : public ChipTest {
public:
    void SetUp() override {
        clock_hse_72mhz();
        run_for(1 * kUs);
        wr(RCC_APB2ENR, (1u << 0) | (1u << 2) | (1u << 3) | (1u << 14));  // AFIO, GPIOA, GPIOB, USART1
        wr(RCC_APB1ENR, (1u << 17) | (1u << 18));                         // USART2, USART3
        pin_mode('A', 9, 0xB);
        pin_mode('A', 10, 0x4);
        pin_mode('A', 2, 0xB);
        pin_mode('A', 3, 0x4);
        pin_mode('B', 10, 0xB);
        pin_mode('B', 11, 0x4);
    }
    // Programs USART n and lets the idle frame that TE sends pass.
    void start(int n, uint32_t brr, uint32_t cr1 = 0, uint32_t cr2 = 0) {
        const uint32_t b = usart_base(n);
        wr(b + USART_BRR, brr);
        wr(b + USART_CR2, cr2);
        wr(b + USART_CR1, cr1 | TE | RE);
        wr(b + USART_CR1, cr1 | TE | RE | UE);
        run_for(2 * kMs);
    }
    uint32_t sr(int n = 1) { return rd(usart_base(n) + USART_SR); }
    uint32_t dr(int n = 1) { return rd(usart_base(n) + USART_DR); }
    // A DR write that clears TC the way drivers do: SR read, then DR write.
    void send(uint32_t v, int n = 1) {
        sr(n);
        wr(usart_base(n) + USART_DR, v);
    }
};

// Frame length = (1 start + word + stop bits) x BRR / f_PCLK; parity replaces
// the word's MSB; the terminal sees the format and the data bits.
TEST_F(UsartTest, FrameTimeAndFormatFollowTheRegisters) {
    struct Case {
        int n;
        uint32_t brr, cr1, cr2;
        uint16_t value;
        Time frame_ns;
        const char *format;
        uint16_t data;
    };
    const Case cases[] = {
        {1, BRR_115200_72MHZ, 0, 0, 0x41, 86806, "115200 8N1", 0x41},
        {1, BRR_9600_72MHZ, 0, 0, 0x41, 1041667, "9600 8N1", 0x41},
        {2, BRR_115200_36MHZ, 0, 0, 0x41, 86944, "115016 8N1", 0x41},  // -0.16 % from 115200
        {1, BRR_115200_72MHZ, M, 0, 0x1A5, 95486, "115200 9N1", 0x1A5},
        {1, BRR_115200_72MHZ, PCE, 0, 0xC1, 86806, "115200 7E1", 0x41},
        {1, BRR_115200_72MHZ, M | PCE | PS, 0, 0x1C1, 95486, "115200 8O1", 0xC1},
        {3, BRR_115200_36MHZ, 0, STOP_2, 0x41, 95639, "115016 8N2", 0x41},
        {1, BRR_115200_72MHZ, 0, STOP_0_5, 0x41, 82465, "115200 8N0.5", 0x41},
        {1, BRR_115200_72MHZ, PCE, STOP_1_5, 0x55, 91146, "115200 7E1.5", 0x55},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        UartTerminal term(chip.usart(c.n));
        UartRecorder rec(term);
        start(c.n, c.brr, c.cr1, c.cr2);
        EXPECT_EQ(chip.usart(c.n).current_format().str(), c.format);
        const Time t0 = now();
        send(c.value, c.n);
        run_until(t0 + c.frame_ns - 1);
        EXPECT_FALSE(sr(c.n) & TC) << "TC before the end of the frame";
        run_until(t0 + c.frame_ns);
        EXPECT_TRUE(sr(c.n) & TC) << "TC at the end of the frame";
        ASSERT_EQ(rec.frames().size(), 1u);
        const UartFrame &f = rec.frames()[0];
        EXPECT_EQ(f.start, t0);
        EXPECT_EQ(f.end, t0 + c.frame_ns);
        EXPECT_EQ(f.fmt.str(), c.format);
        EXPECT_EQ(f.data, c.data);
        wr(usart_base(c.n) + USART_CR1, 0);
    }
}

// RM0008 27.3.2 figure 279: TXE rises as soon as the data moves to the shift
// register, so a second byte can wait while the first one shifts; TC rises only
// when the last frame has ended.
TEST_F(UsartTest, SecondByteWaitsWhileTheFirstShifts) {
    UartTerminal term(chip.usart(1));
    UartRecorder rec(term);
    start(1, BRR_115200_72MHZ);
    const Time t0 = now();
    send('a');
    EXPECT_EQ(sr() & (TXE | TC), TXE) << "first byte went straight to the shift register";
    wr(usart_base(1) + USART_DR, 'b');
    EXPECT_EQ(sr() & (TXE | TC), 0u) << "second byte waits in DR";
    run_until(t0 + kFrame - 1);
    EXPECT_EQ(sr() & TXE, 0u);
    run_until(t0 + kFrame);
    EXPECT_EQ(sr() & (TXE | TC), TXE) << "second frame started back to back";
    EXPECT_EQ(rec.received(), "a");
    run_until(t0 + 2 * kFrame - 1);
    EXPECT_EQ(sr() & TC, 0u);
    run_until(t0 + 2 * kFrame);
    EXPECT_EQ(sr() & (TXE | TC), TXE | TC);
    EXPECT_EQ(rec.received(), "ab");
    ASSERT_EQ(rec.frames().size(), 2u);
    EXPECT_EQ(rec.frames()[1].start, t0 + kFrame);
    EXPECT_TRUE(rec.errors().empty());
}

// RM0008 27.3.2: setting TE sends an idle frame first.
TEST_F(UsartTest, EnablingTheTransmitterSendsAnIdleFrameFirst) {
    UartTerminal term(chip.usart(1));
    UartRecorder rec(term);
    const uint32_t b = usart_base(1);
    wr(b + USART_BRR, BRR_115200_72MHZ);
    const Time t0 = now();
    wr(b + USART_CR1, UE | TE);
    send('x');
    run_until(t0 + 3 * kFrame);
    ASSERT_EQ(rec.frames().size(), 1u);
    EXPECT_EQ(rec.frames()[0].start, t0 + kFrame);
    EXPECT_EQ(rec.received(), "x");
}

// RM0008 27.6.1: TC clears by an SR read followed by a DR write, or by writing
// 0 to it; TXE and the other flags cannot be written. Each case starts right
// after an SR read that saw TC set.
TEST_F(UsartTest, TcClearsOnlyByItsSequenceOrByWritingZero) {
    struct Case {
        const char *what;
        std::function<void()> act;
        uint32_t sr_after;  // TXE | TC bits right after the action
    };
    const uint32_t b = usart_base(1);
    const Case cases[] = {
        {"SR read then DR write", [&] { wr(b + USART_DR, '1'); }, TXE},
        {"SR read, other accesses, DR write", [&] { rd(b + USART_CR1); rd(b + USART_DR); wr(b + USART_DR, '2'); }, TXE},
        {"DR write after a frame that ended with no SR read since",
         [&] { wr(b + USART_DR, '3'); run_for(kFrame); wr(b + USART_DR, '4'); }, TXE | TC},
        {"writing 0 to SR", [&] { wr(b + USART_SR, 0); }, TXE},
        {"writing 0 to SR's upper half only", [&] { wr(b + USART_SR + 2, 0, 2); }, TXE | TC},
        {"writing 1s to SR", [&] { wr(b + USART_SR, 0xFFFFFFFF); }, TXE | TC},
    };
    UartTerminal term(chip.usart(1));
    UartRecorder rec(term);
    start(1, BRR_115200_72MHZ);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        send('.');
        run_for(2 * kFrame);
        ASSERT_EQ(sr() & (TXE | TC), TXE | TC);
        c.act();
        EXPECT_EQ(sr() & (TXE | TC), c.sr_after);
        EXPECT_EQ(sr() & (RXNE | ORE | IDLE | PE), 0u);
    }
}

TEST_F(UsartTest, ReceivedByteSetsRxneAtTheFrameEnd) {
    UartTerminal term(chip.usart(1));
    UartRecorder rec(term);
    start(1, BRR_115200_72MHZ);
    const Time t0 = now();
    term.write("A");
    run_until(t0 + kFrame - 1);
    EXPECT_FALSE(sr() & RXNE);
    run_until(t0 + kFrame);
    EXPECT_TRUE(sr() & RXNE);
    EXPECT_EQ(dr(), 0x41u);
    EXPECT_FALSE(sr() & RXNE) << "reading DR clears RXNE";

    term.write("B");
    run_for(kFrame);
    wr(usart_base(1) + USART_SR, ~RXNE);  // RXNE is rc_w0
    EXPECT_FALSE(sr() & RXNE);
}

// RM0008 27.6.1: a frame arriving while RXNE is set sets ORE and is lost; DR
// keeps the earlier byte; ORE clears by an SR read followed by a DR read.
TEST_F(UsartTest, OverrunKeepsTheFirstByteAndClearsBySrThenDrRead) {
    UartTerminal term(chip.usart(1));
    UartRecorder rec(term);
    start(1, BRR_115200_72MHZ);
    term.write("AB");
    run_for(2 * kFrame);
    EXPECT_EQ(sr() & (RXNE | ORE), RXNE | ORE);
    EXPECT_EQ(dr(), uint32_t('A'));
    EXPECT_EQ(sr() & (RXNE | ORE), 0u) << "SR read then DR read";

    term.write("CD");
    run_for(2 * kFrame);
    wr(usart_base(1) + USART_SR, 0);  // clears RXNE only
    EXPECT_EQ(dr(), uint32_t('C'));    // no SR read before: ORE stays
    EXPECT_EQ(sr() & (RXNE | ORE), ORE);
    dr();
    EXPECT_EQ(sr() & ORE, 0u);
}

// With PCE the parity bit is received in the word's MSB (RM0008 27.3.7).
TEST_F(UsartTest, ReceivedParityBitLandsInTheWordMsb) {
    struct Case {
        uint32_t cr1;
        unsigned data_bits;
        char parity;
        uint16_t sent, dr;
    };
    const Case cases[] = {
        {PCE, 7, 'E', 'A', 0x041},          {PCE, 7, 'E', 'C', 0x0C3},
        {PCE | PS, 7, 'O', 'A', 0x0C1},     {PCE | PS, 7, 'O', 'C', 0x043},
        {M | PCE, 8, 'E', 0x41, 0x041},     {M | PCE, 8, 'E', 0x43, 0x143},
        {M, 9, 'N', 0x1A5, 0x1A5},
    };
    UartTerminal term(chip.usart(1));
    UartRecorder rec(term);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.data_bits << c.parity << " 0x" << std::hex << c.sent);
        start(1, BRR_115200_72MHZ, c.cr1);
        UartFrame f;
        f.fmt = UartFormat::make(115200, c.data_bits, c.parity, 1);
        f.start = now();
        f.end = f.start + f.fmt.frame_time();
        f.data = c.sent;
        chip.usart(1).receive(f);
        run_until(f.end);
        EXPECT_TRUE(sr() & RXNE);
        EXPECT_EQ(dr(), c.dr);
        EXPECT_TRUE(rec.errors().empty());
    }
}

// A receiver decodes a frame within 2.5 % of its bit time, with the same data
// bits and parity; anything else is an error and no byte appears.
struct LineCase {
    double baud;
    unsigned data_bits;
    char parity;
    double stop;
    bool decodes;
};
const LineCase kLineCases[] = {
    {115200, 8, 'N', 1, true},  {117000, 8, 'N', 1, true},   {113000, 8, 'N', 1, true},
    {112000, 8, 'N', 1, false}, {118300, 8, 'N', 1, false},  {9600, 8, 'N', 1, false},
    {115200, 8, 'N', 2, true},  {115200, 7, 'E', 1, false},  {115200, 8, 'E', 1, false},
    {115200, 9, 'N', 1, false},
};

TEST_F(UsartTest, UsartReceiverRejectsFramesItCannotDecode) {
    UartTerminal term(chip.usart(1));
    UartRecorder rec(term);
    start(1, BRR_115200_72MHZ);
    std::vector<std::string> errors;
    for (const LineCase &c : kLineCases) {
        term.set_format(c.baud, c.data_bits, c.parity, c.stop);
        SCOPED_TRACE(term.format().str());
        rec.clear();
        const uint64_t counted = chip.usart(1).line_errors();
        term.write("U");
        run_for(2 * kMs);
        EXPECT_EQ(bool(sr() & RXNE), c.decodes);
        if (c.decodes) {
            EXPECT_EQ(dr(), uint32_t('U') & ((1u << c.data_bits) - 1));
        }
        EXPECT_EQ(chip.usart(1).line_errors(), counted + (c.decodes ? 0 : 1));
        EXPECT_EQ(rec.errors().size(), c.decodes ? 0u : 1u) << "the USART reports it on the line";
        errors.insert(errors.end(), rec.errors().begin(), rec.errors().end());
    }
    EXPECT_TRUE(contains(errors, "USART1 RX: frame at 9600 baud 8N1, receiver at 115200 baud 8N1"));
}

// As the serial port behind a pty, the terminal takes the program's line
// settings, except those it cannot make; decoded bytes go to the port's
// output and line errors to its notices.
TEST_F(UsartTest, TerminalFollowsTheProgramsLineSettings) {
    UartTerminal term(chip.usart(1));
    struct Case {
        LineSettings line;
        const char *format;
    };
    const Case cases[] = {
        {{9600, 8, 'N', false}, "9600 8N1"},
        {{57600, 7, 'E', true}, "57600 7E2"},
        {{1200, 5, 'O', false}, "1200 5O1"},
        {{0, 8, 'N', false}, "1200 5O1"},       // B0 hangs up: the settings stay
        {{9600, 8, 'M', false}, "1200 5O1"},    // mark and space parity: no such format
        {{115200, 8, 'N', false}, "115200 8N1"},
    };
    for (const Case &c : cases) {
        term.set_line(c.line);
        EXPECT_EQ(term.format().str(), c.format);
    }
    std::string out;
    std::vector<std::string> notices;
    term.on_output([&](std::string_view b) { out.append(b); });
    term.on_notice([&](const std::string &n) { notices.push_back(n); });
    start(1, BRR_115200_72MHZ);
    send('o');
    run_for(kFrame);
    term.set_line({9600, 8, 'N', false});
    send('x');
    run_for(kFrame);
    EXPECT_EQ(out, "o");
    EXPECT_EQ(notices, std::vector<std::string>{"terminal: frame at 115200 baud 8N1, terminal at 9600 baud 8N1"});
}

// A recorder hears what happens while it is attached, and only that.
TEST_F(UsartTest, RecorderHearsOnlyWhileAttached) {
    UartTerminal term(chip.usart(1));
    start(1, BRR_115200_72MHZ);
    send('a');
    run_for(kFrame);
    auto rec = std::make_unique<UartRecorder>(term);
    UartRecorder other(term);
    send('b');
    run_for(kFrame);
    EXPECT_EQ(rec->received(), "b");
    EXPECT_EQ(rec->frames().size(), 1u);
    rec.reset();  // detaches: the terminal goes on without it
    send('c');
    run_for(kFrame);
    EXPECT_EQ(other.received(), "bc");
}

TEST_F(UsartTest, TerminalRejectsFramesItCannotDecodeButKeepsTheirFormat) {
    UartTerminal term(chip.usart(1));
    UartRecorder rec(term);
    start(1, BRR_115200_72MHZ);
    for (const LineCase &c : kLineCases) {
        term.set_format(c.baud, c.data_bits, c.parity, c.stop);
        SCOPED_TRACE(term.format().str());
        rec.clear();
        send('U');
        run_for(2 * kFrame);
        EXPECT_EQ(rec.received(), c.decodes ? "U" : "");
        EXPECT_EQ(rec.errors().size(), c.decodes ? 0u : 1u);
        ASSERT_EQ(rec.frames().size(), 1u);
        EXPECT_EQ(rec.frames()[0].fmt.str(), "115200 8N1") << "what the USART sent";
    }
    term.set_format(9600);
    rec.clear();
    send('U');
    run_for(2 * kFrame);
    EXPECT_EQ(rec.errors(), std::vector<std::string>{"terminal: frame at 115200 baud 8N1, terminal at 9600 baud 8N1"});
}

// The slowest termios speeds: a bit at 50 baud is 20 ms (2e10 ps), so the
// frame time, the format's text and the mismatch reports both ways must keep
// the whole bit time.
TEST_F(UsartTest, SlowSpeedsKeepTheirBitTimeAndMismatchReports) {
    struct Case {
        double baud;
        Time frame_ns;  // 10 bits of 8N1
        const char *text;
    };
    const Case cases[] = {
        {50, 200000000, "50 8N1"},
        {75, 133333333, "75 8N1"},
        {110, 90909091, "110 8N1"},
        {134, 74626866, "134 8N1"},
    };
    UartTerminal term(chip.usart(1));
    UartRecorder rec(term);
    start(1, BRR_9600_72MHZ);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        term.set_format(c.baud);
        EXPECT_EQ(term.format().str(), c.text);
        EXPECT_EQ(term.format().frame_time(), c.frame_ns);
        EXPECT_TRUE(uart_decodes(term.format(), UartFormat::make(c.baud * 1.02, 8, 'N', 1)));
        EXPECT_FALSE(uart_decodes(term.format(), UartFormat::make(c.baud * 1.03, 8, 'N', 1)));
        // The terminal's frame takes its whole time on the line, and the USART
        // at 9600 names both speeds.
        rec.clear();
        const Time t0 = now();
        term.write("U");
        EXPECT_EQ(term.busy_until(), t0 + c.frame_ns);
        run_until(t0 + c.frame_ns - 1);
        EXPECT_TRUE(rec.errors().empty());
        run_until(t0 + c.frame_ns);
        EXPECT_EQ(rec.errors(), std::vector<std::string>{std::string("USART1 RX: frame at ") + std::to_string(int(c.baud)) +
                                                          " baud 8N1, receiver at 9600 baud 8N1"});
        // The other way: the USART's 9600 frame reaches a terminal at the slow speed.
        rec.clear();
        send('U');
        run_for(2 * kMs);
        EXPECT_EQ(rec.errors(), std::vector<std::string>{std::string("terminal: frame at 9600 baud 8N1, terminal at ") +
                                                          std::to_string(int(c.baud)) + " baud 8N1"});
        EXPECT_EQ(rec.received(), "");
    }
}

// A frame reaches the wire only from an alternate-function output (RM0008 9.1.11).
TEST_F(UsartTest, TxPinMustBeAlternateFunctionOutput) {
    struct Case {
        uint8_t nibble;
        bool on_wire;
    };
    const Case cases[] = {{0x4, false}, {0x0, false}, {0x3, false}, {0x7, false},
                          {0xB, true},  {0x9, true},  {0xF, true}};
    UartTerminal term(chip.usart(1));
    UartRecorder rec(term);
    start(1, BRR_115200_72MHZ);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "PA9 mode 0x" << std::hex << int(c.nibble));
        pin_mode('A', 9, c.nibble);
        rec.clear();
        const Time t0 = now();
        send('Z');
        run_until(t0 + kFrame);
        EXPECT_TRUE(sr() & TC) << "the shift register runs either way";
        EXPECT_EQ(rec.frames().size(), c.on_wire ? 1u : 0u);
        EXPECT_EQ(rec.received(), c.on_wire ? "Z" : "");
        EXPECT_EQ(rec.errors().size(), c.on_wire ? 0u : 1u);
    }
    pin_mode('A', 9, 0x4);
    rec.clear();
    send('Z');
    run_for(kFrame);
    EXPECT_EQ(rec.errors(),
              std::vector<std::string>{"USART1 TX: frame 0x5a lost: PA9 is not an alternate-function output (mode 0x4)"});
}

TEST_F(UsartTest, ReceiverNeedsUeReAndAnInputPin) {
    struct Case {
        const char *what;
        uint32_t cr1;
        uint8_t rx_nibble;
        const char *error;
    };
    const Case cases[] = {
        {"receiving", UE | TE | RE, 0x4, nullptr},
        {"pull-up input", UE | TE | RE, 0x8, nullptr},
        {"RE off", UE | TE, 0x4, "USART1 RX: frame 0x52 lost: receiver off (clock on, UE=1, RE=0)"},
        {"UE off", TE | RE, 0x4, "USART1 RX: frame 0x52 lost: receiver off (clock on, UE=0, RE=1)"},
        {"RX pin as output", UE | TE | RE, 0xB, "USART1 RX: frame 0x52 lost: PA10 is not an input (mode 0xb)"},
        {"RX pin analog", UE | TE | RE, 0x0, "USART1 RX: frame 0x52 lost: PA10 is not an input (mode 0x0)"},
    };
    UartTerminal term(chip.usart(1));
    UartRecorder rec(term);
    wr(usart_base(1) + USART_BRR, BRR_115200_72MHZ);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wr(usart_base(1) + USART_CR1, c.cr1);
        pin_mode('A', 10, c.rx_nibble);
        rec.clear();
        run_for(2 * kFrame);
        term.write("R");
        run_for(kFrame);
        EXPECT_EQ(bool(sr() & RXNE), c.error == nullptr);
        dr();
        if (c.error) {
            EXPECT_EQ(rec.errors(), std::vector<std::string>{c.error});
        } else {
            EXPECT_TRUE(rec.errors().empty());
        }
    }
}

// RM0008 27.6.1: IDLE is set when the line stays idle for a frame after a
// received frame, and clears by an SR read followed by a DR read.
TEST_F(UsartTest, IdleFollowsTheLastFrameByOneFrameTime) {
    UartTerminal term(chip.usart(1));
    UartRecorder rec(term);
    start(1, BRR_115200_72MHZ);
    const Time t0 = now();
    term.write("ab");
    run_until(t0 + 2 * kFrame);  // 'b' started when 'a' ended: not idle
    EXPECT_FALSE(sr() & IDLE);
    run_until(t0 + 3 * kFrame - 1);
    EXPECT_FALSE(sr() & IDLE);
    run_until(t0 + 3 * kFrame);
    EXPECT_TRUE(sr() & IDLE);
    dr();
    EXPECT_FALSE(sr() & IDLE);
    run_for(10 * kFrame);
    EXPECT_FALSE(sr() & IDLE) << "not again before another frame";
}

// The interrupt line follows (TXEIE & TXE) | (TCIE & TC) | (RXNEIE & (RXNE | ORE)) | (IDLEIE & IDLE).
TEST_F(UsartTest, InterruptLineFollowsEnabledFlags) {
    UartTerminal term(chip.usart(1));
    UartRecorder rec(term);
    start(1, BRR_115200_72MHZ);
    const uint32_t cr1 = usart_base(1) + USART_CR1, on = UE | TE | RE;
    const unsigned irq = chip.usart(1).cfg().irq;
    ASSERT_EQ(irq, 37u);
    struct Step {
        const char *what;
        std::function<void()> act;
        bool line;
    };
    const Step steps[] = {
        {"no enables, TXE and TC set", [&] { wr(cr1, on); }, false},
        {"TXEIE with TXE", [&] { wr(cr1, on | TXEIE); }, true},
        {"TXEIE, DR full", [&] { send('a'); wr(usart_base(1) + USART_DR, 'b'); }, false},
        {"TXEIE, second byte moved on", [&] { run_for(kFrame); }, true},
        {"TCIE while shifting", [&] { wr(cr1, on | TCIE); }, false},
        {"TCIE after the last frame", [&] { run_for(kFrame); }, true},
        {"RXNEIE without data", [&] { wr(cr1, on | RXNEIE); }, false},
        {"RXNEIE with a byte", [&] { term.write("x"); run_for(kFrame); }, true},
        {"RXNEIE after DR read", [&] { dr(); }, false},
        {"RXNEIE with ORE only", [&] { term.write("yz"); run_for(2 * kFrame); wr(usart_base(1) + USART_SR, ~RXNE); }, true},
        {"ORE cleared", [&] { sr(); dr(); }, false},
        {"IDLEIE after the line went idle", [&] { wr(cr1, on | IDLEIE); run_for(2 * kFrame); }, true},
        {"IDLE cleared", [&] { sr(); dr(); }, false},
    };
    for (const Step &s : steps) {
        s.act();
        EXPECT_EQ(irq_line(irq), s.line) << s.what;
    }
}

TEST_F(UsartTest, TerminalSendsBackToBackAndQueuesLaterWrites) {
    UartTerminal term(chip.usart(1));
    UartRecorder rec(term);
    start(1, BRR_115200_72MHZ);
    const Time t0 = now();
    term.write("ab");
    run_until(t0 + kFrame / 2);
    term.write("c");  // starts when "b" ends, not now
    EXPECT_EQ(term.busy_until(), t0 + 3 * kFrame);
    std::string got;
    for (int i = 1; i <= 3; ++i) {
        run_until(t0 + i * kFrame - 1);
        EXPECT_FALSE(sr() & RXNE);
        run_until(t0 + i * kFrame);
        ASSERT_TRUE(sr() & RXNE) << "byte " << i;
        got += char(dr());
    }
    EXPECT_EQ(got, "abc");
}

// As a serial port, the terminal takes a program's bytes only as fast as the
// line carries them: 20 ms of frames queued at most (one frame at least), and
// room again as each frame ends, so a pty holds a fast writer back.
TEST_F(UsartTest, TerminalTakesBytesOnlyAsFastAsTheLineCarriesThem) {
    struct Case {
        double baud;
        size_t queue;  // frames that fit in 20 ms, at least one
    };
    const Case cases[] = {{115200, 230}, {9600, 19}, {1200, 2}, {110, 1}};
    UartTerminal term(chip.usart(1));
    start(1, BRR_115200_72MHZ);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.baud);
        term.set_format(c.baud);
        run_until(std::max(now(), term.busy_until()));
        const Time frame = term.format().frame_time();
        EXPECT_EQ(term.room(), c.queue);
        term.write(std::string(term.room(), 'U'));
        EXPECT_EQ(term.room(), 0u) << "the queue is full";
        run_for(frame);
        EXPECT_EQ(term.room(), 1u) << "one frame has left the queue";
        // A program that writes whatever the room allows, looked at every
        // millisecond for 100 ms, gets the line's rate and no more.
        const Time t0 = now();
        size_t taken = 0;
        while (now() < t0 + 100 * kMs) {
            const size_t n = term.room();
            term.write(std::string(n, 'U'));
            taken += n;
            run_for(1 * kMs);
        }
        const size_t line = size_t(100 * kMs / frame);
        EXPECT_LE(taken, line + 2);
        EXPECT_GE(taken + c.queue + 2, line);
    }
}

// AFIO_MAPR USART1_REMAP moves TX/RX to PB6/PB7 (RM0008 9.3.8).
TEST_F(UsartTest, RemappedUsartUsesItsRemappedPins) {
    UartTerminal term(chip.usart(1));
    UartRecorder rec(term);
    start(1, BRR_115200_72MHZ);
    wr(AFIO_MAPR, 1u << 2);
    send('r');  // PA9 is AF, PB6 is not
    run_for(kFrame);
    EXPECT_EQ(rec.errors(),
              std::vector<std::string>{"USART1 TX: frame 0x72 lost: PB6 is not an alternate-function output (mode 0x4)"});
    pin_mode('B', 6, 0xB);
    send('R');
    run_for(kFrame);
    EXPECT_EQ(rec.received(), "R");
}

TEST_F(UsartTest, PeripheralResetRestoresResetValues) {
    UartTerminal term(chip.usart(2));
    UartRecorder rec(term);
    start(2, BRR_115200_36MHZ, RXNEIE);
    term.write("q");  // in flight across the reset: lost with the old state
    wr(RCC_APB1RSTR, 1u << 17);
    wr(RCC_APB1RSTR, 0);
    const uint32_t b = usart_base(2);
    EXPECT_EQ(rd(b + USART_SR), 0xC0u);
    EXPECT_EQ(rd(b + USART_BRR), 0u);
    EXPECT_EQ(rd(b + USART_CR1), 0u);
    run_for(2 * kMs);
    EXPECT_EQ(rd(b + USART_SR), 0xC0u);
}

// The firmware reads CR1.UE of a USART it never clocked and expects 0.
TEST_F(ChipTest, UsartWithoutItsClockReadsZeroAndIgnoresWrites) {
    const uint32_t b = usart_base(3);
    wr(b + USART_CR1, UE | TE);
    wr(b + USART_DR, 'x');
    EXPECT_EQ(rd(b + USART_CR1), 0u);
    EXPECT_EQ(rd(b + USART_SR), 0u);
    EXPECT_EQ(chip.usart(3).ignored_writes(), 2u);
    wr(RCC_APB1ENR, 1u << 18);
    EXPECT_EQ(rd(b + USART_SR), 0xC0u) << "reset value once clocked";
    EXPECT_EQ(rd(b + USART_CR1), 0u);
}

// RM0008 27.3.4: the baud-rate counters take a new BRR at once, so BRR must
// not be written while a frame is shifted out (not even with its own value:
// the counters restart); 27.6.4: nor may M change. Either stops the run with
// the rule. Between frames (TC set), during the idle frame that TE sends, and
// for the other CR1 bits the same writes are fine.
TEST_F(UsartTest, BaudRateOrWordLengthChangedUnderAFrameStopsTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint32_t b = usart_base(1);
    UartTerminal term(chip.usart(1));
    UartRecorder rec(term);
    start(1, BRR_115200_72MHZ);
    const struct {
        const char *what;
        uint32_t reg, value;
        Time after;  // into the frame
        const char *rule;
    } misuse[] = {
        {"BRR to 9600 at the frame's first half", USART_BRR, BRR_9600_72MHZ, 1,
         "BRR written \\(0x1d4c\\) while frame 0x61 is shifted out: the baud rate must not change"},
        {"BRR to its own value", USART_BRR, BRR_115200_72MHZ, kFrame / 2, "BRR written \\(0x0271\\) while frame 0x61"},
        {"BRR in the frame's last nanosecond", USART_BRR, BRR_9600_72MHZ, kFrame - 1, "BRR written"},
        {"M set", USART_CR1, UE | TE | RE | M, kFrame / 2, "CR1 M \\(word length\\) changed while frame 0x61"},
    };
    for (const auto &c : misuse) {
        SCOPED_TRACE(c.what);
        const Time t0 = now();
        send('a');
        run_until(t0 + c.after);
        EXPECT_DEATH(wr(b + c.reg, c.value), c.rule);
        run_until(t0 + 2 * kFrame);
    }
    // Allowed: other CR1 bits under a frame; BRR and M once TC is set.
    Time t0 = now();
    send('b');
    run_until(t0 + kFrame / 2);
    wr(b + USART_CR1, UE | TE | RE | TCIE);
    run_until(t0 + kFrame);
    ASSERT_TRUE(sr() & TC);
    wr(b + USART_BRR, BRR_9600_72MHZ);
    wr(b + USART_CR1, UE | TE | RE | M);
    send('c');
    run_for(2 * kMs);
    ASSERT_EQ(rec.frames().size(), 2u + std::size(misuse));
    EXPECT_EQ(rec.frames().back().fmt.str(), "9600 9N1");
    // The idle frame after TE is set: its length may change.
    wr(b + USART_CR1, 0);
    wr(b + USART_CR1, UE | TE);
    wr(b + USART_BRR, BRR_115200_72MHZ);
    wr(b + USART_CR1, UE | TE | RE);
    EXPECT_TRUE(chip.usart(1).transmitting());
}

// Modes the model does not have stop the run instead of being ignored: a
// firmware relying on USART DMA or RTS/CTS would otherwise wait for ever.
// EIE alone is accepted: it acts only together with DMAR.
TEST_F(UsartTest, UnmodelledModesStopTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint32_t b = usart_base(1), kCr3 = 0x14;
    struct Case {
        uint32_t reg, value;
        const char *what;
    } cases[] = {
        {kCr3, 1u << 6, "DMA requests"},      // DMAR
        {kCr3, 1u << 7, "DMA requests"},      // DMAT
        {kCr3, 1u << 8, "RTS/CTS"},           // RTSE
        {kCr3, 1u << 9, "RTS/CTS"},           // CTSE
        {kCr3, 1u << 3, "half-duplex"},       // HDSEL
        {USART_CR2, 1u << 11, "synchronous"},  // CLKEN
        {USART_CR2, 1u << 14, "LIN"},          // LINEN
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_DEATH(wr(b + c.reg, c.value), c.what);
    }
    wr(b + kCr3, 1u << 0);  // EIE
    EXPECT_EQ(rd(b + kCr3), 1u);
}

}  // namespace
}  // namespace sim::test
