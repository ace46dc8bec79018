// Clock tree set-up and peripheral clock/reset control (RM0008 7.3).

#include <libopencm3/stm32/flash.h>
#include <libopencm3/stm32/rcc.h>

// Switches the oscillators, sets the prescalers and the PLL in RCC_CFGR, and gates or resets
// peripherals. The two set-up functions start an oscillator, set the bus dividers and flash wait
// states, start the PLL, move SYSCLK to it and finally record the bus speeds in these three
// globals. The clock getters for USART, SPI and timers answer from the globals, so code that calls
// the low-level setters directly has to update them itself. The initial 8 MHz is the HSI clock
// that the chip runs on after reset.
constinit uint32_t rcc_ahb_frequency = 8000000;
constinit uint32_t rcc_apb1_frequency = 8000000;
constinit uint32_t rcc_apb2_frequency = 8000000;

// Entries are positional, so their order has to follow the enumerators named beside them. The
// frequency members are not computed from the dividers; rcc_clock_setup_pll copies them into the
// globals, so they must be changed together with the dividers. In the 16 MHz entry 16 / 2 * 9 = 72
// MHz, and APB1 at /2 gives 36 MHz.
constinit const struct rcc_clock_scale rcc_hse_configs[RCC_CLOCK_HSE_END] = {
    /* RCC_CLOCK_HSE12_72MHZ: 12 MHz x6 */ {
        .pll_mul = RCC_CFGR_PLLMUL_PLL_CLK_MUL6,
        .pll_source = RCC_CFGR_PLLSRC_HSE_CLK,
        .hpre = RCC_CFGR_HPRE_NODIV,
        .ppre1 = RCC_CFGR_PPRE_DIV2,
        .ppre2 = RCC_CFGR_PPRE_NODIV,
        .adcpre = RCC_CFGR_ADCPRE_DIV6,
        .flash_waitstates = FLASH_ACR_LATENCY_2WS,
        .prediv1 = RCC_CFGR2_PREDIV_NODIV,
        .prediv1_source = 0,
        .prediv2 = 0,
        .pll2_mul = 0,
        .pll3_mul = 0,
        .usbpre = RCC_CFGR_USBPRE_PLL_CLK_DIV1_5,
        .ahb_frequency = 72000000,
        .apb1_frequency = 36000000,
        .apb2_frequency = 72000000,
    },
    /* RCC_CLOCK_HSE16_72MHZ: 16 MHz /2 x9 */ {
        .pll_mul = RCC_CFGR_PLLMUL_PLL_CLK_MUL9,
        .pll_source = RCC_CFGR_PLLSRC_HSE_CLK,
        .hpre = RCC_CFGR_HPRE_NODIV,
        .ppre1 = RCC_CFGR_PPRE_DIV2,
        .ppre2 = RCC_CFGR_PPRE_NODIV,
        .adcpre = RCC_CFGR_ADCPRE_DIV6,
        .flash_waitstates = FLASH_ACR_LATENCY_2WS,
        .prediv1 = RCC_CFGR2_PREDIV_DIV2,
        .prediv1_source = 0,
        .prediv2 = 0,
        .pll2_mul = 0,
        .pll3_mul = 0,
        .usbpre = RCC_CFGR_USBPRE_PLL_CLK_DIV1_5,
        .ahb_frequency = 72000000,
        .apb1_frequency = 36000000,
        .apb2_frequency = 72000000,
    },
    /* RCC_CLOCK_HSE8_24MHZ: 8 MHz x3, everything at 24 MHz, no USB */ {
        .pll_mul = RCC_CFGR_PLLMUL_PLL_CLK_MUL3,
        .pll_source = RCC_CFGR_PLLSRC_HSE_CLK,
        .hpre = RCC_CFGR_HPRE_NODIV,
        .ppre1 = RCC_CFGR_PPRE_NODIV,
        .ppre2 = RCC_CFGR_PPRE_NODIV,
        .adcpre = RCC_CFGR_ADCPRE_DIV2,
        .flash_waitstates = FLASH_ACR_LATENCY_0WS,
        .prediv1 = RCC_CFGR2_PREDIV_NODIV,
        .prediv1_source = 0,
        .prediv2 = 0,
        .pll2_mul = 0,
        .pll3_mul = 0,
        .usbpre = RCC_CFGR_USBPRE_PLL_CLK_NODIV,
        .ahb_frequency = 24000000,
        .apb1_frequency = 24000000,
        .apb2_frequency = 24000000,
    },
    /* RCC_CLOCK_HSE8_72MHZ: 8 MHz x9, ADC 9 MHz, USB 72/1.5 = 48 MHz */ {
        .pll_mul = RCC_CFGR_PLLMUL_PLL_CLK_MUL9,
        .pll_source = RCC_CFGR_PLLSRC_HSE_CLK,
        .hpre = RCC_CFGR_HPRE_NODIV,
        .ppre1 = RCC_CFGR_PPRE_DIV2,
        .ppre2 = RCC_CFGR_PPRE_NODIV,
        .adcpre = RCC_CFGR_ADCPRE_DIV8,
        .flash_waitstates = FLASH_ACR_LATENCY_2WS,
        .prediv1 = RCC_CFGR2_PREDIV_NODIV,
        .prediv1_source = 0,
        .prediv2 = 0,
        .pll2_mul = 0,
        .pll3_mul = 0,
        .usbpre = RCC_CFGR_USBPRE_PLL_CLK_DIV1_5,
        .ahb_frequency = 72000000,
        .apb1_frequency = 36000000,
        .apb2_frequency = 72000000,
    },
};

