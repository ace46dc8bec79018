// Misuse in two kinds, one case a row: what breaks or garbles on the chip
// stops the run with its message; what the chip tolerates is logged once as a
// warning, does what the chip does, and the run goes on.
#include <functional>
#include <string>

#include "model_test.h"

namespace sim::test {
namespace {

constexpr uint32_t SCB_CPUID = 0xE000ED00, SCB_ICSR = 0xE000ED04, SCB_AIRCR = 0xE000ED0C, SCB_CCR = 0xE000ED14,
                   SCB_SHPR1 = 0xE000ED18;
constexpr uint32_t NVIC_ISER = 0xE000E100, NVIC_ISPR = 0xE000E200, NVIC_IABR = 0xE000E300, NVIC_IPR = 0xE000E400,
                   NVIC_STIR = 0xE000EF00;
constexpr uint32_t STK_CSR = 0xE000E010, STK_RVR = 0xE000E014, STK_CALIB = 0xE000E01C;
constexpr uint32_t SIG = 0x1FFFF7E0;
constexpr uint32_t DMA1 = 0x40020000, DMA_CCR1 = DMA1 + 0x08, DMA_CNDTR1 = DMA1 + 0x0C;
constexpr uint32_t FLASH_KEYR = 0x40022004, FLASH_CR = 0x40022010, FLASH_WRPR = 0x40022020;
constexpr uint32_t kVectKey = 0x05FAu << 16;
constexpr unsigned kUsart1Irq = 37;

struct Case {
    const char *name;
    const char *model;
    std::function<void()> misuse;           // done twice for a warning
    const char *message;                    // a part of the stop's message or of the warning
    std::function<void()> after = nullptr;  // a warning: checks what the chip did (null: nothing to check)
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Stops : public ::testing::TestWithParam<Case> {
protected:
    Chip chip;
};
class Warns : public ::testing::TestWithParam<Case> {
protected:
    Chip chip;
};

TEST_P(Stops, TheRunWithItsMessage) {
    const Case &c = GetParam();
    EXPECT_DEATH(c.misuse(), c.message);
}

TEST_P(Warns, OnceAndTheRunGoesOn) {
    const Case &c = GetParam();
    c.misuse();
    c.misuse();
    EXPECT_EQ(warnings_logged(c.model, c.message), 1u) << "one line for the same misuse";
    for (const Warning &w : warnings()) EXPECT_EQ(w.model, c.model) << w.text;
    if (c.after) c.after();
}

// Turns on the DMA's clock and arms channel 1 (peripheral to memory, 16 bits).
void dma_channel_on() {
    wr(RCC_AHBENR, rd(RCC_AHBENR) | 1);
    wr(DMA_CNDTR1, 4);
    wr(DMA_CCR1, 0x0581);
}

const Case kStops[] = {
    {"IcsrSetAndClearTogether", "SCB", [] { wr(SCB_ICSR, 3u << 25); }, "PENDSTSET and PENDSTCLR written together"},
    {"AircrVectReset", "SCB", [] { wr(SCB_AIRCR, kVectKey | 1); }, "VECTCLRACTIVE/VECTRESET written"},
    {"DmaReservedSize", "DMA1",
     [] {
         wr(RCC_AHBENR, 1);
         wr(DMA_CCR1, 0x0301);
     },
     "PSIZE = 11 is reserved"},
    {"SwReserved", "RCC", [] { wr(RCC_CFGR, 3); }, "SW=11 is not allowed"},
    {"FlashLatencyReserved", "FLASH", [] { wr(FLASH_ACR, 3); }, "LATENCY=3 is reserved"},
    {"FlashKeyByBytes", "FLASH", [] { wr(FLASH_KEYR, 0x23, 1); }, "keys are written as whole words"},
};
INSTANTIATE_TEST_SUITE_P(Misuse, Stops, ::testing::ValuesIn(kStops),
                         [](const auto &info) { return std::string(info.param.name); });

const Case kWarns[] = {
    // Upstream libopencm3's nvic_set_priority() for the NMI (-14) and
    // HardFault (-13): bytes at SHPR1 - 2 and - 1.
    {"NmiAndHardFaultPriorityBytes", "SCB",
     [] {
         wr(SCB_CCR + 2, 0x40, 1);
         wr(SCB_CCR + 3, 0x40, 1);
     },
     "the reserved upper half of SCB_CCR",
     [] {
         EXPECT_EQ(rd(SCB_CCR), 0u);
         wr(SCB_CCR, 1u << 9);  // STKALIGN, as the reset handler sets it
         EXPECT_EQ(rd(SCB_CCR), 1u << 9);
         EXPECT_EQ(rd(SCB_CCR + 2, 2), 0u);
     }},
    {"ReservedPriorityByte", "SCB", [] { wr(SCB_SHPR1 + 3, 0x80, 1); }, "reserved priority byte of exception 7",
     [] { EXPECT_EQ(rd(SCB_SHPR1), 0u); }},
    {"CcrReservedBits", "SCB", [] { wr(SCB_CCR, 1u << 12 | 1u << 9); }, "reserved bits 0x00001000",
     [] { EXPECT_EQ(rd(SCB_CCR), 1u << 9); }},
    {"CpuidWritten", "SCB", [] { wr(SCB_CPUID, 0); }, "read-only CPUID", [] { EXPECT_EQ(rd(SCB_CPUID), 0x411FC231u); }},
    {"AircrWithoutKey", "SCB", [] { wr(SCB_AIRCR, 5u << 8); }, "without VECTKEY",
     [] { EXPECT_EQ(rd(SCB_AIRCR), 0xFA050000u); }},
    // `NVIC_STIR |= n`: the read gives 0, the write pends IRQ n.
    {"StirReadModifyWrite", "NVIC", [] { wr(NVIC_STIR, rd(NVIC_STIR) | kUsart1Irq); }, "read of the write-only",
     [] { EXPECT_EQ(rd(NVIC_ISPR + 4), 1u << (kUsart1Irq - 32)); }},
    {"StirPastTheLastIrq", "NVIC", [] { wr(NVIC_STIR, 68); }, "IRQ 68 does not exist",
     [] { EXPECT_EQ(rd(NVIC_ISPR + 8), 0u); }},
    {"EnableBitOfAnAbsentIrq", "NVIC", [] { wr(NVIC_ISER + 8, 1u << 4 | 1u << 3); }, "bits 0x00000010",
     [] { EXPECT_EQ(rd(NVIC_ISER + 8), 1u << 3) << "IRQ 67 is there"; }},
    {"PriorityOfAnAbsentIrq", "NVIC", [] { wr(NVIC_IPR + 68, 0x50, 1); }, "IRQ 68, which this chip does not have",
     [] { EXPECT_EQ(rd(NVIC_IPR + 68, 1), 0u); }},
    {"ActiveBitsWritten", "NVIC", [] { wr(NVIC_IABR, 1); }, "read-only active bits",
     [] { EXPECT_EQ(rd(NVIC_IABR), 0u); }},
    {"SysTickCalibWritten", "SysTick", [] { wr(STK_CALIB, 1); }, "read-only calibration value",
     [] { EXPECT_EQ(rd(STK_CALIB), 9000u); }},
    {"SysTickReloadTopBits", "SysTick", [] { wr(STK_RVR, 0x01000010); }, "STK_RVR: reserved bits 0x01000000",
     [] { EXPECT_EQ(rd(STK_RVR), 0x10u); }},
    {"SysTickControlReservedBit", "SysTick", [] { wr(STK_CSR, 1u << 8); }, "STK_CSR: reserved bits 0x00000100",
     [] { EXPECT_EQ(rd(STK_CSR), 0u); }},
    {"SignatureWritten", "signature", [] { wr(SIG, 512, 2); }, "factory-programmed read-only memory",
     [] { EXPECT_EQ(rd(SIG, 2), 256u); }},
    {"SignatureReservedBytes", "signature", [] { EXPECT_EQ(rd(SIG + 4), 0xFFFFFFFFu); }, "reserved bytes"},
    {"DmaCountWhileEnabled", "DMA1",
     [] {
         dma_channel_on();
         wr(DMA_CNDTR1, 9);
     },
     "CNDTR1 write of 0x0009 ignored", [] { EXPECT_EQ(rd(DMA_CNDTR1), 4u); }},
    {"DmaClockOff", "DMA1", [] { wr(DMA_CCR1, 1); }, "DMA1EN is off", [] { EXPECT_EQ(rd(DMA_CCR1), 0u); }},
    {"FlashWrongKey", "FLASH", [] { wr(FLASH_KEYR, 0x12345678); }, "wrong key 0x12345678",
     [] {
         wr(FLASH_KEYR, 0x45670123);
         wr(FLASH_KEYR, 0xCDEF89AB);
         EXPECT_TRUE(rd(FLASH_CR) & (1u << 7)) << "locked until reset";
     }},
    {"FlashProtectionWritten", "FLASH", [] { wr(FLASH_WRPR, 0); }, "read-only WRPR",
     [] { EXPECT_EQ(rd(FLASH_WRPR), 0xFFFFFFFFu); }},
    {"PllConfigurationWhilePllOn", "RCC",
     [] {
         wr(RCC_CFGR, 7u << 18);  // HSI/2 x9 = 36 MHz
         wr(RCC_CR, rd(RCC_CR) | 1u << 24);
         wr(RCC_CFGR, 6u << 18);
     },
     "PLLMUL change (0x00040000) ignored while PLLON is set", [] { EXPECT_EQ(rd(RCC_CFGR) >> 18 & 0xF, 7u); }},
    {"GpioClockOff", "GPIOC", [] { wr(gpio_base('C') + GPIO_CRH, 0x33333333); }, "IOPCEN is off",
     [] { EXPECT_EQ(rd(gpio_base('C') + GPIO_CRH), 0u) << "reads 0 unclocked"; }},
};
INSTANTIATE_TEST_SUITE_P(Misuse, Warns, ::testing::ValuesIn(kWarns),
                         [](const auto &info) { return std::string(info.param.name); });

// The signature at the widths firmware reads it: the flash size in KiB (256
// for the STM32F103xC), and the 96-bit ID by bytes, half-words and words.
TEST_F(ChipTest, SignatureReadsAtEveryWidth) {
    chip.signature().set_unique_id({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC});
    struct Read {
        uint32_t addr;
        unsigned size;
        uint32_t value;
    };
    const Read reads[] = {
        {SIG, 2, 256},
        {SIG, 1, 0x00},
        {SIG + 1, 1, 0x01},
        {SIG, 4, 0xFFFF0100},
        {SIG + 8, 4, 0x44332211},
        {SIG + 12, 4, 0x88776655},
        {SIG + 16, 4, 0xCCBBAA99},
        {SIG + 8, 2, 0x2211},
        {SIG + 10, 2, 0x4433},
        {SIG + 18, 2, 0xCCBB},
        {SIG + 8, 1, 0x11},
        {SIG + 19, 1, 0xCC},
    };
    for (const Read &r : reads)
        EXPECT_EQ(rd(r.addr, r.size), r.value) << std::hex << r.size * 8 << "-bit read at 0x" << r.addr;
    EXPECT_TRUE(warnings().empty()) << "a word read of the flash size is no misuse";
}

}  // namespace
}  // namespace sim::test
