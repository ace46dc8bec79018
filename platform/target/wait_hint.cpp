// On the chip the wait hint is one nop: the loop around it keeps polling.
// The simulator's half of this file is sim/port/wait_hint.cpp.

#include <wait_hint.h>

void wait_hint(void)
{
    __asm__ volatile("nop");
}
