// SPI in master mode (RM0008 chapter 25), judged on its pins: the edges of SCK
// and MOSI as a recorder saw them, and a shift-register slave on the pins.
#include <memory>
#include <string>
#include <vector>

#include "model_test.h"
#include "probe/edge_recorder.h"

namespace sim::test {
namespace {

// A pin's recorded levels: its level when recording began, and its changes.
using PinTrace = EdgeRecorder;

constexpr uint32_t SPI1 = 0x40013000, SPI2 = 0x40003800;
constexpr uint32_t CR1 = 0x00, CR2 = 0x04, SR = 0x08, DR = 0x0C;
constexpr uint32_t CPHA = 1u << 0, CPOL = 1u << 1, MSTR = 1u << 2, SPE = 1u << 6, LSBFIRST = 1u << 7,
                   SSI = 1u << 8, SSM = 1u << 9, DFF = 1u << 11;
constexpr uint32_t SSOE = 1u << 2, ERRIE = 1u << 5, RXNEIE = 1u << 6, TXEIE = 1u << 7;
constexpr uint32_t RXNE = 1u << 0, TXE = 1u << 1, MODF = 1u << 5, OVR = 1u << 6, BSY = 1u << 7;
constexpr uint32_t br(unsigned n) { return n << 3; }
constexpr uint32_t kSwjJtagOff = 2u << 24;

// A slave on the pins: it shifts `out` onto MISO and collects MOSI, in the
// mode it is given, from SCK's edges alone (select tied active).
struct ShiftSlave {
    ShiftSlave(Gpio &g, unsigned sck, unsigned miso, unsigned mosi, bool cpol, bool cpha, bool lsb, unsigned bits,
               uint32_t out)
        : g(g), miso(miso), mosi(mosi), cpol(cpol), cpha(cpha), lsb(lsb), bits(bits), out(out) {
        if (!cpha) present();  // CPHA = 0: the first bit is on the line before the first edge
        g.on_change(sck, [this](bool level) { edge(level); });
    }
    void present() {
        if (n >= bits) return;
        const unsigned pos = lsb ? n : bits - 1 - n;
        g.drive(miso, (out >> pos & 1) ? Drive::High : Drive::Low);
    }
    void edge(bool level) {
        const bool leading = level != cpol;
        if (leading == cpha) {  // shifting edge (leading for CPHA = 1, trailing for CPHA = 0)
            if (!cpha) ++n;
            present();
            if (cpha) ++n;
        } else {                // sampling edge
            const unsigned bit = cpha ? n - 1 : n;
            if (bit >= bits) return;  // not inside a frame of ours
            const unsigned pos = lsb ? bit : bits - 1 - bit;
            if (g.level(mosi)) in |= 1u << pos;
        }
    }
    Gpio &g;
    unsigned miso, mosi;
    bool cpol, cpha, lsb;
    unsigned bits;
    uint32_t out, in = 0;
    unsigned n = 0;
};

// 72 MHz from HSE: PCLK2 72 MHz (SPI1), PCLK1 36 MHz (SPI2). Ports A and B and
// AFIO clocked; SPI1's default pins and SPI2's pins in their master modes
// (RM0008 9.1.11: SCK and MOSI AF push-pull, MISO floating input).
class SpiTest : public ChipTest {
public:
    void SetUp() override {
        clock_hse_72mhz();
        run_for(1 * kUs);
        wr(RCC_APB2ENR, (1u << 0) | (1u << 2) | (1u << 3) | (1u << 12));  // AFIO, GPIOA, GPIOB, SPI1
        wr(RCC_APB1ENR, 1u << 14);                                         // SPI2
        for (unsigned p : {5u, 7u}) pin_mode('A', p, 0xB);
        pin_mode('A', 6, 0x4);
        for (unsigned p : {13u, 15u}) pin_mode('B', p, 0xB);
        pin_mode('B', 14, 0x4);
    }
    uint32_t sr(uint32_t spi = SPI1) { return rd(spi + SR); }
    // Pin listeners stay attached as long as the GPIO model lives, so what
    // listens must live as long: the fixture keeps it.
    template <class T, class... A>
    T &keep(A &&...a) {
        auto p = std::make_shared<T>(std::forward<A>(a)...);
        kept_.push_back(p);
        return *p;
    }
    std::vector<std::shared_ptr<void>> kept_;
    // Runs until BSY drops; returns the time it took.
    Time wait_idle(uint32_t spi = SPI1) {
        const Time t0 = now();
        while (sr(spi) & BSY) run_for(100);
        return now() - t0;
    }
};

// The byte (or word) on MOSI as a decoder reads it from the recorded pins:
// MOSI sampled at SCK's sampling edges.
uint32_t decode(const PinTrace &sck, const PinTrace &mosi, bool cpol, bool cpha, bool lsb, unsigned bits,
                unsigned *edges_seen) {
    uint32_t v = 0;
    unsigned bit = 0;
    for (const EdgeRecorder::Edge &e : sck.edges()) {
        const bool leading = e.level != cpol;
        if (leading != cpha && bit < bits) {  // sampling edge
            const unsigned pos = lsb ? bit : bits - 1 - bit;
            if (mosi.level_at(e.t)) v |= 1u << pos;
            ++bit;
        }
    }
    *edges_seen = unsigned(sck.edges().size());
    return v;
}

struct ModeCase {
    bool cpol, cpha, lsb, dff;
    uint32_t tx, rx;
};

// Every clock mode, both bit orders and both frame sizes: the word goes out
// on the pins as the mode says and the slave's word comes back in DR.
TEST_F(SpiTest, EveryModeShiftsTheWordOutAndInOnThePins) {
    const ModeCase cases[] = {
        {true, true, false, false, 0x58, 0xA5},  {false, false, false, false, 0x58, 0x3C},
        {false, true, false, false, 0x81, 0x7E}, {true, false, false, false, 0x01, 0x80},
        {true, true, true, false, 0x58, 0x0F},   {true, true, false, true, 0xBEEF, 0x1234},
        {false, false, true, true, 0x8001, 0x4002},
    };
    Gpio &a = chip.gpio('A');
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "CPOL " << c.cpol << " CPHA " << c.cpha << " LSB " << c.lsb << " DFF "
                                        << c.dff);
        const unsigned bits = c.dff ? 16 : 8;
        const uint32_t cr1 = MSTR | br(6) | SSM | SSI | (c.cpol ? CPOL : 0) | (c.cpha ? CPHA : 0) |
                             (c.lsb ? LSBFIRST : 0) | (c.dff ? DFF : 0);
        wr(SPI1 + CR1, cr1);
        run_for(1 * kUs);
        EXPECT_EQ(a.level(5), c.cpol) << "SCK idles at CPOL";
        ShiftSlave &slave = keep<ShiftSlave>(a, 5, 6, 7, c.cpol, c.cpha, c.lsb, bits, c.rx);
        PinTrace &sck = keep<PinTrace>(a, 5), &mosi = keep<PinTrace>(a, 7);
        wr(SPI1 + CR1, cr1 | SPE);
        wr(SPI1 + DR, c.tx);
        const Time took = wait_idle();
        unsigned edges = 0;
        EXPECT_EQ(decode(sck, mosi, c.cpol, c.cpha, c.lsb, bits, &edges), c.tx);
        EXPECT_EQ(edges, 2 * bits);
        EXPECT_EQ(slave.in, c.tx);
        ASSERT_TRUE(sr() & RXNE);
        EXPECT_EQ(rd(SPI1 + DR), c.rx);
        EXPECT_EQ(a.level(5), c.cpol) << "SCK back at idle";
        // A bit is 128 PCLK2 cycles at 72 MHz: 1.78 us.
        EXPECT_NEAR(double(took), bits * 128 / 72.0 * 1000, 150);
        wr(SPI1 + CR1, cr1);
        a.drive(6, Drive::None);
        slave.n = 99;  // done: it drives MISO no more
    }
}

