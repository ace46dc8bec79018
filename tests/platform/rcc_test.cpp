// The platform layer's clock calls against the RCC and flash models: every
// clock table gives the bus clocks the reference manual says it should, the
// oscillator calls switch what they name, and the peripheral clock and reset
// calls set and clear the bit of the peripheral they name.
#include <gtest/gtest.h>

#include <libopencm3/stm32/flash.h>
#include <libopencm3/stm32/rcc.h>

#include "chip/chip.h"
#include "chip/flash.h"
#include "chip/rcc.h"
#include "firmware_context.h"

namespace sim::test {
namespace {

// RM0008 7.3: RCC_CR and RCC_CSR.
constexpr uint32_t kRccCr = 0x40021000, kRccCfgr = 0x40021004, kRccCsr = 0x40021024;
uint32_t rd(uint32_t addr) { return machine().bus.read(addr, 4); }

// The clock models alone, with the crystal a table entry is made for.
struct ClockModels {
    Flash flash;
    Rcc rcc;
    explicit ClockModels(uint32_t crystal_hz) : rcc(flash, crystal_hz) {
        machine().bus.map(Rcc::kBase, Rcc::kSize, rcc);
        machine().bus.map(Flash::kBase, Flash::kSize, flash);
    }
};

// Expected figures worked out from RM0008 7.2 for each set-up, not taken from
// the platform's tables: PLL input (HSE, HSE/2 or HSI/2) x PLLMUL, then the
// AHB, APB1, APB2 and ADC prescalers and the USB divider.
struct ClockCase {
    const char *name;
    void (*call)();
    uint32_t crystal_hz;
    uint32_t sysclk, pclk1, pclk2, adcclk;
    uint32_t usbclk;  // 0: no USB clock to check (not 48 MHz by design)
    unsigned wait_states;
};

const ClockCase kSetups[] = {
    {"hse8_72", [] { rcc_clock_setup_pll(&rcc_hse_configs[RCC_CLOCK_HSE8_72MHZ]); }, 8000000,  //
     72000000, 36000000, 72000000, 9000000, 48000000, 2},
    {"hse12_72", [] { rcc_clock_setup_pll(&rcc_hse_configs[RCC_CLOCK_HSE12_72MHZ]); }, 12000000,  //
     72000000, 36000000, 72000000, 12000000, 48000000, 2},
    {"hse16_72", [] { rcc_clock_setup_pll(&rcc_hse_configs[RCC_CLOCK_HSE16_72MHZ]); }, 16000000,  //
     72000000, 36000000, 72000000, 12000000, 48000000, 2},
    {"hse8_24", [] { rcc_clock_setup_pll(&rcc_hse_configs[RCC_CLOCK_HSE8_24MHZ]); }, 8000000,  //
     24000000, 24000000, 24000000, 12000000, 0, 0},
    {"hsi_24", [] { rcc_clock_setup_pll(&rcc_hsi_configs[RCC_CLOCK_HSI_24MHZ]); }, 8000000,  //
     24000000, 24000000, 24000000, 12000000, 0, 0},
    {"hsi_48", [] { rcc_clock_setup_pll(&rcc_hsi_configs[RCC_CLOCK_HSI_48MHZ]); }, 8000000,  //
     48000000, 24000000, 48000000, 12000000, 48000000, 1},
    {"hsi_64", [] { rcc_clock_setup_pll(&rcc_hsi_configs[RCC_CLOCK_HSI_64MHZ]); }, 8000000,  //
     64000000, 32000000, 64000000, 10666666, 0, 2},
    {"old_hse_8mhz_out_72mhz", rcc_clock_setup_in_hse_8mhz_out_72mhz, 8000000,  //
     72000000, 36000000, 72000000, 9000000, 48000000, 2},
};

void PrintTo(const ClockCase &c, std::ostream *os) { *os << c.name; }

class ClockSetup : public ::testing::TestWithParam<ClockCase> {};

// Each set-up runs from reset (one process per case) and ends on the PLL with
// the clocks the manual gives, within the chip's limits (the models stop the
// run on an overclocked bus, PLL or flash), and the frequency globals and
// clock getters agree with what the RCC model derived.
TEST_P(ClockSetup, GivesTheBusClocksOfItsTable) {
    const ClockCase &s = GetParam();
    ClockModels m(s.crystal_hz);
    ASSERT_TRUE(run_on_firmware(s.call, 5 * kMs)) << "still waiting for an oscillator";
    firmware_idle_for(1 * kUs);  // SWS follows SW a few cycles later

    EXPECT_EQ(m.rcc.sysclk_source(), Rcc::Source::PLL);
    EXPECT_EQ(rcc_system_clock_source(), RCC_CFGR_SWS_SYSCLKSEL_PLLCLK);
    const Clocks &c = m.rcc.clocks();
    EXPECT_EQ(c.sysclk, s.sysclk);
    EXPECT_EQ(c.hclk, s.sysclk);
    EXPECT_EQ(c.pclk1, s.pclk1);
    EXPECT_EQ(c.pclk2, s.pclk2);
    EXPECT_EQ(m.rcc.adcclk_hz(), s.adcclk);
    EXPECT_LE(m.rcc.adcclk_hz(), 14000000u) << "RM0008 11.1: ADC clock at most 14 MHz";
    if (s.usbclk) {
        EXPECT_EQ(m.rcc.usbclk_hz(), s.usbclk);
    }
    EXPECT_EQ(m.flash.latency(), s.wait_states);

    EXPECT_EQ(rcc_ahb_frequency, c.hclk);
    EXPECT_EQ(rcc_apb1_frequency, c.pclk1);
    EXPECT_EQ(rcc_apb2_frequency, c.pclk2);
    EXPECT_EQ(rcc_get_usart_clk_freq(USART1_BASE), c.pclk2);
    EXPECT_EQ(rcc_get_usart_clk_freq(USART2_BASE), c.pclk1);
    EXPECT_EQ(rcc_get_spi_clk_freq(SPI1_BASE), c.pclk2);
    EXPECT_EQ(rcc_get_spi_clk_freq(SPI2_BASE), c.pclk1);
    EXPECT_EQ(rcc_get_timer_clk_freq(TIM2_BASE), c.tim_apb1);
    EXPECT_EQ(rcc_get_timer_clk_freq(TIM5_BASE), c.tim_apb1);
}

INSTANTIATE_TEST_SUITE_P(Tables, ClockSetup, ::testing::ValuesIn(kSetups),
                         [](const ::testing::TestParamInfo<ClockCase> &i) { return std::string(i.param.name); });

// On, ready after its start-up time, off and no longer ready: HSE and LSI
// alone, the PLL from HSI/2, each in the register the manual puts it in.
TEST(Oscillators, OnReadyAndOff) {
    struct Case {
        const char *what;
        enum rcc_osc osc;
        uint32_t reg, on_bit;
    };
    const Case cases[] = {
        {"HSE", RCC_HSE, kRccCr, 1u << 16},
        {"PLL", RCC_PLL, kRccCr, 1u << 24},
        {"LSI", RCC_LSI, kRccCsr, 1u << 0},
    };
    ClockModels m(8000000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(rcc_is_osc_ready(c.osc));
        ASSERT_TRUE(run_on_firmware([&] {
            rcc_osc_on(c.osc);
            rcc_wait_for_osc_ready(c.osc);
        }, 5 * kMs));
        EXPECT_TRUE(rd(c.reg) & c.on_bit);
        EXPECT_TRUE(rcc_is_osc_ready(c.osc));
        rcc_osc_off(c.osc);
        EXPECT_FALSE(rd(c.reg) & c.on_bit);
        EXPECT_FALSE(rcc_is_osc_ready(c.osc));
    }
    EXPECT_TRUE(rcc_is_osc_ready(RCC_HSI)) << "SYSCLK's oscillator is never switched off";
}

// SW asks for a clock, SWS reports it once the switch is done.
TEST(Oscillators, SysclkSwitchShowsInSws) {
    ClockModels m(8000000);
    ASSERT_TRUE(run_on_firmware([] {
        rcc_osc_on(RCC_HSE);
        rcc_wait_for_osc_ready(RCC_HSE);
        rcc_set_sysclk_source(RCC_CFGR_SW_SYSCLKSEL_HSECLK);
        while (rcc_system_clock_source() != RCC_CFGR_SWS_SYSCLKSEL_HSECLK) {
        }
    }, 5 * kMs));
    EXPECT_EQ(m.rcc.sysclk_source(), Rcc::Source::HSE);
    EXPECT_EQ(rd(kRccCfgr) & 0xFu, 0x5u) << "SW and SWS both HSE";
}

// Each pair sets its peripheral's bit in the register the manual gives and
// clears it again, leaving the other bits alone.
TEST(PeripheralClocks, EnableDisableHoldAndReleaseTheNamedBitOnly) {
    struct Case {
        const char *what;
        void (*set)(), (*clear)();
        Rcc::Bus bus;
        unsigned bit;
        bool reset;  // a reset bit (APBxRSTR) rather than a clock enable
    };
    const Case cases[] = {
        {"USART2 clock", [] { rcc_periph_clock_enable(RCC_USART2); }, [] { rcc_periph_clock_disable(RCC_USART2); },
         Rcc::Bus::APB1, 17, false},
        {"GPIOC clock", [] { rcc_periph_clock_enable(RCC_GPIOC); }, [] { rcc_periph_clock_disable(RCC_GPIOC); },
         Rcc::Bus::APB2, 4, false},
        {"DMA1 clock", [] { rcc_periph_clock_enable(RCC_DMA1); }, [] { rcc_periph_clock_disable(RCC_DMA1); },
         Rcc::Bus::AHB, 0, false},
        {"USART1 clock by register",
         [] { rcc_peripheral_enable_clock(&RCC_APB2ENR, RCC_APB2ENR_USART1EN); },
         [] { rcc_peripheral_disable_clock(&RCC_APB2ENR, RCC_APB2ENR_USART1EN); }, Rcc::Bus::APB2, 14, false},
        {"TIM5 clock by register", [] { rcc_peripheral_enable_clock(&RCC_APB1ENR, RCC_APB1ENR_TIM5EN); },
         [] { rcc_peripheral_disable_clock(&RCC_APB1ENR, RCC_APB1ENR_TIM5EN); }, Rcc::Bus::APB1, 3, false},
        {"TIM3 reset", [] { rcc_periph_reset_hold(RST_TIM3); }, [] { rcc_periph_reset_release(RST_TIM3); },
         Rcc::Bus::APB1, 1, true},
        {"SPI1 reset by register", [] { rcc_peripheral_reset(&RCC_APB2RSTR, RCC_APB2RSTR_SPI1RST); },
         [] { rcc_peripheral_clear_reset(&RCC_APB2RSTR, RCC_APB2RSTR_SPI1RST); }, Rcc::Bus::APB2, 12, true},
    };
    Chip chip;
    Rcc &rcc = chip.rcc();
    auto state = [&](const Case &c, unsigned bit) { return c.reset ? rcc.in_reset(c.bus, bit) : rcc.enabled(c.bus, bit); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned other = c.bit == 2 ? 4 : 2;  // SRAM (AHB bit 2) is on after reset
        const bool other_before = state(c, other);
        c.set();
        EXPECT_TRUE(state(c, c.bit));
        c.clear();
        EXPECT_FALSE(state(c, c.bit));
        EXPECT_EQ(state(c, other), other_before);
    }
}

}  // namespace
}  // namespace sim::test
