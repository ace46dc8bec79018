// Flash access control: read latency (RM0008 3.3.3).

#include <libopencm3/stm32/flash.h>

void flash_set_ws(uint32_t ws)
{
    FLASH_ACR = (FLASH_ACR & ~(FLASH_ACR_LATENCY_MASK << FLASH_ACR_LATENCY_SHIFT)) |
                ((ws & FLASH_ACR_LATENCY_MASK) << FLASH_ACR_LATENCY_SHIFT);
}