// The bit time follows the divisor and the bus clock: SPI1 on PCLK2 at /128
// and SPI2 on PCLK1 at /64 both run at 562.5 kHz; /2 on SPI1 is 36 MHz.
TEST_F(SpiTest, BitTimeFollowsDivisorAndBusClock) {
    struct Case {
        uint32_t spi;
        unsigned br;
        Time byte_ns;
    };
    for (const Case c : {Case{SPI1, 6, 14222}, Case{SPI2, 5, 14222}, Case{SPI1, 0, 222}, Case{SPI2, 7, 56889}}) {
        const unsigned sck = c.spi == SPI1 ? 5 : 13;
        wr(c.spi + CR1, MSTR | br(c.br) | SSM | SSI | CPOL | CPHA | SPE);
        PinTrace &rec = keep<PinTrace>(chip.gpio(c.spi == SPI1 ? 'A' : 'B'), sck);
        wr(c.spi + DR, 0x55);
        wait_idle(c.spi);
        ASSERT_EQ(rec.edges().size(), 16u);
        EXPECT_NEAR(double(rec.edges().back().t - rec.edges().front().t), double(c.byte_ns) * 15 / 16, 2)
            << "SPI at " << std::hex << c.spi << " BR " << c.br;
        wr(c.spi + CR1, 0);
    }
}

