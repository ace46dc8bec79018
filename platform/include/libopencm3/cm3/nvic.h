/* Nested vectored interrupt controller (PM0056 4.3) and the names of every
 * exception and interrupt handler.
 *
 * Include this header in each file that defines a handler: the prototypes
 * below give `void usart1_isr(void)` and friends C linkage, so the definition
 * replaces the weak default in the vector table. Without it a C++ definition
 * gets a mangled name and the default (an endless loop) stays in place. */
#pragma once

#include <libopencm3/cm3/common.h>
#include <libopencm3/cm3/memorymap.h>
#include <libopencm3/stm32/f1/irqs.h>

/* One bit per IRQ: IRQ m is bit m % 32 of word m / 32. ISER/ICER and
 * ISPR/ICPR are set/clear pairs; writing 0 bits has no effect. */
#define NVIC_ISER(iser_id) MMIO32(NVIC_BASE + 0x000 + ((iser_id) * 4))
#define NVIC_ICER(icer_id) MMIO32(NVIC_BASE + 0x080 + ((icer_id) * 4))
#define NVIC_ISPR(ispr_id) MMIO32(NVIC_BASE + 0x100 + ((ispr_id) * 4))
#define NVIC_ICPR(icpr_id) MMIO32(NVIC_BASE + 0x180 + ((icpr_id) * 4))
#define NVIC_IABR(iabr_id) MMIO32(NVIC_BASE + 0x200 + ((iabr_id) * 4))
/* One priority byte per IRQ; the STM32F1 implements the top 4 bits. */
#define NVIC_IPR(ipr_id)   MMIO8(NVIC_BASE + 0x300 + (ipr_id))
#define NVIC_STIR          MMIO32(STIR_BASE)

/* System exceptions, numbered relative to IRQ 0 (exception number - 16), for
 * nvic_set_priority(). Passed through its uint8_t parameter they arrive as
 * 0xF2..0xFF, which is how the function tells them from IRQs. */
#define NVIC_NMI_IRQ           (-14)
#define NVIC_HARD_FAULT_IRQ    (-13)
#define NVIC_MEM_MANAGE_IRQ    (-12)
#define NVIC_BUS_FAULT_IRQ     (-11)
#define NVIC_USAGE_FAULT_IRQ   (-10)
#define NVIC_SV_CALL_IRQ       (-5)
#define NVIC_DEBUG_MONITOR_IRQ (-4)
#define NVIC_PENDSV_IRQ        (-2)
#define NVIC_SYSTICK_IRQ       (-1)

