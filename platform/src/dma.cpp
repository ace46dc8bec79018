// DMA channel calls (RM0008 13.4). Channel numbers are 1..7.

#include <libopencm3/stm32/dma.h>

// Sets up, starts and monitors DMA channels by direct register access. Settings in a channel's CCR
// go through ccr_change(), while addresses, count and flags have registers of their own. Configure
// a channel while it is disabled, enable it last, then follow it through its flags or the
// remaining count.
void dma_channel_reset(uint32_t dma, uint8_t channel)
{
    DMA_CCR(dma, channel) = 0;  // first: the other registers are writable only while EN = 0
    DMA_CNDTR(dma, channel) = 0;
    DMA_CPAR(dma, channel) = 0;
    DMA_CMAR(dma, channel) = 0;
    DMA_IFCR(dma) = DMA_IFCR_CIF(channel);
}

void dma_clear_interrupt_flags(uint32_t dma, uint8_t channel, uint32_t interrupts)
{
    // Each channel owns four flag bits, so channel 3 starts at bit 8. Zeros written to IFCR have
    // no effect, so other channels keep their flags without a prior read.
    DMA_IFCR(dma) = (interrupts & 0xFu) << DMA_FLAG_OFFSET(channel);
}

// True if at least one of the requested flags is set, not necessarily all of them.
bool dma_get_interrupt_flag(uint32_t dma, uint8_t channel, uint32_t interrupts)
{
    return (DMA_ISR(dma) & ((interrupts & 0xFu) << DMA_FLAG_OFFSET(channel))) != 0;
}

// Clears first, then sets, so a bit in both masks ends up 1. The read and the write are separate
// accesses: an interrupt handler must not change the same CCR in between.
static void ccr_change(uint32_t dma, uint8_t channel, uint32_t clear, uint32_t set)
{
    DMA_CCR(dma, channel) = (DMA_CCR(dma, channel) & ~clear) | set;
}

void dma_enable_channel(uint32_t dma, uint8_t channel) { ccr_change(dma, channel, 0, DMA_CCR_EN); }
void dma_disable_channel(uint32_t dma, uint8_t channel) { ccr_change(dma, channel, DMA_CCR_EN, 0); }

void dma_set_peripheral_address(uint32_t dma, uint8_t channel, uint32_t address)
{
    // While the channel is enabled the new address is silently dropped, so disable the channel
    // first.
    if (!(DMA_CCR(dma, channel) & DMA_CCR_EN)) DMA_CPAR(dma, channel) = address;
}

void dma_set_memory_address(uint32_t dma, uint8_t channel, uint32_t address)
{
    if (!(DMA_CCR(dma, channel) & DMA_CCR_EN)) DMA_CMAR(dma, channel) = address;
}

void dma_set_number_of_data(uint32_t dma, uint8_t channel, uint16_t number)
{
    // Counts data items, not bytes: 100 half-words are 100.
    DMA_CNDTR(dma, channel) = number;
}