// RM0008 25.3.5: the TX buffer empties at once into the idle shift register,
// so a second byte can wait; the next frame follows the first without a gap,
// and BSY covers both.
TEST_F(SpiTest, DoubleBufferingQueuesOneByteAndBsyCoversBoth) {
    wr(SPI1 + CR1, MSTR | br(6) | SSM | SSI | CPOL | CPHA | SPE);
    PinTrace &sck = keep<PinTrace>(chip.gpio('A'), 5);
    wr(SPI1 + DR, 0x11);
    EXPECT_EQ(sr() & (TXE | BSY | RXNE), TXE | BSY);
    wr(SPI1 + DR, 0x22);
    EXPECT_EQ(sr() & (TXE | BSY), BSY) << "second byte waits in the TX buffer";
    run_for(14300);
    EXPECT_EQ(sr() & (TXE | BSY | RXNE), TXE | BSY | RXNE) << "first frame received, second shifting";
    EXPECT_EQ(rd(SPI1 + DR), 0u);  // MISO floats low: nobody drives it
    wait_idle();
    ASSERT_EQ(sck.edges().size(), 32u);
    // No pause between the frames: the 17th edge comes one half bit after the 16th.
    EXPECT_NEAR(double(sck.edges()[16].t - sck.edges()[15].t), 889, 2);
}

// RM0008 25.4.7: a frame that ends with RXNE still set sets OVR and is lost;
// DR keeps the older word; a DR read then an SR read clears OVR.
TEST_F(SpiTest, OverrunKeepsTheOlderWordAndClearsByDrThenSr) {
    Gpio &a = chip.gpio('A');
    wr(SPI1 + CR1, MSTR | br(6) | SSM | SSI | CPOL | CPHA | SPE);
    a.drive(6, Drive::High);
    wr(SPI1 + DR, 1);
    wait_idle();
    a.drive(6, Drive::Low);
    wr(SPI1 + DR, 2);
    wait_idle();
    EXPECT_EQ(sr() & (OVR | RXNE), OVR | RXNE);
    EXPECT_EQ(rd(SPI1 + DR), 0xFFu) << "the first frame's word, not the lost one";
    EXPECT_TRUE(sr() & OVR) << "set until the SR read that follows the DR read";
    EXPECT_FALSE(sr() & OVR);
}

// The interrupt line is (TXEIE & TXE) | (RXNEIE & RXNE) | (ERRIE & (OVR | MODF)).
TEST_F(SpiTest, InterruptLineFollowsEnabledFlags) {
    constexpr unsigned kIrq = 35;
    wr(SPI1 + CR1, MSTR | br(6) | SSM | SSI | CPOL | CPHA | SPE);
    EXPECT_FALSE(irq_line(kIrq));
    wr(SPI1 + CR2, TXEIE);
    EXPECT_TRUE(irq_line(kIrq)) << "TXE is set while idle";
    wr(SPI1 + DR, 1);
    wr(SPI1 + DR, 2);
    EXPECT_FALSE(irq_line(kIrq)) << "TX buffer full";
    wr(SPI1 + CR2, RXNEIE);
    run_for(15 * kUs);
    EXPECT_TRUE(irq_line(kIrq)) << "first byte received";
    rd(SPI1 + DR);
    EXPECT_FALSE(irq_line(kIrq));
    wait_idle();
    wr(SPI1 + CR2, ERRIE);
    EXPECT_FALSE(irq_line(kIrq));
    wr(SPI1 + DR, 3);
    wait_idle();
    EXPECT_TRUE(irq_line(kIrq)) << "overrun";
}

// RM0008 25.3.10: in master mode with hardware NSS and its output disabled the
// NSS pin must stay high; pulled low it clears SPE and MSTR and sets MODF. With
// SSOE the pin is an output and nothing is checked; with SSM, SSI is the input.
TEST_F(SpiTest, ModeFaultFromTheNssInput) {
    Gpio &a = chip.gpio('A');
    a.drive(4, Drive::PullUp);  // the board's pull-up on SPI1's NSS
    wr(SPI1 + CR2, ERRIE);
    wr(SPI1 + CR1, MSTR | br(6) | CPOL | CPHA | SPE);
    EXPECT_EQ(sr() & MODF, 0u);
    wr(SPI1 + DR, 0x58);
    run_for(5 * kUs);
    a.drive(4, Drive::Low);  // released and pulled low mid-frame
    EXPECT_EQ(sr() & (MODF | BSY), MODF);
    EXPECT_EQ(rd(SPI1 + CR1) & (SPE | MSTR), 0u);
    EXPECT_TRUE(irq_line(35));
    a.drive(4, Drive::PullUp);
    wr(SPI1 + CR1, MSTR | br(6) | CPOL | CPHA);  // after the SR read above: MODF clears
    EXPECT_EQ(sr() & MODF, 0u);

    // NSS as an output (SSOE): the pin's level is not looked at.
    wr(SPI1 + CR2, SSOE);
    a.drive(4, Drive::Low);
    wr(SPI1 + CR1, MSTR | br(6) | CPOL | CPHA | SPE);
    EXPECT_EQ(sr() & MODF, 0u);
    // Clearing SSOE with the pin low is a mode fault at once.
    wr(SPI1 + CR2, 0);
    EXPECT_TRUE(sr() & MODF);

    // Software NSS: SSI = 0 in master mode faults, whatever the pin.
    wr(SPI1 + CR1, 0);
    a.drive(4, Drive::PullUp);
    wr(SPI1 + CR1, MSTR | SSM | SPE);
    EXPECT_TRUE(sr() & MODF);
}

