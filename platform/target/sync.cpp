// LDREX/STREX/DMB (PM0056 3.4.8, 3.11.3). The processor clears its local
// exclusive monitor on exception entry and return, so a store-exclusive fails
// whenever an interrupt ran since the load-exclusive.
// The simulator's half of this file is sim/port/sync.cpp.

#include <libopencm3/cm3/sync.h>

void __dmb(void)
{
    __asm__ volatile("dmb" : : : "memory");
}

uint32_t __ldrex(volatile uint32_t *addr)
{
    uint32_t v;
    __asm__ volatile("ldrex %0, [%1]" : "=r"(v) : "r"(addr) : "memory");
    return v;
}

uint32_t __strex(uint32_t val, volatile uint32_t *addr)
{
    uint32_t failed;
    __asm__ volatile("strex %0, %2, [%1]" : "=&r"(failed) : "r"(addr), "r"(val) : "memory");
    return failed;
}
