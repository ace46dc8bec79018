// The STM32F103 peripherals modelled so far, each mapped on machine().bus at
// its base address (RM0008 3.3 memory map). One Chip per process: its models
// stay mapped on the bus until the process ends, so a second one is refused.
#pragma once
#include <array>
#include <memory>

#include "chip/adc.h"
#include "chip/afio.h"
#include "chip/device_signature.h"
#include "chip/dma.h"
#include "chip/flash.h"
#include "chip/gpio.h"
#include "chip/rcc.h"
#include "chip/spi.h"
#include "chip/tim.h"
#include "chip/usart.h"
#include "chip/usb.h"

namespace sim {

class Chip {
public:
    Chip();
    Chip(const Chip &) = delete;
    Chip &operator=(const Chip &) = delete;

    Rcc &rcc() { return rcc_; }
    Flash &flash() { return flash_; }
    // The flash size and unique ID in system memory.
    DeviceSignature &signature() { return signature_; }
    Afio &afio() { return afio_; }
    Gpio &gpio(char port);  // 'A'..'E'
    Usart &usart(int n);    // 1..3
    Usb &usb() { return usb_; }
    Tim &tim(int n);        // 2..5
    Spi &spi(int n);        // 1..2
    Dma &dma() { return dma_; }
    Adc &adc() { return *adc_; }

private:
    Flash flash_;
    DeviceSignature signature_;
    Rcc rcc_;
    Afio afio_;
    std::array<std::unique_ptr<Gpio>, 5> gpio_;
    std::array<std::unique_ptr<Usart>, 3> usart_;
    Usb usb_{rcc_};
    std::array<std::unique_ptr<Tim>, 4> tim_;
    std::array<std::unique_ptr<Spi>, 2> spi_;
    Dma dma_{rcc_, flash_};
    std::unique_ptr<Adc> adc_;
};

}  // namespace sim
