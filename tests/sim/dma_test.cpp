// DMA1 against RM0008 chapter 13: counts, increments and sizes, the half and
// complete flags, circular mode, transfer errors and the interrupt line. The
// requests come from the test, standing in for a peripheral's request line.
#include <cstring>
#include <memory>

#include "port/memory_map.h"
#include "model_test.h"

namespace sim::test {
namespace {

constexpr uint32_t DMA = 0x40020000, ISR = DMA, IFCR = DMA + 4;
constexpr uint32_t ccr(unsigned ch) { return DMA + 0x08 + 0x14 * (ch - 1); }
constexpr uint32_t cndtr(unsigned ch) { return ccr(ch) + 4; }
constexpr uint32_t cpar(unsigned ch) { return ccr(ch) + 8; }
constexpr uint32_t cmar(unsigned ch) { return ccr(ch) + 12; }
constexpr uint32_t EN = 1, TCIE = 2, HTIE = 4, TEIE = 8, DIR = 0x10, CIRC = 0x20, MINC = 0x80;
constexpr uint32_t P16 = 0x100, P32 = 0x200, M16 = 0x400, M32 = 0x800;
constexpr uint32_t GPIOA_ODR = 0x40010800 + 0x0C;

uint32_t addr(const volatile void *p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// Static, as the firmware's DMA buffers are: firmware RAM.
uint16_t table[4];
uint32_t words[4];

class DmaTest : public ChipTest {
protected:
    void SetUp() override {
        wr(RCC_AHBENR, rd(RCC_AHBENR) | 1);   // DMA1EN
        wr(RCC_APB2ENR, rd(RCC_APB2ENR) | 4); // IOPAEN
    }
    void arm(unsigned ch, uint32_t par, uint32_t mar, uint16_t n, uint32_t flags) {
        wr(ccr(ch), 0);
        wr(cpar(ch), par);
        wr(cmar(ch), mar);
        wr(cndtr(ch), n);
        wr(ccr(ch), flags | EN);
    }
    Dma &dma() { return chip.dma(); }
    // The test's own request line to each channel, standing in for a peripheral.
    Dma::RequestLine &line(unsigned ch) {
        if (!lines[ch - 1]) lines[ch - 1] = &dma().request_line(ch, "test");
        return *lines[ch - 1];
    }
    Dma::RequestLine *lines[7] = {};
};

// Memory to a peripheral register, circular: each request moves the next
// element; HTIF at half the count, TCIF at the end, then CNDTR and the
// addresses reload and the first element goes again.
TEST_F(DmaTest, CircularMemoryToPeripheral) {
    const uint16_t values[4] = {0x0001, 0x0002, 0x0004, 0x0008};
    std::memcpy(table, values, sizeof table);
    arm(3, GPIOA_ODR, addr(table), 4, DIR | CIRC | MINC | P16 | M16);
    const uint32_t ht = 4u << 8, tc = 2u << 8, gif = 1u << 8;  // channel 3's flags
    for (unsigned i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        line(3).raise();
        EXPECT_EQ(rd(GPIOA_ODR), values[i % 4]);
        EXPECT_EQ(rd(cndtr(3)), 4 - (i + 1) % 4);  // reloaded to 4 after the fourth
        if (i == 1) {
            EXPECT_EQ(rd(ISR), ht | gif);
        }
        if (i == 3) {
            EXPECT_EQ(rd(ISR), ht | tc | gif);
        }
    }
    EXPECT_EQ(rd(cpar(3)), GPIOA_ODR);  // the programmed addresses stay readable
    EXPECT_EQ(rd(cmar(3)), addr(table));
}

// Without circular mode the channel serves its count and then nothing more,
// with EN still set (RM0008 13.3.3).
TEST_F(DmaTest, NormalModeStopsAfterTheCount) {
    std::memset(words, 0, sizeof words);
    wr(GPIOA_ODR, 0x5A5A);
    arm(1, GPIOA_ODR, addr(words), 2, MINC | P16 | M32);
    for (int i = 0; i < 4; ++i) line(1).raise();
    EXPECT_EQ(words[0], 0x5A5Au);
    EXPECT_EQ(words[1], 0x5A5Au);
    EXPECT_EQ(words[2], 0u);
    EXPECT_EQ(rd(cndtr(1)), 0u);
    EXPECT_TRUE(rd(ccr(1)) & EN);
    EXPECT_EQ(dma().dropped_requests(), 2u);
}

// RM0008 13.3.4 table 80: a narrower destination takes the low bytes, a
// wider one is zero-extended.
TEST_F(DmaTest, SizeConversion) {
    struct Case {
        uint32_t sizes;
        uint32_t source, written;
    };
    const Case cases[] = {
        {P32 | M16, 0x12345678, 0x5678},  {P32 | 0, 0x12345678, 0x78},     {0 | M32, 0x000000AB, 0xAB},
        {P16 | M32, 0x0000BEEF, 0xBEEF},  {P32 | M32, 0xCAFEF00D, 0xCAFEF00D},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sizes);
        words[0] = c.source;
        words[1] = 0xFFFFFFFF;
        // "Peripheral" port on RAM too: the channel moves words[0] to words[1].
        arm(2, addr(&words[0]), addr(&words[1]), 1, c.sizes);
        line(2).raise();
        const uint32_t dsize = (c.sizes >> 10 & 3) == 2 ? 4 : (c.sizes >> 10 & 3) == 1 ? 2 : 1;
        const uint32_t keep = dsize == 4 ? 0 : 0xFFFFFFFFu << (8 * dsize);
        EXPECT_EQ(words[1], keep | c.written);
    }
}

// A transfer to an address that is neither firmware RAM nor a modelled
// register: TEIF, the channel disabled, nothing written, and the interrupt
// line raised when TEIE is set.
TEST_F(DmaTest, TransferErrors) {
    auto heap = std::make_unique<uint32_t>(0x77);
    uint32_t on_stack = 0x77;
    const struct {
        const char *what;
        uint32_t mar;
    } cases[] = {
        {"heap", addr(heap.get())},
        {"stack", addr(&on_stack)},
        {"the chip's SRAM address", 0x20000000},
        {"an unmodelled peripheral", 0x40007000},
        {"flash (programmed only through the FPEC)", 0x08001000},
    };
    wr(GPIOA_ODR, 0x1234);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        wr(IFCR, 0xF);
        arm(1, GPIOA_ODR, c.mar, 1, TEIE | P16 | M16);
        line(1).raise();
        EXPECT_EQ(rd(ISR) & 0xF, 0x9u);  // TEIF | GIF
        EXPECT_FALSE(rd(ccr(1)) & EN);
        EXPECT_TRUE(irq_line(11));
    }
    EXPECT_EQ(*heap, 0x77u);
    EXPECT_EQ(on_stack, 0x77u);
    EXPECT_EQ(dma().transfers(), 0u);
}

TEST_F(DmaTest, FlagClearAndInterruptLine) {
    arm(7, GPIOA_ODR, addr(table), 2, TCIE | HTIE | P16 | M16);
    line(7).raise();
    EXPECT_TRUE(irq_line(17));  // HTIF with HTIE
    wr(IFCR, 4u << 24);          // CHTIF7
    EXPECT_FALSE(irq_line(17));
    line(7).raise();
    EXPECT_EQ(rd(ISR) >> 24, 0x3u);  // TCIF | GIF
    EXPECT_TRUE(irq_line(17));
    wr(IFCR, 1u << 24);  // CGIF7 clears all of the channel's flags
    EXPECT_EQ(rd(ISR), 0u);
    EXPECT_FALSE(irq_line(17));
}

// CNDTR is read-only while enabled; CPAR/CMAR must not be written then.
TEST_F(DmaTest, RegistersOfAnEnabledChannel) {
    arm(1, GPIOA_ODR, addr(table), 3, MINC | P16 | M16);
    wr(cndtr(1), 9);
    EXPECT_EQ(rd(cndtr(1)), 3u);
    EXPECT_DEATH(wr(cmar(1), addr(words)), "must not be written");
}

TEST(FirmwareRam, IsTheProgramsStaticData) {
    static uint32_t s;
    uint32_t local;
    auto heap = std::make_unique<uint32_t>();
    EXPECT_TRUE(is_firmware_ram(addr(&s), 4));
    EXPECT_TRUE(is_firmware_ram(addr(words), sizeof words));
    EXPECT_FALSE(is_firmware_ram(addr(&local), 4));
    EXPECT_FALSE(is_firmware_ram(addr(heap.get()), 4));
    EXPECT_FALSE(is_firmware_ram(0xFFFFFFFC, 8));  // wraps
}

}  // namespace
}  // namespace sim::test
