// PRIMASK control in the simulator; mirrors platform/target/cortex.cpp.
// PRIMASK is the firmware context's state in the simulated CPU: unmasking
// takes the interrupts that became pending meanwhile at once, as CPSIE I does
// on the chip.

#include <libopencm3/cm3/cortex.h>

#include "core/machine.h"

void cm_enable_interrupts(void) { sim::machine().cpu.set_primask(0); }

void cm_disable_interrupts(void) { sim::machine().cpu.set_primask(1); }

bool cm_is_masked_interrupts(void) { return sim::machine().cpu.primask() != 0; }

uint32_t cm_mask_interrupts(uint32_t mask) { return sim::machine().cpu.set_primask(mask); }
