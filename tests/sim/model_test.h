// Helpers for the chip-model tests: register access from the test thread and
// virtual time that runs every event at its own time.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>

#include "chip/chip.h"
#include "core/machine.h"

namespace sim::test {

inline uint32_t rd(uint32_t addr, unsigned size = 4) { return machine().bus.read(addr, size); }
inline void wr(uint32_t addr, uint32_t v, unsigned size = 4) { machine().bus.write(addr, size, v); }
inline void set_bits(uint32_t addr, uint32_t bits) { wr(addr, rd(addr) | bits); }
inline Time now() { return machine().sched.now(); }

// Runs every event due up to `t`, each at its own time, then leaves the clock at t.
inline void run_until(Time t) { machine().sched.run_until(t); }
inline void run_for(Time d) { run_until(now() + d); }

// Register addresses (RM0008 3.3 memory map and the register chapters).
constexpr uint32_t RCC = 0x40021000, RCC_CR = RCC + 0x00, RCC_CFGR = RCC + 0x04, RCC_CIR = RCC + 0x08,
                   RCC_APB2RSTR = RCC + 0x0C, RCC_APB1RSTR = RCC + 0x10, RCC_AHBENR = RCC + 0x14,
                   RCC_APB2ENR = RCC + 0x18, RCC_APB1ENR = RCC + 0x1C, RCC_BDCR = RCC + 0x20, RCC_CSR = RCC + 0x24;
constexpr uint32_t FLASH_ACR = 0x40022000;
constexpr uint32_t AFIO = 0x40010000, AFIO_MAPR = AFIO + 0x04, AFIO_EXTICR1 = AFIO + 0x08;
constexpr uint32_t gpio_base(char port) { return 0x40010800u + 0x400u * unsigned(port - 'A'); }
constexpr uint32_t GPIO_CRL = 0x00, GPIO_CRH = 0x04, GPIO_IDR = 0x08, GPIO_ODR = 0x0C, GPIO_BSRR = 0x10,
                   GPIO_BRR = 0x14, GPIO_LCKR = 0x18;
constexpr uint32_t usart_base(int n) { return n == 1 ? 0x40013800u : n == 2 ? 0x40004400u : 0x40004800u; }
constexpr uint32_t USART_SR = 0x00, USART_DR = 0x04, USART_BRR = 0x08, USART_CR1 = 0x0C, USART_CR2 = 0x10;

// Sets a pin's CNF/MODE nibble in CRL/CRH (the port clock must be on).
inline void pin_mode(char port, unsigned pin, uint8_t nibble) {
    const uint32_t reg = gpio_base(port) + (pin < 8 ? GPIO_CRL : GPIO_CRH);
    const unsigned shift = 4 * (pin % 8);
    wr(reg, (rd(reg) & ~(0xFu << shift)) | uint32_t(nibble) << shift);
}

// The level of a peripheral interrupt line, probed through the NVIC: with the
// pending bit cleared, enabling the IRQ pends it again only while the line is high.
inline bool irq_line(unsigned irq) {
    const uint32_t bit = 1u << (irq % 32), word = 4 * (irq / 32);
    wr(0xE000E280 + word, bit);  // ICPR
    wr(0xE000E100 + word, bit);  // ISER
    const bool high = rd(0xE000E200 + word) & bit;  // ISPR
    wr(0xE000E180 + word, bit);  // ICER
    wr(0xE000E280 + word, bit);
    return high;
}

// libopencm3's rcc_clock_setup_pll for an 8 MHz HSE and 72 MHz, as the
// firmware does it: HSE, prescalers (AHB /1, APB1 /2, APB2 /1, ADC /8), two
// flash wait states, PLL x9 from HSE, then SYSCLK = PLL (without waiting for SWS).
inline void clock_hse_72mhz() {
    set_bits(RCC_CR, 1u << 16);  // HSEON
    while (!(rd(RCC_CR) & (1u << 17))) run_for(10 * kUs);
    wr(RCC_CFGR, (rd(RCC_CFGR) & ~0xFFF0u) | (4u << 8) | (3u << 14));
    wr(FLASH_ACR, (rd(FLASH_ACR) & ~7u) | 2);
    wr(RCC_CFGR, (rd(RCC_CFGR) & ~(0x3Fu << 16)) | (7u << 18) | (1u << 16));
    set_bits(RCC_CR, 1u << 24);  // PLLON
    while (!(rd(RCC_CR) & (1u << 25))) run_for(10 * kUs);
    wr(RCC_CFGR, (rd(RCC_CFGR) & ~3u) | 2);
}

class ChipTest : public ::testing::Test {
protected:
    Chip chip;
};

}  // namespace sim::test
