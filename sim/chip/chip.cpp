/*
 * Builds the peripheral models, wires them to one another and maps their address ranges on the
 * machine's bus, after which firmware accesses reach them without passing through Chip. The order
 * follows the dependencies: the GPIO ports come first because the USARTs, timers, SPIs and ADC are
 * given pointers to them. The accessors serve code outside the bus and turn a peripheral's number
 * or letter into an array index, ending in a fatal error when it is out of range.
 */
#include "chip/chip.h"

#include "core/log.h"
#include "core/machine.h"

namespace sim {

namespace {
// Not cleared again, so a second Chip is refused even after the first has been destroyed.
bool chip_built = false;
}

Chip::Chip() : rcc_(flash_), afio_(rcc_) {
    if (chip_built) fatal("Chip: only one chip per process (its models stay mapped on the bus)");
    chip_built = true;

    Bus &bus = machine().bus;
    bus.map(Rcc::kBase, Rcc::kSize, rcc_);
    bus.map(Flash::kBase, Flash::kSize, flash_);
    bus.map(Flash::kArrayBase, Flash::kArraySize, flash_.array());
    bus.map(DeviceSignature::kBase, DeviceSignature::kSize, signature_);
    bus.map(Afio::kBase, Afio::kSize, afio_);
    // Plain pointers for wiring; gpio_ keeps the ownership.
    std::array<Gpio *, 5> ports{};
    for (unsigned i = 0; i < gpio_.size(); ++i) {
        const char port = char('A' + i);
        gpio_[i] = std::make_unique<Gpio>(port, rcc_);
        bus.map(Gpio::base_of(port), Gpio::kSize, *gpio_[i]);
        ports[i] = gpio_[i].get();
    }
    for (int n = 1; n <= 3; ++n) {
        const Usart::Config &cfg = Usart::config(n);
        usart_[n - 1] = std::make_unique<Usart>(cfg, rcc_, ports, &afio_);
        bus.map(cfg.base, Usart::kSize, *usart_[n - 1]);
    }
    bus.map(Usb::kBase, Usb::kSize, usb_);
    bus.map(Usb::kPmaBase, Usb::kPmaSize, usb_.pma());
    for (int n = 2; n <= 5; ++n) {
        const Tim::Config &cfg = Tim::config(n);
        // Numbering starts at TIM2, so TIM2 sits at index 0 and TIM5 at index 3.
        tim_[n - 2] = std::make_unique<Tim>(cfg, rcc_, dma_, ports, &afio_);
        bus.map(cfg.base, Tim::kSize, *tim_[n - 2]);
    }
    for (int n = 1; n <= 2; ++n) {
        const Spi::Config &cfg = Spi::config(n);
        spi_[n - 1] = std::make_unique<Spi>(cfg, rcc_, ports, &afio_);
        bus.map(cfg.base, Spi::kSize, *spi_[n - 1]);
    }
    bus.map(Dma::kBase, Dma::kSize, dma_);
    adc_ = std::make_unique<Adc>(rcc_, dma_, ports.data());
    bus.map(Adc::kBase, Adc::kSize, *adc_);
    // Lets the ADC catch up before DMA registers are accessed and look again after a write. The
    // ADC must exist by then, so this comes after its construction.
    dma_.on_access([this](bool written) { adc_->sync(written); });
}

Gpio &Chip::gpio(char port) {
    if (port < 'A' || port > 'E') fatal("Chip: no GPIO port %c (A..E)", port);
    return *gpio_[unsigned(port - 'A')];
}

Usart &Chip::usart(int n) {
    if (n < 1 || n > 3) fatal("Chip: no USART%d (1..3)", n);
    return *usart_[n - 1];
}

Tim &Chip::tim(int n) {
    if (n < 2 || n > 5) fatal("Chip: no TIM%d (2..5)", n);
    return *tim_[n - 2];
}

Spi &Chip::spi(int n) {
    if (n < 1 || n > 2) fatal("Chip: no SPI%d (1..2)", n);
    return *spi_[n - 1];
}

}  // namespace sim
