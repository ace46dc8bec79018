/* Serial peripheral interface of the STM32F1 (RM0008 25.5), SPI mode only. */
#pragma once

#include <libopencm3/cm3/common.h>
#include <libopencm3/stm32/memorymap.h>

#define SPI1  SPI1_BASE
#define SPI2  SPI2_BASE
#define SPI3  SPI3_BASE

/* --- Registers ------------------------------------------------------------- */
#define SPI_CR1(spi_base)      MMIO32((spi_base) + 0x00)
#define SPI_CR2(spi_base)      MMIO32((spi_base) + 0x04)
#define SPI_SR(spi_base)       MMIO32((spi_base) + 0x08)
#define SPI_DR(spi_base)       MMIO32((spi_base) + 0x0C)
#define SPI_CRCPR(spi_base)    MMIO32((spi_base) + 0x10)
#define SPI_RXCRCR(spi_base)   MMIO32((spi_base) + 0x14)
#define SPI_TXCRCR(spi_base)   MMIO32((spi_base) + 0x18)

#define SPI1_CR1  SPI_CR1(SPI1)
#define SPI1_CR2  SPI_CR2(SPI1)
#define SPI1_SR   SPI_SR(SPI1)
#define SPI1_DR   SPI_DR(SPI1)
#define SPI2_CR1  SPI_CR1(SPI2)
#define SPI2_CR2  SPI_CR2(SPI2)
#define SPI2_SR   SPI_SR(SPI2)
#define SPI2_DR   SPI_DR(SPI2)

/* --- SPI_CR1 --------------------------------------------------------------- */
#define SPI_CR1_BIDIMODE   (1u << 15)
#define SPI_CR1_BIDIOE     (1u << 14)
#define SPI_CR1_CRCEN      (1u << 13)
#define SPI_CR1_CRCNEXT    (1u << 12)
#define SPI_CR1_DFF        (1u << 11)
#define SPI_CR1_RXONLY     (1u << 10)
#define SPI_CR1_SSM        (1u << 9)
#define SPI_CR1_SSI        (1u << 8)
#define SPI_CR1_LSBFIRST   (1u << 7)
#define SPI_CR1_SPE        (1u << 6)
#define SPI_CR1_MSTR       (1u << 2)
#define SPI_CR1_CPOL       (1u << 1)
#define SPI_CR1_CPHA       (1u << 0)

/* Baud rate: f_PCLK / 2^(BR + 1), BR in bits 5:3. */
#define SPI_CR1_BR_FPCLK_DIV_2    0x0u
#define SPI_CR1_BR_FPCLK_DIV_4    0x1u
#define SPI_CR1_BR_FPCLK_DIV_8    0x2u
#define SPI_CR1_BR_FPCLK_DIV_16   0x3u
#define SPI_CR1_BR_FPCLK_DIV_32   0x4u
#define SPI_CR1_BR_FPCLK_DIV_64   0x5u
#define SPI_CR1_BR_FPCLK_DIV_128  0x6u
#define SPI_CR1_BR_FPCLK_DIV_256  0x7u
#define SPI_CR1_BAUDRATE_FPCLK_DIV_2    (SPI_CR1_BR_FPCLK_DIV_2 << 3)
#define SPI_CR1_BAUDRATE_FPCLK_DIV_4    (SPI_CR1_BR_FPCLK_DIV_4 << 3)
#define SPI_CR1_BAUDRATE_FPCLK_DIV_8    (SPI_CR1_BR_FPCLK_DIV_8 << 3)
#define SPI_CR1_BAUDRATE_FPCLK_DIV_16   (SPI_CR1_BR_FPCLK_DIV_16 << 3)
#define SPI_CR1_BAUDRATE_FPCLK_DIV_32   (SPI_CR1_BR_FPCLK_DIV_32 << 3)
#define SPI_CR1_BAUDRATE_FPCLK_DIV_64   (SPI_CR1_BR_FPCLK_DIV_64 << 3)
#define SPI_CR1_BAUDRATE_FPCLK_DIV_128  (SPI_CR1_BR_FPCLK_DIV_128 << 3)
#define SPI_CR1_BAUDRATE_FPCLK_DIV_256  (SPI_CR1_BR_FPCLK_DIV_256 << 3)

#define SPI_CR1_CPOL_CLK_TO_0_WHEN_IDLE  0u
#define SPI_CR1_CPOL_CLK_TO_1_WHEN_IDLE  SPI_CR1_CPOL
#define SPI_CR1_CPHA_CLK_TRANSITION_1    0u
#define SPI_CR1_CPHA_CLK_TRANSITION_2    SPI_CR1_CPHA
#define SPI_CR1_DFF_8BIT                 0u
#define SPI_CR1_DFF_16BIT                SPI_CR1_DFF
#define SPI_CR1_MSBFIRST                 0u

/* --- SPI_CR2 --------------------------------------------------------------- */
#define SPI_CR2_TXEIE    (1u << 7)
#define SPI_CR2_RXNEIE   (1u << 6)
#define SPI_CR2_ERRIE    (1u << 5)
#define SPI_CR2_SSOE     (1u << 2)
#define SPI_CR2_TXDMAEN  (1u << 1)
#define SPI_CR2_RXDMAEN  (1u << 0)

/* --- SPI_SR ---------------------------------------------------------------- */
#define SPI_SR_BSY     (1u << 7)
#define SPI_SR_OVR     (1u << 6)
#define SPI_SR_MODF    (1u << 5)
#define SPI_SR_CRCERR  (1u << 4)
#define SPI_SR_UDR     (1u << 3)
#define SPI_SR_CHSIDE  (1u << 2)
#define SPI_SR_TXE     (1u << 1)
#define SPI_SR_RXNE    (1u << 0)

BEGIN_DECLS

/* Pulses the peripheral's reset bit in RCC_APBxRSTR: every register back to
 * its reset value. Any other base than SPI1..SPI3 does nothing. */
void spi_reset(uint32_t spi_peripheral);
/* A new CR1: keeps SPE, CRCEN and CRCNEXT, sets MSTR and ORs in br
 * (SPI_CR1_BAUDRATE_...), cpol, cpha, dff and lsbfirst; sets CR2.SSOE. Leaves
 * the peripheral disabled if it was. Returns 0. */
int spi_init_master(uint32_t spi, uint32_t br, uint32_t cpol, uint32_t cpha, uint32_t dff, uint32_t lsbfirst);
/* CR1.SPE set / cleared; spi_disable does not wait for BSY. */
void spi_enable(uint32_t spi);
void spi_disable(uint32_t spi);
/* CR2.TXEIE / CR2.RXNEIE cleared. */
void spi_disable_tx_buffer_empty_interrupt(uint32_t spi);
void spi_disable_rx_buffer_not_empty_interrupt(uint32_t spi);

END_DECLS
