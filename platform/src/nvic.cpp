// Interrupt enable, pending and priority control (PM0056 4.3).

#include <libopencm3/cm3/nvic.h>
#include <libopencm3/cm3/scb.h>

#include <string_view>

namespace {

// Controls interrupts through the NVIC register banks, where an interrupt number splits into a
// word index and a bit in that word: number 37 is word 1, bit 5. The set and clear banks act on
// ones and ignore zeros, so the functions store a single bit without reading first and leave
// neighbouring interrupts alone. Priorities work differently, with a byte for each interrupt and a
// separate bank in the SCB for system exceptions. Compile-time checks tie the NVIC constants to
// the numbering in STM32F1_IRQ_LIST.
uint32_t irq_word(uint8_t irqn) { return irqn / 32u; }
uint32_t irq_bit(uint8_t irqn) { return 1u << (irqn % 32u); }

// The NVIC_<NAME>_IRQ constants are written out by hand next to the list the
// vector table is built from; a typo in either would route an interrupt to
// the wrong handler, so the build checks that they agree.
constexpr int irq_number(std::string_view name)
{
// Each list entry becomes one comparison with the stringized handler name, so a name passed to
// CHECK_IRQ must match the spelling in the list exactly. A name that is not in the list falls
// through to -1, which equals no valid interrupt number and so stops the build.
#define IRQ_NUMBER_CASE(number, irq) \
    if (name == #irq) {               \
        return number;                \
    }
    STM32F1_IRQ_LIST(IRQ_NUMBER_CASE)
#undef IRQ_NUMBER_CASE
    return -1;
}

#define CHECK_IRQ(name, constant) static_assert(irq_number(name) == (constant), name);
CHECK_IRQ("wwdg", NVIC_WWDG_IRQ)
CHECK_IRQ("pvd", NVIC_PVD_IRQ)
CHECK_IRQ("tamper", NVIC_TAMPER_IRQ)
CHECK_IRQ("rtc", NVIC_RTC_IRQ)
CHECK_IRQ("flash", NVIC_FLASH_IRQ)
CHECK_IRQ("rcc", NVIC_RCC_IRQ)
CHECK_IRQ("exti0", NVIC_EXTI0_IRQ)
CHECK_IRQ("exti1", NVIC_EXTI1_IRQ)
CHECK_IRQ("exti2", NVIC_EXTI2_IRQ)
CHECK_IRQ("exti3", NVIC_EXTI3_IRQ)
CHECK_IRQ("exti4", NVIC_EXTI4_IRQ)
CHECK_IRQ("dma1_channel1", NVIC_DMA1_CHANNEL1_IRQ)
CHECK_IRQ("dma1_channel2", NVIC_DMA1_CHANNEL2_IRQ)
CHECK_IRQ("dma1_channel3", NVIC_DMA1_CHANNEL3_IRQ)
CHECK_IRQ("dma1_channel4", NVIC_DMA1_CHANNEL4_IRQ)
CHECK_IRQ("dma1_channel5", NVIC_DMA1_CHANNEL5_IRQ)
CHECK_IRQ("dma1_channel6", NVIC_DMA1_CHANNEL6_IRQ)
CHECK_IRQ("dma1_channel7", NVIC_DMA1_CHANNEL7_IRQ)
CHECK_IRQ("adc1_2", NVIC_ADC1_2_IRQ)
CHECK_IRQ("usb_hp_can_tx", NVIC_USB_HP_CAN_TX_IRQ)
CHECK_IRQ("usb_lp_can_rx0", NVIC_USB_LP_CAN_RX0_IRQ)
CHECK_IRQ("can_rx1", NVIC_CAN_RX1_IRQ)
CHECK_IRQ("can_sce", NVIC_CAN_SCE_IRQ)
CHECK_IRQ("exti9_5", NVIC_EXTI9_5_IRQ)
CHECK_IRQ("tim1_brk", NVIC_TIM1_BRK_IRQ)
CHECK_IRQ("tim1_up", NVIC_TIM1_UP_IRQ)
CHECK_IRQ("tim1_trg_com", NVIC_TIM1_TRG_COM_IRQ)
CHECK_IRQ("tim1_cc", NVIC_TIM1_CC_IRQ)
CHECK_IRQ("tim2", NVIC_TIM2_IRQ)
CHECK_IRQ("tim3", NVIC_TIM3_IRQ)
CHECK_IRQ("tim4", NVIC_TIM4_IRQ)
CHECK_IRQ("i2c1_ev", NVIC_I2C1_EV_IRQ)
CHECK_IRQ("i2c1_er", NVIC_I2C1_ER_IRQ)
CHECK_IRQ("i2c2_ev", NVIC_I2C2_EV_IRQ)
CHECK_IRQ("i2c2_er", NVIC_I2C2_ER_IRQ)
CHECK_IRQ("spi1", NVIC_SPI1_IRQ)
CHECK_IRQ("spi2", NVIC_SPI2_IRQ)
CHECK_IRQ("usart1", NVIC_USART1_IRQ)
CHECK_IRQ("usart2", NVIC_USART2_IRQ)
CHECK_IRQ("usart3", NVIC_USART3_IRQ)
CHECK_IRQ("exti15_10", NVIC_EXTI15_10_IRQ)
CHECK_IRQ("rtc_alarm", NVIC_RTC_ALARM_IRQ)
CHECK_IRQ("usb_wakeup", NVIC_USB_WAKEUP_IRQ)
CHECK_IRQ("tim8_brk", NVIC_TIM8_BRK_IRQ)
CHECK_IRQ("tim8_up", NVIC_TIM8_UP_IRQ)
CHECK_IRQ("tim8_trg_com", NVIC_TIM8_TRG_COM_IRQ)
CHECK_IRQ("tim8_cc", NVIC_TIM8_CC_IRQ)
CHECK_IRQ("adc3", NVIC_ADC3_IRQ)
CHECK_IRQ("fsmc", NVIC_FSMC_IRQ)
CHECK_IRQ("sdio", NVIC_SDIO_IRQ)
CHECK_IRQ("tim5", NVIC_TIM5_IRQ)
CHECK_IRQ("spi3", NVIC_SPI3_IRQ)
CHECK_IRQ("uart4", NVIC_UART4_IRQ)
CHECK_IRQ("uart5", NVIC_UART5_IRQ)
CHECK_IRQ("tim6", NVIC_TIM6_IRQ)
CHECK_IRQ("tim7", NVIC_TIM7_IRQ)
CHECK_IRQ("dma2_channel1", NVIC_DMA2_CHANNEL1_IRQ)
CHECK_IRQ("dma2_channel2", NVIC_DMA2_CHANNEL2_IRQ)
CHECK_IRQ("dma2_channel3", NVIC_DMA2_CHANNEL3_IRQ)
CHECK_IRQ("dma2_channel4_5", NVIC_DMA2_CHANNEL4_5_IRQ)
CHECK_IRQ("dma2_channel5", NVIC_DMA2_CHANNEL5_IRQ)
CHECK_IRQ("eth", NVIC_ETH_IRQ)
CHECK_IRQ("eth_wkup", NVIC_ETH_WKUP_IRQ)
CHECK_IRQ("can2_tx", NVIC_CAN2_TX_IRQ)
CHECK_IRQ("can2_rx0", NVIC_CAN2_RX0_IRQ)
CHECK_IRQ("can2_rx1", NVIC_CAN2_RX1_IRQ)
CHECK_IRQ("can2_sce", NVIC_CAN2_SCE_IRQ)
CHECK_IRQ("otg_fs", NVIC_OTG_FS_IRQ)
#undef CHECK_IRQ

// And the list itself: 68 lines numbered 0..67, each once.
constexpr bool irq_list_is_dense()
{
    int seen[NVIC_IRQ_COUNT] = {};
    int count = 0;
// The range tests come before seen[number]++ because || stops at the first true operand, so an
// out-of-range number never indexes the array. With range and uniqueness settled, a final count of
// NVIC_IRQ_COUNT means that no number is left out.
#define IRQ_COUNT_SEEN(number, irq) \
    if ((number) < 0 || (number) >= NVIC_IRQ_COUNT || seen[number]++ != 0) { \
        return false;               \
    }                               \
    ++count;
    STM32F1_IRQ_LIST(IRQ_COUNT_SEEN)
#undef IRQ_COUNT_SEEN
    return count == NVIC_IRQ_COUNT;
}
static_assert(irq_list_is_dense(), "STM32F1_IRQ_LIST must number 0..67 once each");

}  // namespace