// The PLL input from HSI is HSI/2 = 4 MHz.
constinit const struct rcc_clock_scale rcc_hsi_configs[RCC_CLOCK_HSI_END] = {
    /* RCC_CLOCK_HSI_24MHZ: 4 MHz x6 */ {
        .pll_mul = RCC_CFGR_PLLMUL_PLL_CLK_MUL6,
        .pll_source = RCC_CFGR_PLLSRC_HSI_CLK_DIV2,
        .hpre = RCC_CFGR_HPRE_NODIV,
        .ppre1 = RCC_CFGR_PPRE_NODIV,
        .ppre2 = RCC_CFGR_PPRE_NODIV,
        .adcpre = RCC_CFGR_ADCPRE_DIV2,
        .flash_waitstates = FLASH_ACR_LATENCY_0WS,
        .prediv1 = RCC_CFGR2_PREDIV_NODIV,
        .prediv1_source = 0,
        .prediv2 = 0,
        .pll2_mul = 0,
        .pll3_mul = 0,
        .usbpre = RCC_CFGR_USBPRE_PLL_CLK_NODIV,
        .ahb_frequency = 24000000,
        .apb1_frequency = 24000000,
        .apb2_frequency = 24000000,
    },
    /* RCC_CLOCK_HSI_48MHZ: 4 MHz x12, USB at 48 MHz undivided */ {
        .pll_mul = RCC_CFGR_PLLMUL_PLL_CLK_MUL12,
        .pll_source = RCC_CFGR_PLLSRC_HSI_CLK_DIV2,
        .hpre = RCC_CFGR_HPRE_NODIV,
        .ppre1 = RCC_CFGR_PPRE_DIV2,
        .ppre2 = RCC_CFGR_PPRE_NODIV,
        .adcpre = RCC_CFGR_ADCPRE_DIV4,
        .flash_waitstates = FLASH_ACR_LATENCY_1WS,
        .prediv1 = RCC_CFGR2_PREDIV_NODIV,
        .prediv1_source = 0,
        .prediv2 = 0,
        .pll2_mul = 0,
        .pll3_mul = 0,
        .usbpre = RCC_CFGR_USBPRE_PLL_CLK_NODIV,
        .ahb_frequency = 48000000,
        .apb1_frequency = 24000000,
        .apb2_frequency = 48000000,
    },
    /* RCC_CLOCK_HSI_64MHZ: 4 MHz x16, no USB */ {
        .pll_mul = RCC_CFGR_PLLMUL_PLL_CLK_MUL16,
        .pll_source = RCC_CFGR_PLLSRC_HSI_CLK_DIV2,
        .hpre = RCC_CFGR_HPRE_NODIV,
        .ppre1 = RCC_CFGR_PPRE_DIV2,
        .ppre2 = RCC_CFGR_PPRE_NODIV,
        .adcpre = RCC_CFGR_ADCPRE_DIV6,
        .flash_waitstates = FLASH_ACR_LATENCY_2WS,
        .prediv1 = RCC_CFGR2_PREDIV_NODIV,
        .prediv1_source = 0,
        .prediv2 = 0,
        .pll2_mul = 0,
        .pll3_mul = 0,
        .usbpre = RCC_CFGR_USBPRE_PLL_CLK_NODIV,
        .ahb_frequency = 64000000,
        .apb1_frequency = 32000000,
        .apb2_frequency = 64000000,
    },
};

