/* Cortex-M3 private peripheral bus: the core's own blocks (PM0056 4.1). */
#pragma once

#include <libopencm3/cm3/common.h>

#define PPBI_BASE      (0xE0000000u)
#define SCS_BASE       (PPBI_BASE + 0xE000u)   /* System control space */

#define SYS_TICK_BASE  (SCS_BASE + 0x0010u)    /* 0xE000E010 */
#define NVIC_BASE      (SCS_BASE + 0x0100u)    /* 0xE000E100 */
#define SCB_BASE       (SCS_BASE + 0x0D00u)    /* 0xE000ED00 */
#define STIR_BASE      (SCS_BASE + 0x0F00u)    /* 0xE000EF00 */
