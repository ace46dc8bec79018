/* Flash memory interface of the STM32F1 (RM0008 3.3.3; registers in PM0075):
 * read latency and prefetch, and the program/erase controller (FPEC) of the
 * main flash (bank 1: parts of 512 KiB and less). */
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

/* The KEY1, KEY2 sequence that unlocks FLASH_CR. A wrong key locks the
 * controller until the next reset. */
void flash_unlock(void);
void flash_lock(void);
/* Waits until BSY is clear. */
void flash_wait_for_last_operation(void);
/* Erases the page that holds page_address (2 KiB pages on high-density parts,
 * 1 KiB below). The flash must be unlocked; errors show in the status flags. */
void flash_erase_page(uint32_t page_address);
/* Programs one half-word at an even flash address; the address must hold
 * 0xFFFF (or the data be 0x0000), else PGERR is set and nothing is written. */
void flash_program_half_word(uint32_t address, uint16_t data);
/* Two half-words: the low half at address, then the high half at address + 2. */
void flash_program_word(uint32_t address, uint32_t data);
/* FLASH_SR & (BSY | PGERR | WRPRTERR | EOP). */
uint32_t flash_get_status_flags(void);

END_DECLS
