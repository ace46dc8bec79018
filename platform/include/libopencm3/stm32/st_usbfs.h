/* Full-speed USB device peripheral of the STM32F102/F103 (RM0008 chapter 23):
 * registers, their bits and the packet memory. Only the USB driver needs it.
 *
 * Every register is 16 bits wide in the low half of a 32-bit slot. The packet
 * memory (512 bytes, shared with bxCAN) is seen by the CPU as 256 half-words,
 * each in the low half of a 32-bit word: USB-local byte address a (even) is at
 * CPU address USB_PMA_BASE + 2 * a (RM0008 23.5.3). */
#pragma once

#include <libopencm3/cm3/common.h>
#include <libopencm3/stm32/memorymap.h>

/* --- Registers (RM0008 23.5) --------------------------------------------- */

#define USB_EP_REG(ep)		MMIO32(USB_DEV_FS_BASE + 4 * (ep))  /* ep 0..7 */
#define USB_CNTR_REG		MMIO32(USB_DEV_FS_BASE + 0x40)
#define USB_ISTR_REG		MMIO32(USB_DEV_FS_BASE + 0x44)
#define USB_FNR_REG		MMIO32(USB_DEV_FS_BASE + 0x48)
#define USB_DADDR_REG		MMIO32(USB_DEV_FS_BASE + 0x4C)
#define USB_BTABLE_REG		MMIO32(USB_DEV_FS_BASE + 0x50)

#define USB_NUM_ENDPOINTS	8

/* USB_CNTR (RM0008 23.5.2): interrupt masks and power control. Resets to
 * PDWN | FRES: transceiver powered down and the peripheral held in reset. */
#define USB_CNTR_CTRM		(1u << 15)
#define USB_CNTR_PMAOVRM	(1u << 14)
#define USB_CNTR_ERRM		(1u << 13)
#define USB_CNTR_WKUPM		(1u << 12)
#define USB_CNTR_SUSPM		(1u << 11)
#define USB_CNTR_RESETM		(1u << 10)
#define USB_CNTR_SOFM		(1u << 9)
#define USB_CNTR_ESOFM		(1u << 8)
#define USB_CNTR_RESUME		(1u << 4)
#define USB_CNTR_FSUSP		(1u << 3)
#define USB_CNTR_LP_MODE	(1u << 2)
#define USB_CNTR_PWDN		(1u << 1)
#define USB_CNTR_FRES		(1u << 0)

/* USB_ISTR: bits 8..14 are cleared by writing 0 (writing 1 keeps them); CTR,
 * DIR and EP_ID are read-only and describe the lowest-numbered endpoint with
 * a completed transaction (DIR 1: CTR_RX set, maybe with CTR_TX). */
#define USB_ISTR_CTR		(1u << 15)
#define USB_ISTR_PMAOVR		(1u << 14)
#define USB_ISTR_ERR		(1u << 13)
#define USB_ISTR_WKUP		(1u << 12)
#define USB_ISTR_SUSP		(1u << 11)
#define USB_ISTR_RESET		(1u << 10)
#define USB_ISTR_SOF		(1u << 9)
#define USB_ISTR_ESOF		(1u << 8)
#define USB_ISTR_DIR		(1u << 4)
#define USB_ISTR_EP_ID		0x000Fu

/* USB_FNR */
#define USB_FNR_RXDP		(1u << 15)
#define USB_FNR_RXDM		(1u << 14)
#define USB_FNR_LCK		(1u << 13)
#define USB_FNR_LSOF_SHIFT	11
#define USB_FNR_LSOF		(3u << USB_FNR_LSOF_SHIFT)
#define USB_FNR_FN		0x07FFu

/* USB_DADDR: the device answers only with EF set, and only at address ADD. */
#define USB_DADDR_EF		(1u << 7)
#define USB_DADDR_ADDR		0x007Fu

