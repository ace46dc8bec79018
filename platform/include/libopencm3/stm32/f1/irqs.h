/* The exception and interrupt lines of the STM32F1 family, as X-macro lists.
 *
 * One list, several users: the chip's vector table (platform/target/vector.cpp),
 * the handler prototypes in <libopencm3/cm3/nvic.h>, and the simulator's CPU,
 * which builds its own dispatch table from the same names. Plain preprocessor,
 * no declarations, so any of them can include it.
 *
 * STM32F1_IRQ_LIST(X) calls X(irq_number, name) for each of the 68 IRQ lines.
 * The handler is `<name>_isr` and sits in vector slot 16 + irq_number. The list
 * is the union of the high-density, XL and connectivity-line tables (RM0008
 * 10.1.2); 60..67 exist only on connectivity-line parts, and 43..46 (TIM8) are
 * unused on an F103xC, whose vector slots still exist.
 */
#pragma once

#define STM32F1_IRQ_COUNT 68

#define STM32F1_IRQ_LIST(X)       \
    X(0, wwdg)                    \
    X(1, pvd)                     \
    X(2, tamper)                  \
    X(3, rtc)                     \
    X(4, flash)                   \
    X(5, rcc)                     \
    X(6, exti0)                   \
    X(7, exti1)                   \
    X(8, exti2)                   \
    X(9, exti3)                   \
    X(10, exti4)                  \
    X(11, dma1_channel1)          \
    X(12, dma1_channel2)          \
    X(13, dma1_channel3)          \
    X(14, dma1_channel4)          \
    X(15, dma1_channel5)          \
    X(16, dma1_channel6)          \
    X(17, dma1_channel7)          \
    X(18, adc1_2)                 \
    X(19, usb_hp_can_tx)          \
    X(20, usb_lp_can_rx0)         \
    X(21, can_rx1)                \
    X(22, can_sce)                \
    X(23, exti9_5)                \
    X(24, tim1_brk)               \
    X(25, tim1_up)                \
    X(26, tim1_trg_com)           \
    X(27, tim1_cc)                \
    X(28, tim2)                   \
    X(29, tim3)                   \
    X(30, tim4)                   \
    X(31, i2c1_ev)                \
    X(32, i2c1_er)                \
    X(33, i2c2_ev)                \
    X(34, i2c2_er)                \
    X(35, spi1)                   \
    X(36, spi2)                   \
    X(37, usart1)                 \
    X(38, usart2)                 \
    X(39, usart3)                 \
    X(40, exti15_10)              \
    X(41, rtc_alarm)              \
    X(42, usb_wakeup)             \
    X(43, tim8_brk)               \
    X(44, tim8_up)                \
    X(45, tim8_trg_com)           \
    X(46, tim8_cc)                \
    X(47, adc3)                   \
    X(48, fsmc)                   \
    X(49, sdio)                   \
    X(50, tim5)                   \
    X(51, spi3)                   \
    X(52, uart4)                  \
    X(53, uart5)                  \
    X(54, tim6)                   \
    X(55, tim7)                   \
    X(56, dma2_channel1)          \
    X(57, dma2_channel2)          \
    X(58, dma2_channel3)          \
    X(59, dma2_channel4_5)        \
    X(60, dma2_channel5)          \
    X(61, eth)                    \
    X(62, eth_wkup)               \
    X(63, can2_tx)                \
    X(64, can2_rx0)               \
    X(65, can2_rx1)               \
    X(66, can2_sce)               \
    X(67, otg_fs)

/* CM3_CORE_HANDLER_LIST(X) calls X(exception_number, handler_name) for the
 * Cortex-M3 system exceptions that have a handler (PM0056 2.3.4). The handler
 * sits in vector slot exception_number. Reset (1) is not in the list: it is
 * the entry point, not a handler the simulator dispatches. */
#define CM3_CORE_HANDLER_LIST(X)  \
    X(2, nmi_handler)             \
    X(3, hard_fault_handler)      \
    X(4, mem_manage_handler)      \
    X(5, bus_fault_handler)       \
    X(6, usage_fault_handler)     \
    X(11, sv_call_handler)        \
    X(12, debug_monitor_handler)  \
    X(14, pend_sv_handler)        \
    X(15, sys_tick_handler)
