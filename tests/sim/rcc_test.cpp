// RCC and flash interface against RM0008 chapters 7 and 3.3.3 and the
// STM32F103 datasheet's start-up times.
#include <functional>
#include <string>

#include "model_test.h"

namespace sim::test {
namespace {

using RccTest = ChipTest;

constexpr uint32_t HSION = 1u << 0, HSIRDY = 1u << 1, HSEON = 1u << 16, HSERDY = 1u << 17, HSEBYP = 1u << 18,
                   PLLON = 1u << 24, PLLRDY = 1u << 25;
constexpr uint32_t PLLSRC = 1u << 16;

TEST_F(RccTest, RegistersHoldTheirResetValues) {
    struct Case {
        uint32_t addr;
        uint32_t value;
    };
    const Case cases[] = {
        {RCC_CR, 0x00000083},       {RCC_CFGR, 0},    {RCC_CIR, 0},     {RCC_APB2RSTR, 0},
        {RCC_APB1RSTR, 0},          {RCC_AHBENR, 0x14}, {RCC_APB2ENR, 0}, {RCC_APB1ENR, 0},
        {RCC_BDCR, 0},              {RCC_CSR, 0x0C000000},  // PORRSTF and PINRSTF after power-on
        {FLASH_ACR, 0x30},
    };
    for (const Case &c : cases) EXPECT_EQ(rd(c.addr), c.value) << std::hex << "at 0x" << c.addr;
    EXPECT_EQ(machine().clocks.sysclk, 8000000u);
    EXPECT_EQ(machine().clocks.pclk1, 8000000u);
}

// Each oscillator's ready flag rises exactly one start-up delay after it is
// switched on, not a nanosecond earlier.
TEST_F(RccTest, ReadyFlagsRiseAfterTheirStartUpTimes) {
    struct Case {
        const char *what;
        std::function<void()> prepare, start;
        uint32_t ready;
        Time delay;
    };
    const auto nothing = [] {};
    const Case cases[] = {
        {"HSE crystal", nothing, [] { set_bits(RCC_CR, HSEON); }, HSERDY, 1 * kMs},
        {"HSE bypass", [] { set_bits(RCC_CR, HSEBYP); }, [] { set_bits(RCC_CR, HSEON); }, HSERDY, 1 * kUs},
        {"PLL from HSI/2", nothing, [] { set_bits(RCC_CR, PLLON); }, PLLRDY, 200 * kUs},
        {"PLL from HSE counts from HSE ready", [] { wr(RCC_CFGR, PLLSRC); },
         [] { set_bits(RCC_CR, HSEON | PLLON); }, PLLRDY, 1 * kMs + 200 * kUs},
        // HSI may be stopped only while it is not SYSCLK (RM0008 7.3.1): run from HSE.
        {"HSI",
         [] {
             set_bits(RCC_CR, HSEON);
             run_for(1 * kMs);
             wr(RCC_CFGR, 1);
             run_for(1 * kUs);
             wr(RCC_CR, HSEON);
             ASSERT_EQ(rd(RCC_CR) & (HSION | HSIRDY), 0u);
         },
         [] { set_bits(RCC_CR, HSION); }, HSIRDY, 2 * kUs},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // From HSI with every other oscillator off (twice: HSEBYP changes only with HSE off).
        wr(RCC_CFGR, 0);
        run_for(1 * kUs);
        wr(RCC_CR, HSION);
        wr(RCC_CR, HSION);
        run_for(5 * kMs);
        c.prepare();
        c.start();
        const Time t0 = now();
        run_until(t0 + c.delay - 1);
        EXPECT_FALSE(rd(RCC_CR) & c.ready) << "one ns before the start-up time";
        run_until(t0 + c.delay);
        EXPECT_TRUE(rd(RCC_CR) & c.ready) << "at the start-up time";
    }
}

TEST_F(RccTest, SwsFollowsSwOnlyAfterTheSwitchAndClocksFollowTheSwitch) {
    clock_hse_72mhz();
    // libopencm3's sequence does not wait for SWS: right after the write it still reads HSI.
    EXPECT_EQ(rd(RCC_CFGR), 0x001DC402u);
    EXPECT_EQ(machine().clocks.sysclk, 8000000u);
    run_for(1 * kUs);
    EXPECT_EQ(rd(RCC_CFGR), 0x001DC40Au) << "SWS = PLL";
    const Clocks &c = machine().clocks;
    EXPECT_EQ(c.sysclk, 72000000u);
    EXPECT_EQ(c.hclk, 72000000u);
    EXPECT_EQ(c.pclk1, 36000000u);
    EXPECT_EQ(c.pclk2, 72000000u);
    EXPECT_EQ(c.tim_apb1, 72000000u) << "TIM2-5 run at 2 x PCLK1 when APB1 is divided";
    EXPECT_EQ(chip.rcc().adcclk_hz(), 9000000u) << "ADCPRE /8";
    EXPECT_EQ(chip.rcc().usbclk_hz(), 48000000u) << "USBPRE = 0: PLL / 1.5";
}

// The clock tree for a range of programmed settings (RM0008 figure 8).
TEST_F(RccTest, BusClocksFollowTheProgrammedTree) {
    struct Case {
        const char *what;
        uint32_t cfgr;  // without SW
        unsigned sw;
        Clocks expect;
    };
    // CFGR fields: HPRE 7:4, PPRE1 10:8, PPRE2 13:11, PLLSRC 16, PLLXTPRE 17, PLLMUL 21:18.
    const Case cases[] = {
        {"HSI", 0, 0, {8000000, 8000000, 8000000, 8000000, 8000000}},
        {"HSE, APB2 /16", 7u << 11, 1, {8000000, 8000000, 8000000, 500000, 8000000}},
        {"HSI/2 x16, APB1 /2", (14u << 18) | (4u << 8), 2, {64000000, 64000000, 32000000, 64000000, 64000000}},
        {"HSE x9, AHB /2: APB1 /1 does not double TIM",
         PLLSRC | (7u << 18) | (8u << 4) | (5u << 11), 2, {72000000, 36000000, 36000000, 9000000, 36000000}},
        {"HSE/2 x6, APB1 /4", PLLSRC | (1u << 17) | (4u << 18) | (5u << 8), 2,
         {24000000, 24000000, 6000000, 24000000, 12000000}},
        {"HSE x9, AHB /512", PLLSRC | (7u << 18) | (15u << 4), 2, {72000000, 140625, 140625, 140625, 140625}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Back to HSI with everything else off, then program the case.
        wr(FLASH_ACR, 0x32);
        wr(RCC_CFGR, 0);
        run_for(1 * kUs);
        wr(RCC_CR, HSION);
        set_bits(RCC_CR, HSEON);
        wr(RCC_CFGR, c.cfgr);
        if (c.sw == 2) set_bits(RCC_CR, PLLON);
        run_for(2 * kMs);
        wr(RCC_CFGR, c.cfgr | c.sw);
        run_for(1 * kUs);
        EXPECT_EQ((rd(RCC_CFGR) >> 2) & 3, c.sw) << "SWS";
        const Clocks &got = machine().clocks;
        EXPECT_EQ(got.sysclk, c.expect.sysclk);
        EXPECT_EQ(got.hclk, c.expect.hclk);
        EXPECT_EQ(got.pclk1, c.expect.pclk1);
        EXPECT_EQ(got.pclk2, c.expect.pclk2);
        EXPECT_EQ(got.tim_apb1, c.expect.tim_apb1);
    }
}

// RM0008 7.3.1: an oscillator feeding SYSCLK, directly or through the PLL, and
// the PLL feeding SYSCLK cannot be stopped.
TEST_F(RccTest, ClockInUseCannotBeStopped) {
    EXPECT_EQ(rd(RCC_CR) & HSION, HSION) << "reset: HSI is SYSCLK";
    wr(RCC_CR, 0);
    EXPECT_EQ(rd(RCC_CR) & (HSION | HSIRDY), HSION | HSIRDY);

    clock_hse_72mhz();
    run_for(1 * kUs);
    wr(RCC_CR, HSION);  // try to stop HSE and the PLL
    EXPECT_EQ(rd(RCC_CR) & (HSEON | HSERDY | PLLON | PLLRDY), HSEON | HSERDY | PLLON | PLLRDY);
    wr(RCC_CR, HSEON | PLLON);  // HSI is no longer in use: it stops
    EXPECT_EQ(rd(RCC_CR) & (HSION | HSIRDY), 0u);
}

TEST_F(RccTest, PllConfigurationIsLockedWhilePllIsOn) {
    set_bits(RCC_CR, PLLON);
    wr(RCC_CFGR, 7u << 18);  // RM0008 7.3.2: PLLMUL can be written only with the PLL off
    EXPECT_EQ(rd(RCC_CFGR), 0u);
    wr(RCC_CR, HSION);
    wr(RCC_CFGR, 7u << 18);
    EXPECT_EQ(rd(RCC_CFGR), 7u << 18);
}

TEST_F(RccTest, ReadyInterruptFlagNeedsItsEnableAndClearsWithItsClearBit) {
    constexpr uint32_t HSERDYF = 1u << 3, HSERDYIE = 1u << 11, HSERDYC = 1u << 19, PLLRDYF = 1u << 4;
    wr(RCC_CIR, HSERDYIE);
    set_bits(RCC_CR, HSEON | PLLON);  // PLL from HSI/2, its interrupt not enabled
    run_for(2 * kMs);
    EXPECT_EQ(rd(RCC_CIR), HSERDYIE | HSERDYF) << "no PLLRDYF without PLLRDYIE";
    EXPECT_FALSE(rd(RCC_CIR) & PLLRDYF);
    EXPECT_TRUE(irq_line(Rcc::kIrq));
    wr(RCC_CIR, HSERDYIE | HSERDYC);
    EXPECT_EQ(rd(RCC_CIR), HSERDYIE);
    EXPECT_FALSE(irq_line(Rcc::kIrq));
}

TEST_F(RccTest, EnableRegistersKeepOnlyImplementedBits) {
    struct Case {
        uint32_t addr, readback;
    };
    const Case cases[] = {{RCC_APB2ENR, 0x0000FFFD}, {RCC_APB1ENR, 0x3AFEC9FF}, {RCC_AHBENR, 0x00000557}};
    for (const Case &c : cases) {
        wr(c.addr, 0xFFFFFFFF);
        EXPECT_EQ(rd(c.addr), c.readback) << std::hex << "at 0x" << c.addr;
    }
    EXPECT_TRUE(chip.rcc().enabled(Rcc::Bus::APB2, 14));
    EXPECT_FALSE(chip.rcc().enabled(Rcc::Bus::APB2, 1));  // reserved
    wr(RCC_APB1ENR, 1u << 17);
    EXPECT_TRUE(chip.rcc().enabled(Rcc::Bus::APB1, 17));
    EXPECT_FALSE(chip.rcc().enabled(Rcc::Bus::APB1, 18));
}

TEST_F(RccTest, ResetHookRunsOnEachRisingResetBit) {
    int usart2 = 0, usart3 = 0;
    chip.rcc().on_reset(Rcc::Bus::APB1, 17, [&] { ++usart2; });
    chip.rcc().on_reset(Rcc::Bus::APB1, 18, [&] { ++usart3; });
    wr(RCC_APB1RSTR, 1u << 17);
    wr(RCC_APB1RSTR, 1u << 17);  // still held: no new reset
    EXPECT_TRUE(chip.rcc().in_reset(Rcc::Bus::APB1, 17));
    wr(RCC_APB1RSTR, 0);
    wr(RCC_APB1RSTR, 1u << 17);
    wr(RCC_APB2RSTR, 1u << 17);  // same bit on the other bus
    EXPECT_EQ(usart2, 2);
    EXPECT_EQ(usart3, 0);
}

TEST_F(RccTest, PrefetchStatusFollowsPrefetchEnable) {
    struct Case {
        uint32_t write, read;
    };
    // ACR: LATENCY 2:0, HLFCYA 3, PRFTBE 4, PRFTBS 5 (read-only).
    const Case cases[] = {{0x00, 0x00}, {0x12, 0x32}, {0x20, 0x00}, {0x0A, 0x0A}, {0x11, 0x31}};
    for (const Case &c : cases) {
        wr(FLASH_ACR, c.write);
        EXPECT_EQ(rd(FLASH_ACR), c.read) << "after writing 0x" << std::hex << c.write;
        EXPECT_EQ(chip.flash().latency(), c.write & 7u);
    }
}

// RM0008 7.2: a switch to a source that is not ready happens once it is
// ready; SWS keeps showing the old source until then. A warning, once.
TEST_F(RccTest, SwitchToASourceThatIsNotReadyWaitsForIt) {
    wr(RCC_CFGR, PLLSRC | (7u << 18) | (4u << 8));  // HSE x9, APB1 /2
    wr(FLASH_ACR, 2);
    wr(RCC_CFGR, rd(RCC_CFGR) | 2);  // SW = PLL, which is off
    run_for(1 * kMs);
    EXPECT_EQ(rd(RCC_CFGR) >> 2 & 3, 0u) << "still on HSI";
    EXPECT_EQ(machine().clocks.sysclk, 8000000u);
    wr(RCC_CFGR, rd(RCC_CFGR));  // SW unchanged: no second warning
    set_bits(RCC_CR, HSEON);
    run_for(2 * kMs);
    set_bits(RCC_CR, PLLON);
    run_for(199 * kUs);
    EXPECT_EQ(rd(RCC_CFGR) >> 2 & 3, 0u) << "the PLL locks 200 us after PLLON";
    run_for(2 * kUs);
    EXPECT_EQ(rd(RCC_CFGR) >> 2 & 3, 2u);
    EXPECT_EQ(machine().clocks.sysclk, 72000000u);
    EXPECT_EQ(warnings_logged("RCC", "SW selects PLL as SYSCLK, but PLL is not ready"), 1u);
}

// Firmware faults the RCC refuses with a message instead of running on.
TEST(RccDeathTest, ProgrammingFaultsStopTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *what;
        std::function<void()> run;
        const char *message;
    };
    const Case cases[] = {
        {"wait states lowered while at 72 MHz",
         [] {
             clock_hse_72mhz();
             run_for(1 * kUs);
             wr(FLASH_ACR, 0x30);
         },
         "LATENCY=0 is too few wait states for SYSCLK 72000000 Hz"},
        {"PLL above 72 MHz",
         [] {
             wr(RCC_CFGR, PLLSRC | (8u << 18));
             set_bits(RCC_CR, PLLON);
         },
         "PLL set to 80000000 Hz"},
        {"APB1 above 36 MHz",
         [] {
             wr(FLASH_ACR, 2);
             wr(RCC_CFGR, 14u << 18);  // HSI/2 x16 = 64 MHz, APB1 /1
             set_bits(RCC_CR, PLLON);
             run_for(1 * kMs);
             wr(RCC_CFGR, (14u << 18) | 2);
             run_for(1 * kUs);
         },
         "PCLK1 would be 64000000 Hz"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(
            {
                Chip chip;
                c.run();
            },
            c.message);
    }
}

TEST(RccDeathTest, SwitchingTo72MHzWithTooFewWaitStates) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Chip chip;
            set_bits(RCC_CR, HSEON);
            run_for(2 * kMs);
            wr(RCC_CFGR, PLLSRC | (7u << 18) | (4u << 8));
            set_bits(RCC_CR, PLLON);
            run_for(1 * kMs);
            wr(FLASH_ACR, 1);  // enough for 48 MHz only
            wr(RCC_CFGR, PLLSRC | (7u << 18) | (4u << 8) | 2);
            run_for(1 * kUs);
        },
        "SYSCLK switched to PLL at 72000000 Hz with FLASH_ACR LATENCY=1; 72000000 Hz needs 2 wait states");
}

}  // namespace
}  // namespace sim::test
