// GPIO ports and AFIO against RM0008 chapter 9.
#include <vector>

#include "model_test.h"
#include "probe/edge_recorder.h"

namespace sim::test {
namespace {

// Drives GPIO ports from both sides, through register writes on the bus as firmware would and
// through the model's board-side calls, then compares the resolved level, IDR, ODR and recorded
// edges. The fixture turns on the clocks of ports A and B and of AFIO first, because a block
// without its clock ignores writes. Tables run many rows on one chip, so each row sets up the
// state it depends on. Virtual time moves only where a test advances it.
constexpr uint32_t IOPAEN = 1u << 2, IOPBEN = 1u << 3, AFIOEN = 1u << 0;
const uint32_t PA = gpio_base('A');

class GpioTest : public ChipTest {
protected:
    // A plain write replaces the whole enable register, so just these three clocks are requested.
    void SetUp() override { wr(RCC_APB2ENR, IOPAEN | IOPBEN | AFIOEN); }
    Gpio &a() { return chip.gpio('A'); }
};

// Built on ChipTest rather than GpioTest, so no port clock has been enabled when the first writes
// arrive.
TEST_F(ChipTest, GpioWithoutItsClockReadsZeroAndIgnoresWrites) {
    const uint32_t pc = gpio_base('C');
    wr(pc + GPIO_CRH, 0x33333333);
    wr(pc + GPIO_BSRR, 0xFFFF);
    EXPECT_EQ(rd(pc + GPIO_CRL), 0u);
    // The two writes above are counted; the CRL read in between is not.
    EXPECT_EQ(chip.gpio('C').ignored_writes(), 2u);
    wr(RCC_APB2ENR, 1u << 4);  // IOPCEN
    // Nibble 4 in all eight positions is the reset configuration, floating input.
    EXPECT_EQ(rd(pc + GPIO_CRL), 0x44444444u);
    EXPECT_EQ(rd(pc + GPIO_CRH), 0x44444444u) << "the ignored write left the reset value";
    EXPECT_EQ(rd(pc + GPIO_ODR), 0u);
    EXPECT_EQ(chip.gpio('D').ignored_writes(), 0u);
}

// RM0008 9.1 table 20: what each CNF/MODE nibble means.
TEST_F(GpioTest, ModeNibblesClassifyPins) {
    struct Case {
        uint8_t nibble;
        bool input, output, af, analog;
    };
    // The low two bits of a nibble are MODE and the high two CNF. MODE 0 is an input or analog
    // pin, anything else an output, and bit 3 then selects the alternate function: 0xB is CNF 2,
    // MODE 3, so output and af are both true. 0xC must match none of the four predicates.
    const Case cases[] = {
        {0x0, false, false, false, true}, {0x4, true, false, false, false},  {0x8, true, false, false, false},
        {0xC, false, false, false, false},  // reserved input configuration
        {0x1, false, true, false, false}, {0x2, false, true, false, false},  {0x3, false, true, false, false},
        {0x5, false, true, false, false}, {0x6, false, true, false, false},  {0x7, false, true, false, false},
        {0x9, false, true, true, false},  {0xA, false, true, true, false},   {0xB, false, true, true, false},
        {0xD, false, true, true, false},  {0xE, false, true, true, false},   {0xF, false, true, true, false},
    };
    for (const Case &c : cases) {
        for (unsigned pin : {3u, 12u}) {  // one in CRL, one in CRH
            pin_mode('A', pin, c.nibble);
            SCOPED_TRACE(testing::Message() << "nibble 0x" << std::hex << int(c.nibble) << " pin " << std::dec << pin);
            EXPECT_EQ(a().mode_nibble(pin), c.nibble);
            EXPECT_EQ(a().is_input(pin), c.input);
            EXPECT_EQ(a().is_output(pin), c.output);
            EXPECT_EQ(a().is_af_output(pin), c.af);
            EXPECT_EQ(a().is_analog(pin), c.analog);
        }
    }
}

// The resolved pin level and its IDR bit for each kind of driver on both sides.
TEST_F(GpioTest, PinLevelResolvesChipAndBoardDrivers) {
    struct Case {
        const char *what;
        uint8_t nibble;
        bool odr, af_level;
        Drive board;
        // Kept apart because an analog pin can be high on the wire while its IDR bit reads 0.
        bool level, idr;
    };
    const Case cases[] = {
        {"analog: IDR reads 0 whatever the pin does", 0x0, 0, 1, Drive::High, 1, 0},
        {"floating input follows the board", 0x4, 0, 1, Drive::High, 1, 1},
        {"floating input follows the board", 0x4, 1, 1, Drive::Low, 0, 0},
        {"input, ODR=1 selects the pull-up", 0x8, 1, 1, Drive::None, 1, 1},
        {"input, ODR=0 selects the pull-down", 0x8, 0, 1, Drive::None, 0, 0},
        {"a strong board driver beats the internal pull-up", 0x8, 1, 1, Drive::Low, 0, 0},
        {"push-pull high", 0x3, 1, 0, Drive::None, 1, 1},
        {"push-pull low", 0x2, 0, 1, Drive::PullUp, 0, 0},
        {"push-pull beats a board pull", 0x1, 1, 1, Drive::PullDown, 1, 1},
        {"open drain, ODR=0 pulls low", 0x7, 0, 1, Drive::PullUp, 0, 0},
        {"open drain, ODR=1 releases to the pull-up", 0x7, 1, 1, Drive::PullUp, 1, 1},
        {"open drain released, another device pulls low: IDR reads low", 0x6, 1, 1, Drive::Low, 0, 0},
        {"AF push-pull takes the peripheral's level, not ODR", 0xB, 1, 0, Drive::None, 0, 0},
        {"AF push-pull high", 0xA, 0, 1, Drive::None, 1, 1},
        {"AF open drain low", 0xF, 1, 0, Drive::PullUp, 0, 0},
        {"AF open drain released", 0xD, 0, 1, Drive::PullUp, 1, 1},
        {"AF open drain released, pulled low outside", 0xE, 1, 1, Drive::Low, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (unsigned pin : {5u, 9u}) {
            // Start from the opposite level so that a pin that keeps its last level fails.
            pin_mode('A', pin, 0x4);
            a().drive(pin, c.level ? Drive::Low : Drive::High);
            // Bits 15:0 set and bits 31:16 reset, so pin 5 gets 0x20 for ODR=1 and 0x200000 for
            // ODR=0.
            wr(PA + GPIO_BSRR, (c.odr ? 1u : 0x10000u) << pin);
            a().set_af_level(pin, c.af_level);
            pin_mode('A', pin, c.nibble);
            // The board driver changes last, after ODR, the AF level and the mode are in place. In
            // rows with Drive::None this releases the opposite level, so the chip's own driver or
            // pull has to bring the pin to the expected one.
            a().drive(pin, c.board);
            EXPECT_EQ(a().level(pin), c.level) << "pin " << pin;
            EXPECT_EQ(rd(PA + GPIO_IDR) >> pin & 1, uint32_t(c.idr)) << "pin " << pin;
        }
    }
}

TEST_F(GpioTest, UndrivenLineKeepsItsLastLevel) {
    pin_mode('A', 0, 0x4);
    const EdgeRecorder pa0(a(), 0);
    a().drive(0, Drive::High);
    a().drive(0, Drive::None);
    EXPECT_TRUE(a().level(0));
    a().drive(0, Drive::Low);
    a().drive(0, Drive::None);
    EXPECT_FALSE(a().level(0));
    // One edge for the High drive and one for the Low; releasing the line adds none.
    EXPECT_EQ(pa0.edges().size(), 2u);
}

// RM0008 9.2.5, 9.2.6: BSRR sets with bits 15:0 and resets with 31:16, the set
// winning when both are written; BRR resets. 16-bit writes reach either half.
TEST_F(GpioTest, SetResetRegistersChangeOdr) {
    struct Case {
        uint32_t offset;
        unsigned size;
        uint32_t value;
        uint16_t before, after;
    };
    // In the 0x80008001 row pin 15 is both set and reset, and set wins: 0x0002 becomes 0x8003. The
    // write at BSRR + 2 carries reset bits in its low half, so 0x0401 clears pins 10 and 0. The
    // byte write at ODR + 1 replaces only bits 15:8.
    const Case cases[] = {
        {GPIO_BSRR, 4, 0x00000011, 0x0100, 0x0111},
        {GPIO_BSRR, 4, 0x01010000, 0x0111, 0x0010},
        {GPIO_BSRR, 4, 0x00030003, 0x0000, 0x0003},  // both for pins 0, 1: set wins
        {GPIO_BSRR, 4, 0x80008001, 0x0002, 0x8003},
        {GPIO_BSRR, 2, 0x0C00, 0x0001, 0x0C01},       // low half: set
        {GPIO_BSRR + 2, 2, 0x0401, 0x0C01, 0x0800},   // high half: reset
        {GPIO_BRR, 4, 0x0000F00F, 0xFFFF, 0x0FF0},
        {GPIO_BRR, 2, 0x0010, 0x0FF0, 0x0FE0},
        {GPIO_ODR, 2, 0x1234, 0xFFFF, 0x1234},
        {GPIO_ODR + 1, 1, 0xAB, 0x1234, 0xAB34},
    };
    for (const Case &c : cases) {
        wr(PA + GPIO_ODR, c.before);
        wr(PA + c.offset, c.value, c.size);
        EXPECT_EQ(rd(PA + GPIO_ODR), c.after) << std::hex << "write" << c.size * 8 << " 0x" << c.value << " at +0x"
                                              << c.offset;
    }
    EXPECT_EQ(rd(PA + GPIO_BSRR), 0u) << "write-only";
    EXPECT_EQ(rd(PA + GPIO_BRR), 0u) << "write-only";
}

TEST_F(GpioTest, ListenersAndRecordersHearEveryLevelChangeAtItsTime) {
    std::vector<bool> first, second;
    a().on_change(8, [&](bool l) { first.push_back(l); });
    // Created between the two listeners, so a recorder has to coexist with callbacks added before
    // and after it.
    const EdgeRecorder pa8(a(), 8);
    a().on_change(8, [&](bool l) { second.push_back(l); });
    pin_mode('A', 8, 0x3);
    const Time t0 = now();
    struct Step {
        Time at;
        uint32_t bsrr;
    };
    const Step steps[] = {{1 * kUs, 1u << 8}, {5 * kUs, 1u << 24}, {5 * kUs, 1u << 24},  // no change
                          {12 * kUs, 1u << 8}, {20 * kUs, 1u << 8}};
    for (const Step &s : steps) {
        // The clock must reach the step's time before the write, since an edge is stamped with the
        // current virtual time.
        run_until(t0 + s.at);
        wr(PA + GPIO_BSRR, s.bsrr);
    }
    const std::vector<EdgeRecorder::Edge> &e = pa8.edges();
    // Five writes give three edges: the repeated reset at 5 us and the repeated set at 20 us leave
    // the level as it was.
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].t, t0 + 1 * kUs);
    EXPECT_TRUE(e[0].level);
    EXPECT_EQ(e[1].t, t0 + 5 * kUs);
    EXPECT_FALSE(e[1].level);
    EXPECT_EQ(e[2].t, t0 + 12 * kUs);
    EXPECT_TRUE(e[2].level);
    EXPECT_EQ(first, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(second, first);
    EXPECT_EQ(pa8.rising(t0 + 2 * kUs), (std::vector<Time>{t0 + 12 * kUs}));
    // The start time is inclusive: the edge at exactly 5 us counts along with the one at 12 us.
    EXPECT_EQ(pa8.since(t0 + 5 * kUs).size(), 2u);
}

// A recorder hears only what happens while it exists: one made later starts
// empty, and a destroyed one leaves the port's other listeners working.
TEST_F(GpioTest, RecorderHearsOnlyWhileItExists) {
    pin_mode('A', 3, 0x3);
    wr(PA + GPIO_BSRR, 1u << 3);
    std::vector<bool> heard;
    {
        const EdgeRecorder early(a(), 3);
        // Registered while the early recorder is alive but meant to outlast it; the rise after the
        // inner scope ends must still arrive here.
        a().on_change(3, [&](bool l) { heard.push_back(l); });
        // Bit 19 is 16 + 3, the reset bit of pin 3.
        wr(PA + GPIO_BSRR, 1u << 19);
        EXPECT_EQ(early.edges().size(), 1u);
    }
    const EdgeRecorder late(a(), 3);
    // The pin is already low here, and the recorder does not log that starting level as an edge.
    EXPECT_TRUE(late.edges().empty());
    wr(PA + GPIO_BSRR, 1u << 3);
    ASSERT_EQ(late.edges().size(), 1u);
    EXPECT_TRUE(late.edges()[0].level);
    EXPECT_EQ(heard, (std::vector<bool>{false, true}));
}

TEST_F(GpioTest, PushPullAgainstBoardDriverIsContentionAndTheBoardWins) {
    pin_mode('A', 4, 0x3);
    wr(PA + GPIO_BSRR, 1u << 4);
    a().drive(4, Drive::Low);
    EXPECT_FALSE(a().level(4));
    wr(PA + GPIO_BSRR, 1u << 4);  // still fighting: one contention, not two
    // Contentions are counted when a fight begins, so rewriting the same ODR value during one adds
    // nothing.
    EXPECT_EQ(a().contentions(), 1u);
    a().drive(4, Drive::None);
    EXPECT_TRUE(a().level(4));
    a().drive(4, Drive::High);  // same level: no fight
    wr(PA + GPIO_BRR, 1u << 4);
    // The second fight starts from the chip's side: the board already drives high when BRR pulls
    // the output low.
    EXPECT_EQ(a().contentions(), 2u);
    a().drive(4, Drive::PullUp);  // a pull is no fight
    EXPECT_FALSE(a().level(4));
    EXPECT_EQ(a().contentions(), 2u);
}

TEST_F(GpioTest, PortResetRestoresConfiguration) {
    wr(PA + GPIO_CRL, 0x33333333);
    wr(PA + GPIO_ODR, 0xFFFF);
    EXPECT_TRUE(a().level(0));
    wr(RCC_APB2RSTR, IOPAEN);  // IOPARST is the same bit as IOPAEN
    // The reset bit stays set until software clears it, so the port is released before its
    // registers are read.
    wr(RCC_APB2RSTR, 0);
    EXPECT_EQ(rd(PA + GPIO_CRL), 0x44444444u);
    EXPECT_EQ(rd(PA + GPIO_ODR), 0u);
    EXPECT_EQ(rd(gpio_base('B') + GPIO_CRL), 0x44444444u);
}

// RM0008 9.4.2: SWJ_CFG is write-only; the remap fields read back.
TEST_F(GpioTest, AfioMaprHidesSwjCfg) {
    wr(AFIO_MAPR, 0x02000004);  // JTAG off, SW-DP on; USART1 remapped
    EXPECT_EQ(rd(AFIO_MAPR), 0x00000004u);
    // The model keeps the full written value, SWJ_CFG in bits 26:24 included; only the bus read
    // masks it, leaving the USART1 remap in bit 2.
    EXPECT_EQ(chip.afio().mapr(), 0x02000004u);
    wr(AFIO_EXTICR1, 0x1234);
    EXPECT_EQ(rd(AFIO_EXTICR1), 0x1234u);
    wr(RCC_APB2ENR, IOPAEN);  // AFIO clock off
    EXPECT_EQ(rd(AFIO_MAPR), 0u);
    wr(AFIO_MAPR, 0);
    EXPECT_EQ(chip.afio().ignored_writes(), 1u);
    // Turning the clock off hides the register from the bus but does not clear it, and the ignored
    // write of 0 left it alone.
    EXPECT_EQ(chip.afio().mapr(), 0x02000004u);
}

}  // namespace
}  // namespace sim::test
