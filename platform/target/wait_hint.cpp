// On the chip the wait hint is one nop: the loop around it keeps polling.

#include <wait_hint.h>

void wait_hint(void)
{
    __asm__ volatile("nop");
}
