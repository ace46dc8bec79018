/* System control block (PM0056 4.4): only the registers the start-up code and
 * nvic_set_priority() use. */
#pragma once

#include <libopencm3/cm3/common.h>
#include <libopencm3/cm3/memorymap.h>

#define SCB_CPUID   MMIO32(SCB_BASE + 0x00)
#define SCB_ICSR    MMIO32(SCB_BASE + 0x04)
#define SCB_VTOR    MMIO32(SCB_BASE + 0x08)
#define SCB_AIRCR   MMIO32(SCB_BASE + 0x0C)
#define SCB_SCR     MMIO32(SCB_BASE + 0x10)
#define SCB_CCR     MMIO32(SCB_BASE + 0x14)
/* System handler priorities, one byte per exception 4..15: byte n belongs to
 * exception n + 4 (SHPR1 at +0x18 holds exceptions 4..7). */
#define SCB_SHPR(shpr_id) MMIO8(SCB_BASE + 0x18 + (shpr_id))
#define SCB_SHPR1   MMIO32(SCB_BASE + 0x18)
#define SCB_SHPR2   MMIO32(SCB_BASE + 0x1C)
#define SCB_SHPR3   MMIO32(SCB_BASE + 0x20)
#define SCB_SHCSR   MMIO32(SCB_BASE + 0x24)

/* SCB_CCR */
#define SCB_CCR_NONBASETHRDENA (1u << 0)
#define SCB_CCR_USERSETMPEND   (1u << 1)
#define SCB_CCR_UNALIGN_TRP    (1u << 3)
#define SCB_CCR_DIV_0_TRP      (1u << 4)
#define SCB_CCR_BFHFNMIGN      (1u << 8)
/* 8-byte stack alignment on exception entry. Its reset value differs between
 * Cortex-M3 revisions (r1p1 resets to 0, r2p0 to 1), so start-up sets it. */
#define SCB_CCR_STKALIGN       (1u << 9)