void nvic_enable_irq(uint8_t irqn)
{
    NVIC_ISER(irq_word(irqn)) = irq_bit(irqn);
}

// Disabling needs the separate ICER bank, since writing 0 to an ISER bit has no effect.
void nvic_disable_irq(uint8_t irqn)
{
    NVIC_ICER(irq_word(irqn)) = irq_bit(irqn);
}

uint8_t nvic_get_irq_enabled(uint8_t irqn)
{
    // ISER reads back the current enable state, so a disable made through ICER shows up here too.
    return (NVIC_ISER(irq_word(irqn)) & irq_bit(irqn)) != 0 ? 1 : 0;
}

uint8_t nvic_get_pending_irq(uint8_t irqn)
{
    return (NVIC_ISPR(irq_word(irqn)) & irq_bit(irqn)) != 0 ? 1 : 0;
}

uint8_t nvic_get_active_irq(uint8_t irqn)
{
    return (NVIC_IABR(irq_word(irqn)) & irq_bit(irqn)) != 0 ? 1 : 0;
}

void nvic_set_pending_irq(uint8_t irqn)
{
    NVIC_ISPR(irq_word(irqn)) = irq_bit(irqn);
}

void nvic_clear_pending_irq(uint8_t irqn)
{
    NVIC_ICPR(irq_word(irqn)) = irq_bit(irqn);
}

// The priority byte is stored unshifted. STM32F1 implements only its upper four bits, so the
// distinct levels are 0x00, 0x10 and so on up to 0xF0, and a lower number is more urgent.
void nvic_set_priority(uint8_t irqn, uint8_t priority)
{
    if (irqn < NVIC_IRQ_COUNT) {
        NVIC_IPR(irqn) = priority;
        return;
    }
    // A system exception given as NVIC_*_IRQ (exception number - 16) arrives
    // here as 0xF0 + exception number. Exceptions 4..15 have a byte in
    // SHPR1..3; Reset, NMI and HardFault have fixed priorities.
    const unsigned exception = irqn & 0x0Fu;
    // SysTick, given as -1, arrives as 0xFF: exception 15, stored at SHPR index 11. Values from
    // NVIC_IRQ_COUNT to 0xEF and exceptions below 4 are ignored without any report.
    if (irqn >= 0xF0u && exception >= 4) {
        SCB_SHPR(exception - 4) = priority;
    }
}

void nvic_generate_software_interrupt(uint16_t irqn)
{
    // STIR takes the interrupt number itself, not a bit mask.
    if (irqn < NVIC_IRQ_COUNT) {
        NVIC_STIR = irqn;
    }
}
