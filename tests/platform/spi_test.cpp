// The platform layer's SPI calls against the chip's SPI model: each changes the
// register bits libopencm3 documents for it and nothing else.
#include <gtest/gtest.h>

#include <libopencm3/stm32/gpio.h>
#include <libopencm3/stm32/rcc.h>
#include <libopencm3/stm32/spi.h>

#include "chip/chip.h"
#include "core/machine.h"

namespace {

using namespace sim;

class SpiApi : public ::testing::Test {
protected:
    void SetUp() override {
        rcc_peripheral_enable_clock(&RCC_APB2ENR, RCC_APB2ENR_SPI1EN | RCC_APB2ENR_AFIOEN);
        rcc_peripheral_enable_clock(&RCC_APB1ENR, RCC_APB1ENR_SPI2EN);
    }
    Chip chip;
};

// spi_init_master builds CR1 anew (keeping only SPE, CRCEN, CRCNEXT) with MSTR
// and the given fields, and sets CR2.SSOE; it does not enable the peripheral.
TEST_F(SpiApi, InitMasterBuildsCr1AndSetsSsoe) {
    for (uint32_t spi : {SPI1, SPI2}) {
        SPI_CR1(spi) = SPI_CR1_SSM | SPI_CR1_SSI | SPI_CR1_LSBFIRST | SPI_CR1_BAUDRATE_FPCLK_DIV_2;
        SPI_CR2(spi) = SPI_CR2_ERRIE;
        EXPECT_EQ(spi_init_master(spi, SPI_CR1_BAUDRATE_FPCLK_DIV_128, SPI_CR1_CPOL_CLK_TO_1_WHEN_IDLE,
                                  SPI_CR1_CPHA_CLK_TRANSITION_2, SPI_CR1_DFF_8BIT, SPI_CR1_MSBFIRST),
                  0);
        EXPECT_EQ(SPI_CR1(spi), SPI_CR1_MSTR | (6u << 3) | SPI_CR1_CPOL | SPI_CR1_CPHA);
        EXPECT_EQ(SPI_CR2(spi), SPI_CR2_ERRIE | SPI_CR2_SSOE);
    }
}

// Each pair sets and clears its own bit only.
TEST_F(SpiApi, EnableDisableAndInterruptCalls) {
    // Software NSS held high: SPE in master mode must not be a mode fault.
    const uint32_t cr1 = SPI_CR1_MSTR | SPI_CR1_CPOL | SPI_CR1_SSM | SPI_CR1_SSI;
    SPI_CR1(SPI1) = cr1;
    spi_enable(SPI1);
    EXPECT_EQ(SPI_CR1(SPI1), cr1 | SPI_CR1_SPE);
    spi_disable(SPI1);
    EXPECT_EQ(SPI_CR1(SPI1), cr1);
    SPI_CR2(SPI1) = SPI_CR2_TXEIE | SPI_CR2_RXNEIE | SPI_CR2_SSOE;
    spi_disable_tx_buffer_empty_interrupt(SPI1);
    EXPECT_EQ(SPI_CR2(SPI1), SPI_CR2_RXNEIE | SPI_CR2_SSOE);
    spi_disable_rx_buffer_not_empty_interrupt(SPI1);
    EXPECT_EQ(SPI_CR2(SPI1), SPI_CR2_SSOE);
}

// spi_reset pulses the peripheral's own RCC reset bit: its registers return
// to their reset values, the other SPI's stay.
TEST_F(SpiApi, ResetPulsesTheRightResetBit) {
    SPI_CR1(SPI1) = SPI_CR1_MSTR;
    SPI_CR1(SPI2) = SPI_CR1_MSTR;
    spi_reset(SPI2);
    EXPECT_EQ(SPI_CR1(SPI2), 0u);
    EXPECT_EQ(SPI_CR1(SPI1), SPI_CR1_MSTR);
    EXPECT_EQ(RCC_APB1RSTR, 0u);
    spi_reset(SPI1);
    EXPECT_EQ(SPI_CR1(SPI1), 0u);
    EXPECT_EQ(SPI_SR(SPI1), SPI_SR_TXE);
    EXPECT_EQ(RCC_APB2RSTR, 0u);
}

// The remap the firmware uses: SPI1 on PB3..PB5 with JTAG off and SW-DP kept.
// SWJ_CFG is write-only, so the model shows what was written.
TEST_F(SpiApi, PrimaryRemapKeepsRemapsAndReplacesSwj) {
    gpio_primary_remap(AFIO_MAPR_SWJ_CFG_FULL_SWJ_NO_JNTRST, AFIO_MAPR_USART1_REMAP);
    gpio_primary_remap(AFIO_MAPR_SWJ_CFG_JTAG_OFF_SW_ON, AFIO_MAPR_SPI1_REMAP);
    EXPECT_EQ(chip.afio().mapr(), AFIO_MAPR_SWJ_CFG_JTAG_OFF_SW_ON | AFIO_MAPR_SPI1_REMAP | AFIO_MAPR_USART1_REMAP);
    EXPECT_EQ(chip.spi(1).pins().sck.port, 'B');
    EXPECT_EQ(chip.spi(1).pins().sck.pin, 3u);
}

}  // namespace