/* USB_EPnR (RM0008 23.5.2). Write semantics differ per field:
 *   CTR_RX, CTR_TX            rc_w0: writing 0 clears, 1 leaves unchanged
 *   DTOG_RX, DTOG_TX, STAT_*  toggle: writing 1 flips, 0 leaves unchanged
 *   SETUP                     read-only
 *   EP_TYPE, EP_KIND, EA      read/write
 * so a write that changes one field must write 1 to both CTR bits and 0 to
 * every toggle bit it does not mean to flip. */
#define USB_EP_RX_CTR		(1u << 15)
#define USB_EP_RX_DTOG		(1u << 14)
#define USB_EP_RX_STAT		(3u << 12)
#define USB_EP_RX_STAT_DISABLED	(0u << 12)
#define USB_EP_RX_STAT_STALL	(1u << 12)
#define USB_EP_RX_STAT_NAK	(2u << 12)
#define USB_EP_RX_STAT_VALID	(3u << 12)
#define USB_EP_SETUP		(1u << 11)
#define USB_EP_TYPE		(3u << 9)
#define USB_EP_TYPE_BULK	(0u << 9)
#define USB_EP_TYPE_CONTROL	(1u << 9)
#define USB_EP_TYPE_ISO		(2u << 9)
#define USB_EP_TYPE_INTERRUPT	(3u << 9)
#define USB_EP_KIND		(1u << 8)
#define USB_EP_TX_CTR		(1u << 7)
#define USB_EP_TX_DTOG		(1u << 6)
#define USB_EP_TX_STAT		(3u << 4)
#define USB_EP_TX_STAT_DISABLED	(0u << 4)
#define USB_EP_TX_STAT_STALL	(1u << 4)
#define USB_EP_TX_STAT_NAK	(2u << 4)
#define USB_EP_TX_STAT_VALID	(3u << 4)
#define USB_EP_ADDR		0x000Fu

/* The fields that are neither toggle nor write-only bits. */
#define USB_EP_NTOGGLE_MSK	(USB_EP_RX_CTR | USB_EP_SETUP | USB_EP_TYPE | USB_EP_KIND | USB_EP_TX_CTR | USB_EP_ADDR)

/* --- Packet memory (RM0008 23.5.3) --------------------------------------- */

#define USB_PMA_SIZE		512u  /* bytes of USB-local memory */

/* The half-word at USB-local byte address a, as a 32-bit CPU access. */
#define USB_PMA_WORD(a)		MMIO32(USB_PMA_BASE + 2u * (a))
#define USB_PMA_HALF(a)		MMIO16(USB_PMA_BASE + 2u * (a))

/* Buffer description table at USB-local address BTABLE (8-byte aligned):
 * four half-words per endpoint n at BTABLE + 8n: ADDRn_TX, COUNTn_TX,
 * ADDRn_RX, COUNTn_RX. */
#define USB_BTABLE_ADDR_TX(btable, ep)	((btable) + 8u * (ep) + 0u)
#define USB_BTABLE_COUNT_TX(btable, ep)	((btable) + 8u * (ep) + 2u)
#define USB_BTABLE_ADDR_RX(btable, ep)	((btable) + 8u * (ep) + 4u)
#define USB_BTABLE_COUNT_RX(btable, ep)	((btable) + 8u * (ep) + 6u)

/* COUNTn_TX[9:0]: bytes to send. COUNTn_RX: BL_SIZE, NUM_BLOCK (the buffer
 * size: 2 * NUM_BLOCK bytes with BL_SIZE 0, 32 * (NUM_BLOCK + 1) with
 * BL_SIZE 1) and COUNT[9:0], the size of the packet received. */
#define USB_COUNT_MASK		0x03FFu
#define USB_COUNT_RX_BL_SIZE	(1u << 15)
#define USB_COUNT_RX_NUM_BLOCK_SHIFT 10
#define USB_COUNT_RX_NUM_BLOCK	(0x1Fu << USB_COUNT_RX_NUM_BLOCK_SHIFT)