/* IRQ numbers; must agree with STM32F1_IRQ_LIST (nvic.cpp checks this). */
#define NVIC_IRQ_COUNT              STM32F1_IRQ_COUNT
#define NVIC_WWDG_IRQ               0
#define NVIC_PVD_IRQ                1
#define NVIC_TAMPER_IRQ             2
#define NVIC_RTC_IRQ                3
#define NVIC_FLASH_IRQ              4
#define NVIC_RCC_IRQ                5
#define NVIC_EXTI0_IRQ              6
#define NVIC_EXTI1_IRQ              7
#define NVIC_EXTI2_IRQ              8
#define NVIC_EXTI3_IRQ              9
#define NVIC_EXTI4_IRQ              10
#define NVIC_DMA1_CHANNEL1_IRQ      11
#define NVIC_DMA1_CHANNEL2_IRQ      12
#define NVIC_DMA1_CHANNEL3_IRQ      13
#define NVIC_DMA1_CHANNEL4_IRQ      14
#define NVIC_DMA1_CHANNEL5_IRQ      15
#define NVIC_DMA1_CHANNEL6_IRQ      16
#define NVIC_DMA1_CHANNEL7_IRQ      17
#define NVIC_ADC1_2_IRQ             18
#define NVIC_USB_HP_CAN_TX_IRQ      19
#define NVIC_USB_LP_CAN_RX0_IRQ     20
#define NVIC_CAN_RX1_IRQ            21
#define NVIC_CAN_SCE_IRQ            22
#define NVIC_EXTI9_5_IRQ            23
#define NVIC_TIM1_BRK_IRQ           24
#define NVIC_TIM1_UP_IRQ            25
#define NVIC_TIM1_TRG_COM_IRQ       26
#define NVIC_TIM1_CC_IRQ            27
#define NVIC_TIM2_IRQ               28
#define NVIC_TIM3_IRQ               29
#define NVIC_TIM4_IRQ               30
#define NVIC_I2C1_EV_IRQ            31
#define NVIC_I2C1_ER_IRQ            32
#define NVIC_I2C2_EV_IRQ            33
#define NVIC_I2C2_ER_IRQ            34
#define NVIC_SPI1_IRQ               35
#define NVIC_SPI2_IRQ               36
#define NVIC_USART1_IRQ             37
#define NVIC_USART2_IRQ             38
#define NVIC_USART3_IRQ             39
#define NVIC_EXTI15_10_IRQ          40
#define NVIC_RTC_ALARM_IRQ          41
#define NVIC_USB_WAKEUP_IRQ         42
#define NVIC_TIM8_BRK_IRQ           43
#define NVIC_TIM8_UP_IRQ            44
#define NVIC_TIM8_TRG_COM_IRQ       45
#define NVIC_TIM8_CC_IRQ            46
#define NVIC_ADC3_IRQ               47
#define NVIC_FSMC_IRQ               48
#define NVIC_SDIO_IRQ               49
#define NVIC_TIM5_IRQ               50
#define NVIC_SPI3_IRQ               51
#define NVIC_UART4_IRQ              52
#define NVIC_UART5_IRQ              53
#define NVIC_TIM6_IRQ               54
#define NVIC_TIM7_IRQ               55
#define NVIC_DMA2_CHANNEL1_IRQ      56
#define NVIC_DMA2_CHANNEL2_IRQ      57
#define NVIC_DMA2_CHANNEL3_IRQ      58
#define NVIC_DMA2_CHANNEL4_5_IRQ    59
#define NVIC_DMA2_CHANNEL5_IRQ      60
#define NVIC_ETH_IRQ                61
#define NVIC_ETH_WKUP_IRQ           62
#define NVIC_CAN2_TX_IRQ            63
#define NVIC_CAN2_RX0_IRQ           64
#define NVIC_CAN2_RX1_IRQ           65
#define NVIC_CAN2_SCE_IRQ           66
#define NVIC_OTG_FS_IRQ             67

BEGIN_DECLS

/* Enable / disable an IRQ line (irqn 0..67). Single write to a set/clear
 * register, so safe from any context. */
void nvic_enable_irq(uint8_t irqn);
void nvic_disable_irq(uint8_t irqn);
/* 1 if the IRQ is enabled / pending / active, else 0. */
uint8_t nvic_get_irq_enabled(uint8_t irqn);
uint8_t nvic_get_pending_irq(uint8_t irqn);
uint8_t nvic_get_active_irq(uint8_t irqn);
void nvic_set_pending_irq(uint8_t irqn);
void nvic_clear_pending_irq(uint8_t irqn);
/* Priority byte for an IRQ, or for a system exception given as NVIC_*_IRQ
 * (SysTick, PendSV, ...; NMI and HardFault have fixed priorities and are
 * ignored). Lower value = higher priority; only bits 7:4 are implemented. */
void nvic_set_priority(uint8_t irqn, uint8_t priority);
/* Pend an IRQ from software through STIR. */
void nvic_generate_software_interrupt(uint16_t irqn);

/* Handlers. The start-up code provides weak defaults for all of them. */
void reset_handler(void);
#define NVIC_DECLARE_CORE_HANDLER_(number, handler) void handler(void);
CM3_CORE_HANDLER_LIST(NVIC_DECLARE_CORE_HANDLER_)
#undef NVIC_DECLARE_CORE_HANDLER_
#define NVIC_DECLARE_IRQ_HANDLER_(irqn, name) void name##_isr(void);
STM32F1_IRQ_LIST(NVIC_DECLARE_IRQ_HANDLER_)
#undef NVIC_DECLARE_IRQ_HANDLER_

END_DECLS
