// PRIMASK control with the Cortex-M3 instructions (PM0056 3.12.1, 3.12.6).
// The simulator's half of this file is sim/port/cortex.cpp.
// The "memory" clobbers keep the compiler from moving memory accesses into
// or out of a critical section.

#include <libopencm3/cm3/cortex.h>

void cm_enable_interrupts(void)
{
    __asm__ volatile("cpsie i" : : : "memory");
}

void cm_disable_interrupts(void)
{
    __asm__ volatile("cpsid i" : : : "memory");
}

bool cm_is_masked_interrupts(void)
{
    uint32_t primask;
    __asm__ volatile("mrs %0, primask" : "=r"(primask));
    return (primask & 1u) != 0;
}

uint32_t cm_mask_interrupts(uint32_t mask)
{
    uint32_t old;
    __asm__ volatile("mrs %0, primask" : "=r"(old));
    __asm__ volatile("msr primask, %0" : : "r"(mask) : "memory");
    return old;
}
