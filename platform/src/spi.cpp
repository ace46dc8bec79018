// SPI set-up and control (RM0008 25.5).

#include <libopencm3/stm32/rcc.h>
#include <libopencm3/stm32/spi.h>

// Resets, configures and switches SPI peripherals by direct register writes. spi_init_master
// leaves the SPE bit as it found it, so spi_enable is a separate step after it.
void spi_reset(uint32_t spi_peripheral)
{
    switch (spi_peripheral) {
    case SPI1:
        rcc_periph_reset_pulse(RST_SPI1);
        break;
    case SPI2:
        rcc_periph_reset_pulse(RST_SPI2);
        break;
    case SPI3:
        rcc_periph_reset_pulse(RST_SPI3);
        break;
    default:
        break;
    }
}

int spi_init_master(uint32_t spi, uint32_t br, uint32_t cpol, uint32_t cpha, uint32_t dff, uint32_t lsbfirst)
{
    uint32_t cr1 = SPI_CR1(spi) & (SPI_CR1_SPE | SPI_CR1_CRCEN | SPI_CR1_CRCNEXT);
    // The arguments are ORed in unshifted, so they must already be CR1 bit patterns.
    cr1 |= SPI_CR1_MSTR | br | cpol | cpha | dff | lsbfirst;
    // The NSS pin as an output: a single master needs no mode-fault detection.
    SPI_CR2(spi) |= SPI_CR2_SSOE;
    // MSTR is written after SSOE because a master whose NSS is an input pulled low gets a mode
    // fault, which clears MSTR.
    SPI_CR1(spi) = cr1;
    return 0;
}

void spi_enable(uint32_t spi)
{
    SPI_CR1(spi) |= SPI_CR1_SPE;
}

void spi_disable(uint32_t spi)
{
    SPI_CR1(spi) &= ~SPI_CR1_SPE;
}

void spi_disable_tx_buffer_empty_interrupt(uint32_t spi)
{
    SPI_CR2(spi) &= ~SPI_CR2_TXEIE;
}

void spi_disable_rx_buffer_not_empty_interrupt(uint32_t spi)
{
    SPI_CR2(spi) &= ~SPI_CR2_RXNEIE;
}
