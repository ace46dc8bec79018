// gpio_primary_remap against the AFIO model (RM0008 9.4.2): SWJ_CFG is
// write-only and replaced on every call, remap bits are only ever added, and a
// remap moves the peripheral's pins.
#include <gtest/gtest.h>

#include <libopencm3/stm32/gpio.h>
#include <libopencm3/stm32/rcc.h>

#include "chip/chip.h"
#include "core/machine.h"

namespace sim::test {
namespace {

constexpr uint32_t kSwjJtagOffSwOn = 2u << 24, kSpi1Remap = 1u << 0, kUsart1Remap = 1u << 2;

TEST(GpioRemap, ReplacesSwjAndAddsRemaps) {
    Chip chip;
    rcc_periph_clock_enable(RCC_AFIO);
    const Usart::Pin before = chip.usart(1).tx_pin();
    EXPECT_EQ(before.port, 'A');
    EXPECT_EQ(before.pin, 9u);

    gpio_primary_remap(AFIO_MAPR_SWJ_CFG_JTAG_OFF_SW_ON, AFIO_MAPR_SPI1_REMAP);
    EXPECT_EQ(chip.afio().mapr(), kSwjJtagOffSwOn | kSpi1Remap);

    // The second call keeps SPI1's remap (read back from MAPR) and writes
    // SWJ_CFG again, which reads back as 0 and so cannot be kept by a
    // read-modify-write.
    gpio_primary_remap(AFIO_MAPR_SWJ_CFG_JTAG_OFF_SW_ON, AFIO_MAPR_USART1_REMAP);
    EXPECT_EQ(chip.afio().mapr(), kSwjJtagOffSwOn | kSpi1Remap | kUsart1Remap);
    const Usart::Pin after = chip.usart(1).tx_pin();
    EXPECT_EQ(after.port, 'B');
    EXPECT_EQ(after.pin, 6u);

    // Full SWJ is the field at 0: the earlier setting is gone.
    gpio_primary_remap(AFIO_MAPR_SWJ_CFG_FULL_SWJ, 0);
    EXPECT_EQ(chip.afio().mapr(), kSpi1Remap | kUsart1Remap);
}

}  // namespace
}  // namespace sim::test
