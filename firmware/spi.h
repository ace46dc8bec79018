// SPI transport: one full-duplex transfer of at most 4 bytes at a time, moved
// by the SPI interrupt while the caller waits with a millisecond time-out.
// SPI1 (remapped to PB3/PB4/PB5) or SPI2; no chip-select line is driven.
#pragma once
#include <stdint.h>

// The peripheral SPI_init sets up and write_SPI starts (SPI1 at start).
extern uint32_t Current_SPI;

// Selects the peripheral for SPI_init and the transfers (SPI1 or SPI2).
void switch_SPI(uint32_t SPI);
// SPI1_init or SPI2_init for Current_SPI; any other value does nothing.
void SPI_init(void);
// Starts a transfer of len bytes (cut to 4) from data. Returns 1 when started,
// 0 when the previous transfer had not handed over its last byte within 10 ms
// ("SPI error: no EOT flag!\n" on the USB link). Main loop only: waits on Timer.
uint8_t write_SPI(uint8_t *data, uint8_t len);
// Waits (at most 100 ms) until the current transfer has received len bytes and
// copies them to data: returns data, or null (data unchanged) on time-out.
// A transfer that ends with received bytes missing (lost to an overrun while
// another handler held the SPI interrupt off) is made again, three times in
// all within the 100 ms. Main loop only.
uint8_t *read_SPI(uint8_t *data, uint8_t len);
// Interrupt work of a peripheral (spi1_isr, spi2_isr call it).
void spi_isr(uint32_t spi);
