/* Register access on the chip: a peripheral register is a volatile location
 * at its bus address (sim/port/include/reg_access.h is the simulator's). */
#pragma once
#include <stdint.h>

#define MMIO8(addr)  (*(volatile uint8_t *)(uintptr_t)(addr))
#define MMIO16(addr) (*(volatile uint16_t *)(uintptr_t)(addr))
#define MMIO32(addr) (*(volatile uint32_t *)(uintptr_t)(addr))