namespace {

// Replace one field of a register, leaving the rest as read.
void set_cfgr_field(uint32_t shift, uint32_t mask, uint32_t value)
{
    // The mask is given unshifted and also trims the value, so an oversized value cannot spill
    // into the next field. The read and the write are separate accesses: a change made to RCC_CFGR
    // by an interrupt between them would be lost.
    RCC_CFGR = (RCC_CFGR & ~(mask << shift)) | ((value & mask) << shift);
}

// The register address in an rcc_periph_clken / rcc_periph_rst identifier.
uint32_t periph_reg(uint32_t id) { return RCC_BASE + (id >> 5); }
// periph_reg drops the low five bits of the identifier and this uses only them. For example, 0x302
// is (0x18 << 5) | 2: the register at offset 0x18 and the bit mask 4.
uint32_t periph_bit(uint32_t id) { return 1u << (id & 0x1Fu); }

// Address of a register passed as `&RCC_xxx`. The pointer is only an address:
// the access itself goes through MMIO32 like every other register access.
uint32_t reg_addr(volatile uint32_t *reg)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reg));
}

}  // namespace

// Sets the enable bit and returns at once; rcc_wait_for_osc_ready has to follow before the clock
// is used.
void rcc_osc_on(enum rcc_osc osc)
{
    switch (osc) {
    case RCC_PLL:  RCC_CR |= RCC_CR_PLLON; break;
    case RCC_HSE:  RCC_CR |= RCC_CR_HSEON; break;
    case RCC_HSI:  RCC_CR |= RCC_CR_HSION; break;
    // BDCR belongs to the backup domain, which is write-protected after reset. The DBP bit in
    // PWR_CR must be set before this write can take effect.
    case RCC_LSE:  RCC_BDCR |= RCC_BDCR_LSEON; break;
    case RCC_LSI:  RCC_CSR |= RCC_CSR_LSION; break;
    }
}

// The hardware does not let HSE, HSI or the PLL be switched off while SYSCLK depends on it, so
// move SYSCLK to another source first.
void rcc_osc_off(enum rcc_osc osc)
{
    switch (osc) {
    case RCC_PLL:  RCC_CR &= ~RCC_CR_PLLON; break;
    case RCC_HSE:  RCC_CR &= ~RCC_CR_HSEON; break;
    case RCC_HSI:  RCC_CR &= ~RCC_CR_HSION; break;
    case RCC_LSE:  RCC_BDCR &= ~RCC_BDCR_LSEON; break;
    case RCC_LSI:  RCC_CSR &= ~RCC_CSR_LSION; break;
    }
}

bool rcc_is_osc_ready(enum rcc_osc osc)
{
    switch (osc) {
    case RCC_PLL:  return (RCC_CR & RCC_CR_PLLRDY) != 0;
    case RCC_HSE:  return (RCC_CR & RCC_CR_HSERDY) != 0;
    case RCC_HSI:  return (RCC_CR & RCC_CR_HSIRDY) != 0;
    case RCC_LSE:  return (RCC_BDCR & RCC_BDCR_LSERDY) != 0;
    case RCC_LSI:  return (RCC_CSR & RCC_CSR_LSIRDY) != 0;
    }
    // Reached only for a value outside the five enumerators above, which is reported as not ready.
    return false;
}

void rcc_wait_for_osc_ready(enum rcc_osc osc)
{
    // The ready flag is a register, so every poll is a bus access; no hint
    // is needed for the simulator to advance time.
    while (!rcc_is_osc_ready(osc)) {
    }
}

// Writes the requested source to SW and does not wait. The hardware reports the clock really in
// use in SWS, which rcc_system_clock_source reads.
void rcc_set_sysclk_source(uint32_t clk)
{
    set_cfgr_field(RCC_CFGR_SW_SHIFT, RCC_CFGR_SW_MASK, clk);
}

uint32_t rcc_system_clock_source(void)
{
    return (RCC_CFGR >> RCC_CFGR_SWS_SHIFT) & RCC_CFGR_SWS_MASK;
}

void rcc_set_hpre(uint32_t hpre)
{
    set_cfgr_field(RCC_CFGR_HPRE_SHIFT, RCC_CFGR_HPRE_MASK, hpre);
}

void rcc_set_ppre1(uint32_t ppre1)
{
    set_cfgr_field(RCC_CFGR_PPRE1_SHIFT, RCC_CFGR_PPRE1_MASK, ppre1);
}

void rcc_set_ppre2(uint32_t ppre2)
{
    set_cfgr_field(RCC_CFGR_PPRE2_SHIFT, RCC_CFGR_PPRE2_MASK, ppre2);
}

