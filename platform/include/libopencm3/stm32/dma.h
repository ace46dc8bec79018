/* DMA1 and DMA2 of the STM32F1 (RM0008 chapter 13): seven channels (five on
 * DMA2), each with CCR, CNDTR, CPAR and CMAR, and the shared ISR/IFCR flags.
 * Channels are numbered 1..7. */
#pragma once

#include <libopencm3/cm3/common.h>
#include <libopencm3/stm32/memorymap.h>

#define DMA1  DMA1_BASE
#define DMA2  DMA2_BASE

#define DMA_CHANNEL1  1
#define DMA_CHANNEL2  2
#define DMA_CHANNEL3  3
#define DMA_CHANNEL4  4
#define DMA_CHANNEL5  5
#define DMA_CHANNEL6  6
#define DMA_CHANNEL7  7

/* --- Registers (RM0008 13.4) ----------------------------------------------- */
#define DMA_ISR(dma)               MMIO32((dma) + 0x00)
#define DMA_IFCR(dma)              MMIO32((dma) + 0x04)
#define DMA_CCR(dma, ch)           MMIO32((dma) + 0x08 + 0x14 * ((ch) - 1))
#define DMA_CNDTR(dma, ch)         MMIO32((dma) + 0x0C + 0x14 * ((ch) - 1))
#define DMA_CPAR(dma, ch)          MMIO32((dma) + 0x10 + 0x14 * ((ch) - 1))
#define DMA_CMAR(dma, ch)          MMIO32((dma) + 0x14 + 0x14 * ((ch) - 1))
#define DMA1_CCR(ch)               DMA_CCR(DMA1, ch)
#define DMA1_CNDTR(ch)             DMA_CNDTR(DMA1, ch)
#define DMA1_CPAR(ch)              DMA_CPAR(DMA1, ch)
#define DMA1_CMAR(ch)              DMA_CMAR(DMA1, ch)

/* Per-channel flags, unshifted; channel n's are at bit 4 (n - 1) of ISR/IFCR. */
#define DMA_GIF   (1u << 0)
#define DMA_TCIF  (1u << 1)
#define DMA_HTIF  (1u << 2)
#define DMA_TEIF  (1u << 3)
#define DMA_FLAG_OFFSET(ch)  (4u * ((ch) - 1))
#define DMA_ISR_TCIF(ch)     (DMA_TCIF << DMA_FLAG_OFFSET(ch))
#define DMA_ISR_HTIF(ch)     (DMA_HTIF << DMA_FLAG_OFFSET(ch))
#define DMA_ISR_TEIF(ch)     (DMA_TEIF << DMA_FLAG_OFFSET(ch))
#define DMA_IFCR_CIF(ch)     (0xFu << DMA_FLAG_OFFSET(ch))

/* DMA_CCR */
#define DMA_CCR_EN         (1u << 0)
#define DMA_CCR_TCIE       (1u << 1)
#define DMA_CCR_HTIE       (1u << 2)
#define DMA_CCR_TEIE       (1u << 3)
#define DMA_CCR_DIR        (1u << 4)   /* 1: memory to peripheral */
#define DMA_CCR_CIRC       (1u << 5)
#define DMA_CCR_PINC       (1u << 6)
#define DMA_CCR_MINC       (1u << 7)
#define DMA_CCR_PSIZE_SHIFT 8
#define DMA_CCR_PSIZE_MASK (0x3u << 8)
#define DMA_CCR_PSIZE_8BIT  (0x0u << 8)
#define DMA_CCR_PSIZE_16BIT (0x1u << 8)
#define DMA_CCR_PSIZE_32BIT (0x2u << 8)
#define DMA_CCR_MSIZE_SHIFT 10
#define DMA_CCR_MSIZE_MASK (0x3u << 10)
#define DMA_CCR_MSIZE_8BIT  (0x0u << 10)
#define DMA_CCR_MSIZE_16BIT (0x1u << 10)
#define DMA_CCR_MSIZE_32BIT (0x2u << 10)
#define DMA_CCR_PL_SHIFT   12
#define DMA_CCR_PL_MASK    (0x3u << 12)
#define DMA_CCR_PL_LOW       (0x0u << 12)
#define DMA_CCR_PL_MEDIUM    (0x1u << 12)
#define DMA_CCR_PL_HIGH      (0x2u << 12)
#define DMA_CCR_PL_VERY_HIGH (0x3u << 12)
#define DMA_CCR_MEM2MEM    (1u << 14)

BEGIN_DECLS

/* CCR = 0 (channel off), CNDTR = CPAR = CMAR = 0, the channel's flags cleared. */
void dma_channel_reset(uint32_t dma, uint8_t channel);
/* `interrupts`: unshifted DMA_GIF/TCIF/HTIF/TEIF of the channel. */
void dma_clear_interrupt_flags(uint32_t dma, uint8_t channel, uint32_t interrupts);
bool dma_get_interrupt_flag(uint32_t dma, uint8_t channel, uint32_t interrupts);
void dma_enable_channel(uint32_t dma, uint8_t channel);
void dma_disable_channel(uint32_t dma, uint8_t channel);
/* CPAR / CMAR: written only while the channel is disabled (the hardware keeps
 * them read-only while EN is set); ignored otherwise. */
void dma_set_peripheral_address(uint32_t dma, uint8_t channel, uint32_t address);
void dma_set_memory_address(uint32_t dma, uint8_t channel, uint32_t address);
/* CNDTR; the hardware ignores the write while the channel is enabled. */
void dma_set_number_of_data(uint32_t dma, uint8_t channel, uint16_t number);

END_DECLS
