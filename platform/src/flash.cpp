// Flash access control: read latency and prefetch buffer (RM0008 3.3.3).

#include <libopencm3/stm32/flash.h>

void flash_set_ws(uint32_t ws)
{
    FLASH_ACR = (FLASH_ACR & ~(FLASH_ACR_LATENCY_MASK << FLASH_ACR_LATENCY_SHIFT)) |
                ((ws & FLASH_ACR_LATENCY_MASK) << FLASH_ACR_LATENCY_SHIFT);
}

void flash_prefetch_enable(void)
{
    FLASH_ACR |= FLASH_ACR_PRFTBE;
}

void flash_prefetch_disable(void)
{
    FLASH_ACR &= ~FLASH_ACR_PRFTBE;
}
