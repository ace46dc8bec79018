/* SysTick, the core's 24-bit down-counter (PM0056 4.5). */
#pragma once

#include <libopencm3/cm3/common.h>
#include <libopencm3/cm3/memorymap.h>

#define STK_CSR    MMIO32(SYS_TICK_BASE + 0x00)   /* control and status */
#define STK_RVR    MMIO32(SYS_TICK_BASE + 0x04)   /* reload value */
#define STK_CVR    MMIO32(SYS_TICK_BASE + 0x08)   /* current value */
#define STK_CALIB  MMIO32(SYS_TICK_BASE + 0x0C)   /* calibration */

/* STK_CSR. COUNTFLAG reads 1 if the counter reached 0 since the last read of
 * CSR, and the read clears it. */
#define STK_CSR_ENABLE               (1u << 0)
#define STK_CSR_TICKINT              (1u << 1)
#define STK_CSR_CLKSOURCE_LSB        2
#define STK_CSR_CLKSOURCE            (1u << STK_CSR_CLKSOURCE_LSB)
/* The "external" reference on the STM32F1 is HCLK/8 (RM0008 7.2). */
#define STK_CSR_CLKSOURCE_EXT        (0u << STK_CSR_CLKSOURCE_LSB)
#define STK_CSR_CLKSOURCE_AHB_DIV8   (0u << STK_CSR_CLKSOURCE_LSB)
#define STK_CSR_CLKSOURCE_AHB        (1u << STK_CSR_CLKSOURCE_LSB)
#define STK_CSR_COUNTFLAG            (1u << 16)

#define STK_RVR_RELOAD               0x00FFFFFFu
#define STK_CVR_CURRENT              0x00FFFFFFu

#define STK_CALIB_NOREF              (1u << 31)
#define STK_CALIB_SKEW               (1u << 30)
#define STK_CALIB_TENMS              0x00FFFFFFu

BEGIN_DECLS

/* STK_CSR_CLKSOURCE_AHB or STK_CSR_CLKSOURCE_AHB_DIV8. */
void systick_set_clocksource(uint8_t clocksource);
/* The period is value + 1 ticks; value is truncated to 24 bits. */
void systick_set_reload(uint32_t value);
uint32_t systick_get_reload(void);
/* Reload for `freq` Hz interrupts from an AHB clock of `ahb` Hz, honouring the
 * clock source already selected. false (and nothing written) if the period
 * does not fit 24 bits or freq is 0. */
bool systick_set_frequency(uint32_t freq, uint32_t ahb);
void systick_interrupt_enable(void);
void systick_interrupt_disable(void);
void systick_counter_enable(void);
void systick_counter_disable(void);
/* 1 if the counter wrapped since the last read of STK_CSR (which clears it). */
uint8_t systick_get_countflag(void);
uint32_t systick_get_value(void);
/* Any write to CVR zeroes it and clears COUNTFLAG. */
void systick_clear(void);

END_DECLS
