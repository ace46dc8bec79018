/* Exclusive access and memory barriers of the Cortex-M3 (ARMv7-M, PM0056
 * 3.4.8 LDREX/STREX, 3.11.3 DMB), for locks shared between the main loop and
 * interrupt handlers. They are functions, not inline assembly: the chip build
 * implements them with the instructions (platform/target/sync.cpp), the
 * simulator with its own model of the exclusive monitor. */
#pragma once

#include <libopencm3/cm3/common.h>

BEGIN_DECLS

/* Data memory barrier: memory accesses before it complete before those after. */
void __dmb(void);
/* Load-exclusive: reads *addr and opens the exclusive monitor on it. */
uint32_t __ldrex(volatile uint32_t *addr);
/* Store-exclusive: writes val to *addr only if the monitor is still open on
 * it (no exception entry or return, no other store-exclusive since the
 * load-exclusive); returns 0 when it stored, 1 when it did not. */
uint32_t __strex(uint32_t val, volatile uint32_t *addr);

END_DECLS
