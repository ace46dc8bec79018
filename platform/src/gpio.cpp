// GPIO pin configuration, output and input, and AFIO remapping
// (RM0008 9.2 and 9.4).

#include <libopencm3/stm32/gpio.h>

void gpio_set_mode(uint32_t gpioport, uint8_t mode, uint8_t cnf, uint16_t gpios)
{
    // RM0008 9.2.1/9.2.2: pin n has the nibble CNF[1:0] MODE[1:0] at bit
    // 4 * (n % 8) of CRL (pins 0..7) or CRH (pins 8..15). Both registers are
    // read once and both written back, whichever pins changed.
    const uint32_t nibble = (static_cast<uint32_t>(cnf & 0x3u) << 2) | (mode & 0x3u);
    uint32_t crl = GPIO_CRL(gpioport);
    uint32_t crh = GPIO_CRH(gpioport);

    for (unsigned pin = 0; pin < 16; ++pin) {
        if ((gpios & (1u << pin)) == 0) {
            continue;
        }
        const unsigned shift = 4 * (pin % 8);
        uint32_t &cr = pin < 8 ? crl : crh;
        cr = (cr & ~(0xFu << shift)) | (nibble << shift);
    }

    GPIO_CRL(gpioport) = crl;
    GPIO_CRH(gpioport) = crh;
}

void gpio_set(uint32_t gpioport, uint16_t gpios)
{
    GPIO_BSRR(gpioport) = gpios;
}

void gpio_clear(uint32_t gpioport, uint16_t gpios)
{
    GPIO_BSRR(gpioport) = static_cast<uint32_t>(gpios) << 16;
}

uint16_t gpio_get(uint32_t gpioport, uint16_t gpios)
{
    return static_cast<uint16_t>(GPIO_IDR(gpioport) & gpios);
}

void gpio_toggle(uint32_t gpioport, uint16_t gpios)
{
    // One BSRR write: reset the selected pins that are high, set those that
    // are low.
    const uint32_t odr = GPIO_ODR(gpioport);
    GPIO_BSRR(gpioport) = ((odr & gpios) << 16) | (~odr & gpios);
}

void gpio_primary_remap(uint32_t swjenable, uint32_t maps)
{
    // RM0008 9.4.2: SWJ_CFG is write-only and reads back undefined, so it is
    // masked out of what was read and replaced on every write.
    const uint32_t kept = AFIO_MAPR & ~AFIO_MAPR_SWJ_MASK;
    AFIO_MAPR = kept | swjenable | maps;
}