void rcc_set_adcpre(uint32_t adcpre)
{
    set_cfgr_field(RCC_CFGR_ADCPRE_SHIFT, RCC_CFGR_ADCPRE_MASK, adcpre);
}

// USBPRE is a single bit, hence the mask of 1. USB needs 48 MHz, so a 72 MHz PLL clock has to be
// divided by 1.5 and a 48 MHz one passed undivided.
void rcc_set_usbpre(uint32_t usbpre)
{
    set_cfgr_field(RCC_CFGR_USBPRE_SHIFT, 1, usbpre);
}

// Takes the register code, not the factor itself, so pass one of the RCC_CFGR_PLLMUL_PLL_CLK_MUL
// constants. The PLL must be off for the write to be accepted.
void rcc_set_pll_multiplication_factor(uint32_t mul)
{
    set_cfgr_field(RCC_CFGR_PLLMUL_SHIFT, RCC_CFGR_PLLMUL_MASK, mul);
}

void rcc_set_pll_source(uint32_t pllsrc)
{
    set_cfgr_field(RCC_CFGR_PLLSRC_SHIFT, 1, pllsrc);
}

// Chooses between HSE and HSE/2 as the PLL input, so it has no influence while the PLL source is
// HSI/2.
void rcc_set_pllxtpre(uint32_t pllxtpre)
{
    set_cfgr_field(RCC_CFGR_PLLXTPRE_SHIFT, 1, pllxtpre);
}

// Expects an 8 MHz crystal and leaves USBPRE as it was, unlike rcc_clock_setup_pll. The waits have
// no time limit: if the crystal does not start, the call does not return.
void rcc_clock_setup_in_hse_8mhz_out_72mhz(void)
{
    // Run from HSI while the crystal and the PLL are reconfigured.
    rcc_osc_on(RCC_HSI);
    rcc_wait_for_osc_ready(RCC_HSI);
    rcc_set_sysclk_source(RCC_CFGR_SW_SYSCLKSEL_HSICLK);

    rcc_osc_on(RCC_HSE);
    rcc_wait_for_osc_ready(RCC_HSE);
    // HSE carries the system at 8 MHz while the PLL is set up and locks.
    rcc_set_sysclk_source(RCC_CFGR_SW_SYSCLKSEL_HSECLK);

    // AHB 72 MHz, ADC 72/8 = 9 MHz (max 14), APB1 36 MHz (max 36), APB2 72 MHz.
    rcc_set_hpre(RCC_CFGR_HPRE_NODIV);
    rcc_set_adcpre(RCC_CFGR_ADCPRE_DIV8);
    rcc_set_ppre1(RCC_CFGR_PPRE_DIV2);
    rcc_set_ppre2(RCC_CFGR_PPRE_NODIV);

    // Two wait states before SYSCLK exceeds 48 MHz.
    flash_set_ws(FLASH_ACR_LATENCY_2WS);

    // 8 MHz x 9 = 72 MHz.
    rcc_set_pll_multiplication_factor(RCC_CFGR_PLLMUL_PLL_CLK_MUL9);
    rcc_set_pll_source(RCC_CFGR_PLLSRC_HSE_CLK);
    rcc_set_pllxtpre(RCC_CFGR_PLLXTPRE_HSE_CLK);
    rcc_osc_on(RCC_PLL);
    rcc_wait_for_osc_ready(RCC_PLL);
    // The switch comes last, once the dividers and wait states fit 72 MHz. Done earlier, it could
    // drive APB1 above 36 MHz or fetch from flash faster than it can answer.
    rcc_set_sysclk_source(RCC_CFGR_SW_SYSCLKSEL_PLLCLK);

    rcc_ahb_frequency = 72000000;
    rcc_apb1_frequency = 36000000;
    rcc_apb2_frequency = 72000000;
}

