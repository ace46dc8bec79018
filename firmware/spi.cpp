// SPI transport under interrupt control: write_SPI loads a transfer and
// enables the interrupts, spi_isr moves the bytes, read_SPI collects them.
#include "spi.h"

#include <libopencm3/cm3/nvic.h>
#include <libopencm3/stm32/spi.h>
#include <stddef.h>
#include <wait_hint.h>

#include "cdcacm.h"
#include "hardware_ini.h"
#include "main.h"
#include "user_proto.h"

uint32_t Current_SPI = SPI1;

// The current transfer. Written by write_SPI (main loop) only while no transfer
// is handing over bytes (SPI_EOT_FLAG = 1); then read and advanced by spi_isr.
static volatile uint8_t SPI_TxBuffer[4];
static volatile uint8_t SPI_RxBuffer[4];
static volatile uint8_t SPI_TxIndex = 0;  // next byte to hand to the peripheral
static volatile uint8_t SPI_RxIndex = 0;  // bytes received so far
static volatile uint8_t SPI_datalen = 0;
// 1 once the last byte has been handed over (and while idle): spi_isr sets it,
// write_SPI clears it.
static volatile uint8_t SPI_EOT_FLAG = 1;
// 1 once spi_isr has seen OVR during the current transfer: a received byte
// was lost. start_transfer clears it.
static volatile uint8_t SPI_overrun = 0;

// Attempts of one transfer whose received bytes went missing (see read_SPI).
static constexpr uint8_t kTransferAttempts = 3;

void switch_SPI(uint32_t SPI) { Current_SPI = SPI; }

void SPI_init(void) {
    switch (Current_SPI) {
    case SPI1: SPI1_init(); break;
    case SPI2: SPI2_init(); break;
    default: break;
    }
}

// Sends SPI_TxBuffer again from its first byte.
static void start_transfer(void) {
    // RM0008 25.4.7: after an overrun no byte reaches the receive buffer until
    // OVR is cleared, by a DR read followed by an SR read.
    if (SPI_SR(Current_SPI) & SPI_SR_OVR) {
        (void)SPI_DR(Current_SPI);
        (void)SPI_SR(Current_SPI);
    }
    SPI_overrun = 0;
    SPI_EOT_FLAG = 0;
    SPI_RxIndex = 0;
    SPI_TxIndex = 0;
    // Both interrupts in one write, the peripheral enabled last. The write also
    // leaves SSOE clear: NSS stays an input, held high by the board.
    SPI_CR2(Current_SPI) = SPI_CR2_TXEIE | SPI_CR2_RXNEIE;
    spi_enable(Current_SPI);
}

// Whether the transfer has ended on the wire with bytes missing. The byte
// after the one being shifted waits in the data register, so an answer left
// unread for one byte time (14.2 us at 562.5 kHz) has the next one end on top
// of it, which is lost to an overrun (RM0008 25.4.7): all handlers share one
// priority, and one that runs that long (a sender waiting for room on a
// link) holds spi_isr off.
// The transfer is over once nothing is being shifted and nothing is unread;
// SR first, so that the count read after it is final.
static bool bytes_lost(void) {
    if (!SPI_overrun || !SPI_EOT_FLAG || (SPI_SR(Current_SPI) & (SPI_SR_BSY | SPI_SR_RXNE))) return false;
    return SPI_RxIndex < SPI_datalen;
}

uint8_t write_SPI(uint8_t *data, uint8_t len) {
    // Elapsed milliseconds: correct across a wrap of Timer.
    const uint32_t start = Timer;
    while (!SPI_EOT_FLAG && Timer - start < 10) wait_hint();
    if (!SPI_EOT_FLAG) {
        prnt("SPI error: no EOT flag!\n", usb_send);
        return 0;
    }
    if (len > 4) len = 4;
    SPI_EOT_FLAG = 0;
    for (uint8_t i = 0; i < len; ++i) SPI_TxBuffer[i] = data[i];
    SPI_datalen = len;
    start_transfer();
    return 1;
}

uint8_t *read_SPI(uint8_t *data, uint8_t len) {
    const uint32_t start = Timer;
    uint8_t attempts = 1;
    while (!(SPI_EOT_FLAG && SPI_RxIndex == len) && Timer - start < 100) {
        // The whole transfer again: each of the converter's accesses is one
        // transfer, and the converter has taken every byte of the first one.
        if (attempts < kTransferAttempts && bytes_lost()) {
            ++attempts;
            start_transfer();
        }
        wait_hint();
    }
    if (SPI_RxIndex != len) return NULL;
    for (uint8_t i = 0; i < len; ++i) data[i] = SPI_RxBuffer[i];
    return data;
}

void spi_isr(uint32_t spi) {
    // Both SR reads watch OVR: the second one, after the DR read, clears it
    // (RM0008 25.4.7).
    uint32_t sr = SPI_SR(spi);
    if (sr & SPI_SR_OVR) SPI_overrun = 1;
    if (sr & SPI_SR_RXNE) {
        if (SPI_RxIndex < SPI_datalen) {
            SPI_RxBuffer[SPI_RxIndex] = static_cast<uint8_t>(SPI_DR(spi));
            SPI_RxIndex = SPI_RxIndex + 1;
        } else {  // a byte beyond the transfer: stop until the next write_SPI
            spi_disable_rx_buffer_not_empty_interrupt(spi);
            spi_disable(spi);
        }
    }
    // RM0008 25.3.5: TXE sets as soon as a byte moves to the shift register,
    // so the next byte waits in the data register while one is shifted.
    sr = SPI_SR(spi);
    if (sr & SPI_SR_OVR) SPI_overrun = 1;
    if (sr & SPI_SR_TXE) {
        if (SPI_TxIndex < SPI_datalen) {
            SPI_DR(spi) = SPI_TxBuffer[SPI_TxIndex];
            SPI_TxIndex = SPI_TxIndex + 1;
        } else {
            spi_disable_tx_buffer_empty_interrupt(spi);
            SPI_EOT_FLAG = 1;
        }
    }
}

void spi1_isr(void) { spi_isr(SPI1); }
void spi2_isr(void) { spi_isr(SPI2); }
