/* Flash memory interface of the STM32F1 (RM0008 3.3.3; registers in PM0075).
 * So far only the access-control part the clock set-up needs. */
#pragma once

#include <libopencm3/cm3/common.h>
#include <libopencm3/stm32/memorymap.h>

#define FLASH_ACR      MMIO32(FLASH_MEM_INTERFACE_BASE + 0x00)
#define FLASH_KEYR     MMIO32(FLASH_MEM_INTERFACE_BASE + 0x04)
#define FLASH_OPTKEYR  MMIO32(FLASH_MEM_INTERFACE_BASE + 0x08)
#define FLASH_SR       MMIO32(FLASH_MEM_INTERFACE_BASE + 0x0C)
#define FLASH_CR       MMIO32(FLASH_MEM_INTERFACE_BASE + 0x10)
#define FLASH_AR       MMIO32(FLASH_MEM_INTERFACE_BASE + 0x14)
#define FLASH_OBR      MMIO32(FLASH_MEM_INTERFACE_BASE + 0x1C)
#define FLASH_WRPR     MMIO32(FLASH_MEM_INTERFACE_BASE + 0x20)

/* FLASH_ACR. Wait states: 0 up to 24 MHz SYSCLK, 1 up to 48 MHz, 2 up to
 * 72 MHz. The prefetch buffer is on after reset (ACR = 0x30). */
#define FLASH_ACR_LATENCY_SHIFT  0
#define FLASH_ACR_LATENCY_MASK   0x07u
#define FLASH_ACR_LATENCY_0WS    0x00u
#define FLASH_ACR_LATENCY_1WS    0x01u
#define FLASH_ACR_LATENCY_2WS    0x02u
#define FLASH_ACR_HLFCYA         (1u << 3)
#define FLASH_ACR_PRFTBE         (1u << 4)
#define FLASH_ACR_PRFTBS         (1u << 5)   /* read-only: buffer enabled */

/* FLASH_SR: EOP and the error flags clear by writing 1. */
#define FLASH_SR_BSY             (1u << 0)
#define FLASH_SR_PGERR           (1u << 2)
#define FLASH_SR_WRPRTERR        (1u << 4)
#define FLASH_SR_EOP             (1u << 5)

/* FLASH_CR */
#define FLASH_CR_PG              (1u << 0)
#define FLASH_CR_PER             (1u << 1)
#define FLASH_CR_MER             (1u << 2)
#define FLASH_CR_OPTPG           (1u << 4)
#define FLASH_CR_OPTER           (1u << 5)
#define FLASH_CR_STRT            (1u << 6)
#define FLASH_CR_LOCK            (1u << 7)
#define FLASH_CR_OPTWRE          (1u << 9)
#define FLASH_CR_ERRIE           (1u << 10)
#define FLASH_CR_EOPIE           (1u << 12)

/* Unlock sequence for FLASH_KEYR (and OPTKEYR). */
#define FLASH_KEYR_KEY1          0x45670123u
#define FLASH_KEYR_KEY2          0xCDEF89ABu

BEGIN_DECLS

/* Set the read latency (FLASH_ACR_LATENCY_nWS); other ACR bits are kept.
 * Raise it before raising SYSCLK. */
void flash_set_ws(uint32_t ws);

END_DECLS