// Applies one table entry; clock must not be null. It does not move SYSCLK to HSI first, so call
// it with the PLL off: PLLMUL, PLLSRC and PLLXTPRE accept writes only then.
void rcc_clock_setup_pll(const struct rcc_clock_scale *clock)
{
    if (clock->pll_source == RCC_CFGR_PLLSRC_HSE_CLK) {
        rcc_osc_on(RCC_HSE);
        rcc_wait_for_osc_ready(RCC_HSE);
    } else {
        rcc_osc_on(RCC_HSI);
        rcc_wait_for_osc_ready(RCC_HSI);
    }

    // The dividers go in before SYSCLK rises, so that APB1 stays within its 36 MHz limit when the
    // PLL takes over.
    rcc_set_hpre(clock->hpre);
    rcc_set_ppre1(clock->ppre1);
    rcc_set_ppre2(clock->ppre2);
    rcc_set_adcpre(clock->adcpre);
    rcc_set_usbpre(clock->usbpre);

    // The wait states must also be in place before the faster clock: 0 up to 24 MHz, 1 up to 48
    // MHz and 2 above that.
    flash_set_ws(clock->flash_waitstates);

    rcc_set_pll_multiplication_factor(clock->pll_mul);
    rcc_set_pll_source(clock->pll_source);
    // HSE /1 or /2 in front of the PLL.
    rcc_set_pllxtpre(clock->prediv1);

    rcc_osc_on(RCC_PLL);
    rcc_wait_for_osc_ready(RCC_PLL);
    rcc_set_sysclk_source(RCC_CFGR_SW_SYSCLKSEL_PLLCLK);

    rcc_ahb_frequency = clock->ahb_frequency;
    rcc_apb1_frequency = clock->apb1_frequency;
    rcc_apb2_frequency = clock->apb2_frequency;
}

void rcc_peripheral_enable_clock(volatile uint32_t *reg, uint32_t en)
{
    MMIO32(reg_addr(reg)) |= en;
}

void rcc_peripheral_disable_clock(volatile uint32_t *reg, uint32_t en)
{
    MMIO32(reg_addr(reg)) &= ~en;
}

void rcc_peripheral_reset(volatile uint32_t *reg, uint32_t reset)
{
    MMIO32(reg_addr(reg)) |= reset;
}

void rcc_peripheral_clear_reset(volatile uint32_t *reg, uint32_t clear_reset)
{
    MMIO32(reg_addr(reg)) &= ~clear_reset;
}

// The identifier carries both the register and the bit, so the two cannot be mismatched as they
// can in the separate arguments of rcc_peripheral_enable_clock.
void rcc_periph_clock_enable(enum rcc_periph_clken clken)
{
    MMIO32(periph_reg(clken)) |= periph_bit(clken);
}

void rcc_periph_clock_disable(enum rcc_periph_clken clken)
{
    MMIO32(periph_reg(clken)) &= ~periph_bit(clken);
}

// The reset lasts only from one register write to the next. It returns the peripheral's registers
// to their reset values, so the peripheral has to be configured again afterwards.
void rcc_periph_reset_pulse(enum rcc_periph_rst rst)
{
    MMIO32(periph_reg(rst)) |= periph_bit(rst);
    MMIO32(periph_reg(rst)) &= ~periph_bit(rst);
}

void rcc_periph_reset_hold(enum rcc_periph_rst rst)
{
    MMIO32(periph_reg(rst)) |= periph_bit(rst);
}

void rcc_periph_reset_release(enum rcc_periph_rst rst)
{
    MMIO32(periph_reg(rst)) &= ~periph_bit(rst);
}

// Only USART1 is matched with APB2; every other argument gets the APB1 frequency.
uint32_t rcc_get_usart_clk_freq(uint32_t usart)
{
    return usart == USART1_BASE ? rcc_apb2_frequency : rcc_apb1_frequency;
}

uint32_t rcc_get_spi_clk_freq(uint32_t spi)
{
    return spi == SPI1_BASE ? rcc_apb2_frequency : rcc_apb1_frequency;
}

uint32_t rcc_get_timer_clk_freq(uint32_t timer)
{
    // RM0008 7.2: the timer clock is the APB clock if that APB prescaler is
    // /1, else twice the APB clock. Every timer on APB2 sits above its base.
    const bool on_apb2 = timer >= PERIPH_BASE_APB2;
    // This is the raw field code, not the divider. Codes below RCC_CFGR_PPRE_DIV2 all mean that
    // the bus clock is undivided.
    const uint32_t ppre = on_apb2
        ? (RCC_CFGR >> RCC_CFGR_PPRE2_SHIFT) & RCC_CFGR_PPRE2_MASK
        : (RCC_CFGR >> RCC_CFGR_PPRE1_SHIFT) & RCC_CFGR_PPRE1_MASK;
    const uint32_t apb = on_apb2 ? rcc_apb2_frequency : rcc_apb1_frequency;
    // With APB1 at 36 MHz through /2 the timer runs at 72 MHz; with APB1 at 24 MHz through /1 it
    // runs at 24 MHz.
    return ppre < RCC_CFGR_PPRE_DIV2 ? apb : 2 * apb;
}
