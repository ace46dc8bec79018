// Serial peripheral interface in master mode (RM0008 25.3.3, 25.5), clocked
// bit by bit on its pins.
//
// A frame is 8 bits (16 with DFF), MSB first unless LSBFIRST. The bit time is
// 2^(BR+1) PCLK cycles (PCLK2 for SPI1, PCLK1 for SPI2), so every half bit is
// one event: the SCK and MOSI pins are alternate-function outputs whose levels
// this model sets (Gpio::set_af_level), and MISO is sampled from the pin's
// level at each sampling edge. Whatever sits on the bus sees only those pin
// levels and their timing: an SPI device's interface is its pins.
//   CPHA = 0: MOSI changes at the start of each bit and on the trailing edge,
//             MISO is sampled on the leading edge;
//   CPHA = 1: MOSI changes on the leading edge, MISO is sampled on the
//             trailing edge.
// SCK idles at CPOL whenever no frame runs.
//
// Double buffering (RM0008 25.3.5): a DR write fills the TX buffer (TXE = 0);
// with SPE and MSTR set and the shift register idle, it moves on at once
// (TXE = 1) and a frame starts, so a second byte can wait while the first is
// shifted. At a frame's end the received word goes to the RX buffer (RXNE = 1)
// and a waiting TX word starts the next frame at once. BSY is set from the
// start of a frame until the last one ends with the TX buffer empty. A frame
// that ends while RXNE is still set sets OVR and is lost; the RX buffer keeps
// the older word (RM0008 25.4.7). OVR clears by a DR read followed by an SR
// read.
//
// Mode fault (RM0008 25.3.10): with MSTR and SPE set, the NSS input low makes
// MODF set, SPE and MSTR clear and any frame stop. The NSS input is SSI with
// SSM = 1; with SSM = 0 and SSOE = 0 it is the NSS pin's level (PA4, PA15
// remapped; PB12 for SPI2), watched as it changes; with SSOE = 1 the NSS pin is
// an output and no mode fault can arise. MODF clears by an SR access followed
// by a CR1 write.
//
// The interrupt line is (TXEIE & TXE) | (RXNEIE & RXNE) | (ERRIE & (OVR | MODF)).
//
// Pins (RM0008 9.1.11 table 25, 9.3.10): SCK and MOSI must be alternate-
// function outputs and MISO a digital input when a frame starts; SPI1 on its
// remapped pins PB3/PB4/PA15 needs the JTAG port off (AFIO_MAPR SWJ_CFG 010 or
// 100), as they are JTAG pins otherwise. A frame that starts on pins in any
// other state stops the run with the pin and its mode.
//
// CR1's frame format changed or SPE cleared during a frame garbles it: the run
// stops (spi.cpp's misuse table). Without its clock enabled in RCC it reads 0
// and ignores writes (each one counted, the first a warning). Not modelled, and stopping the run when enabled: slave
// mode, CRC, DMA requests, bidirectional and receive-only modes, I2S.
#pragma once
#include <array>
#include <cstdint>

#include "chip/rcc.h"
#include "chip/register_model.h"
#include "core/scheduler.h"

namespace sim {

class Afio;
class Gpio;

class Spi : public RegisterModel {
public:
    static constexpr uint32_t kSize = 0x400;

    struct Pin {
        char port = 0;
        unsigned pin = 0;
    };
    struct Pins {
        Pin nss, sck, miso, mosi;
    };
    struct Config {
        const char *name;
        uint32_t base;
        unsigned irq;
        Rcc::Bus bus;          // APB2: clocked from PCLK2, APB1: from PCLK1
        unsigned enable_bit;   // in RCC_APBxENR and RCC_APBxRSTR
        int remap_bit;         // AFIO_MAPR bit that moves it to pins[1]; -1: none
        Pins pins[2];
    };
    // SPI1 (n = 1) and SPI2 of the STM32F103.
    static const Config &config(int n);

    // ports: GPIO A..E. afio may be null: then the default pins are used.
    Spi(const Config &cfg, Rcc &rcc, std::array<Gpio *, 5> ports, const Afio *afio);

    const Config &cfg() const { return cfg_; }
    // The pins in use now (default or remapped).
    Pins pins() const;
    bool busy() const { return busy_; }
    // Frames shifted so far.
    uint64_t frames() const { return frames_; }

protected:
    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

private:
    bool clocked() const;
    bool running() const;  // SPE and MSTR
    void reset();
    void write_cr1(uint32_t v);
    void check_mode_fault();
    void mode_fault();
    void check_pins() const;
    void start_frame();
    void half_bit(unsigned j);
    void stop_frame();
    void idle_sck();
    void update_irq();
    Gpio &port(char p) const;
    Time half_time(unsigned j) const;

    const Config &cfg_;
    Rcc &rcc_;
    std::array<Gpio *, 5> ports_;
    const Afio *afio_;

    uint32_t cr1_ = 0, cr2_ = 0, sr_ = 0x0002, crcpr_ = 7;
    uint16_t rx_buf_ = 0, tx_buf_ = 0;
    bool tx_full_ = false;
    uint32_t sr_seen_ = 0;  // flags seen by the last SR access, for the clearing sequences
    bool dr_read_ = false;  // DR read since OVR, for its clearing sequence

    // The frame being shifted.
    bool busy_ = false;
    uint16_t shift_out_ = 0, shift_in_ = 0;
    unsigned bits_ = 8;
    Time frame_start_ = 0;
    uint32_t frame_pclk_ = 0;
    unsigned frame_br_ = 0;
    Scheduler::EventId ev_{};
    uint64_t frames_ = 0;
    static std::span<const MisuseRule> misuse_rules();  // the model's misuse table
    Misuse misuse_{name(), misuse_rules()};
};

}  // namespace sim