// SPI1 remapped (AFIO_MAPR SPI1_REMAP) clocks PB3 and PB5, samples PB4 and
// watches PA15 as its NSS; PA5..PA7 are left alone.
TEST_F(SpiTest, RemappedSpi1UsesPortBPins) {
    Gpio &b = chip.gpio('B');
    wr(AFIO_MAPR, kSwjJtagOff | 1);
    for (unsigned p : {3u, 5u}) pin_mode('B', p, 0xB);
    pin_mode('B', 4, 0x4);
    pin_mode('A', 5, 0x0);  // PA5..PA7 back to analog: the ADC's inputs
    pin_mode('A', 6, 0x0);
    pin_mode('A', 7, 0x0);
    ShiftSlave &slave = keep<ShiftSlave>(b, 3, 4, 5, true, true, false, 8, 0x88);
    PinTrace &pa5 = keep<PinTrace>(chip.gpio('A'), 5);
    chip.gpio('A').drive(15, Drive::PullUp);
    wr(SPI1 + CR1, MSTR | br(6) | CPOL | CPHA | SPE);
    wr(SPI1 + DR, 0x58);
    wait_idle();
    EXPECT_EQ(slave.in, 0x58u);
    EXPECT_EQ(rd(SPI1 + DR), 0x88u);
    EXPECT_TRUE(pa5.edges().empty());
    chip.gpio('A').drive(15, Drive::Low);
    EXPECT_TRUE(sr() & MODF) << "PA15 is the remapped NSS input";
}

using SpiDeathTest = SpiTest;

// Pins in the wrong state stop the run with the pin: the remap with JTAG still
// on, SCK as a plain output, MISO as an output.
TEST_F(SpiDeathTest, FrameOnPinsInTheWrongStateStopsTheRun) {
    EXPECT_DEATH(
        {
            wr(AFIO_MAPR, 1);
            for (unsigned p : {3u, 5u}) pin_mode('B', p, 0xB);
            wr(SPI1 + CR1, MSTR | SSM | SSI | SPE);
            wr(SPI1 + DR, 1);
        },
        "SWJ_CFG = 0 keeps PB3 and PB4 as JTAG pins");
    EXPECT_DEATH(
        {
            pin_mode('A', 5, 0x3);
            wr(SPI1 + CR1, MSTR | SSM | SSI | SPE);
            wr(SPI1 + DR, 1);
        },
        "SCK on PA5 not an alternate-function push-pull output \\(mode 0x3\\)");
    EXPECT_DEATH(
        {
            pin_mode('B', 14, 0xB);
            wr(SPI2 + CR1, MSTR | SSM | SSI | SPE);
            wr(SPI2 + DR, 1);
        },
        "MISO on PB14 not a digital input");
}

// Without SPI1EN the registers read 0 and writes are dropped; the RCC reset
// bit brings every register back to its reset value (SR = 0x0002).
TEST_F(SpiTest, ClockGateAndReset) {
    wr(SPI1 + CR1, MSTR | br(3));
    wr(RCC_APB2ENR, rd(RCC_APB2ENR) & ~(1u << 12));
    wr(SPI1 + CR1, 0);
    EXPECT_EQ(rd(SPI1 + CR1), 0u);
    EXPECT_EQ(chip.spi(1).ignored_writes(), 1u);
    set_bits(RCC_APB2ENR, 1u << 12);
    EXPECT_EQ(rd(SPI1 + CR1), MSTR | br(3));
    set_bits(RCC_APB2RSTR, 1u << 12);
    wr(RCC_APB2RSTR, 0);
    EXPECT_EQ(rd(SPI1 + CR1), 0u);
    EXPECT_EQ(sr(), TXE);
}

}  // namespace
}  // namespace sim::test
