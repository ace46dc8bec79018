/* Global interrupt masking (PRIMASK). These are functions, not inline
 * assembly: the chip build implements them with cps/mrs/msr
 * (platform/target/cortex.cpp), the simulator with its own interrupt model. */
#pragma once

#include <libopencm3/cm3/common.h>

BEGIN_DECLS

/* cpsie i / cpsid i. */
void cm_enable_interrupts(void);
void cm_disable_interrupts(void);
/* true while PRIMASK masks all configurable interrupts. */
bool cm_is_masked_interrupts(void);
/* Write PRIMASK (1 masks, 0 unmasks) and return its previous value, so a
 * critical section can restore what it found:
 *   uint32_t was = cm_mask_interrupts(1); ...; cm_mask_interrupts(was); */
uint32_t cm_mask_interrupts(uint32_t mask);

END_DECLS
