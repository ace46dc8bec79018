// General-purpose I/O port (RM0008 9.1, 9.2): the configuration, data and
// set/reset registers of one port, and the electrical level of its 16 pins.
//
// Each pin's level is resolved from two sides:
//  - the chip's own driver, from the pin's CNF/MODE nibble: push-pull output
//    from ODR, open drain pulling low when ODR = 0 (else released), alternate
//    function outputs from the peripheral's level (set_af_level), inputs with
//    the internal pull-up/pull-down selected by ODR (RM0008 9.1.1 table 20);
//  - the board (drive()): nothing, a strong low or high, or a pull resistor.
// A strong driver wins over any pull; a board pull wins over the chip's ~40 kOhm
// internal pull; a line nobody drives keeps its last level. A strong chip
// driver (push-pull either way, or open drain low) fighting a strong board
// driver of the other level is contention: it is counted and traced, and the
// board's driver wins. IDR samples the resolved level in every mode but analog
// (RM0008 9.1.8: the Schmitt trigger stays on in output mode, so an open-drain
// pin reads low when anyone pulls it low).
//
// The port's registers need its clock (IOPxEN in RCC_APB2ENR): without it reads
// return 0 and writes are ignored, each ignored write counted, the first a
// warning.
#pragma once
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "chip/register_model.h"

namespace sim {

class Rcc;

// What the board does to a pin.
enum class Drive { None, Low, High, PullUp, PullDown };

class Gpio : public RegisterModel {
public:
    static constexpr uint32_t kSize = 0x400;
    static constexpr unsigned kPins = 16;
    using Drive = sim::Drive;

    // port: 'A'..'E'; the port's base is 0x40010800 + 0x400 * (port - 'A').
    Gpio(char port, Rcc &rcc);
    static uint32_t base_of(char port) { return 0x40010800u + 0x400u * unsigned(port - 'A'); }
    char port() const { return port_; }

    // Board side: the external driver of a pin (Drive::None to release it).
    void drive(unsigned pin, Drive d);
    Drive external(unsigned pin) const;
    // fn(level) runs after every change of the pin's level; several listeners
    // may watch one pin. The port keeps no history of its own: a test or trace
    // that wants the edges attaches a recorder here (sim/probe/edge_recorder.h).
    void on_change(unsigned pin, std::function<void(bool)> fn);

    // Peripheral side: the level an alternate-function output drives (high until set).
    void set_af_level(unsigned pin, bool level);

    // What the chip's own output stage does to the pin (None, Low, High, or
    // the input pull), and fn(drive) after every change of it: for a board
    // model that resolves a shared line itself (an open-drain bus with its
    // rise time) and drives the pin with the result.
    Drive own_drive(unsigned pin) const;
    void on_own_drive(unsigned pin, std::function<void(Drive)> fn);
    // fn runs after every write that changes CRL or CRH.
    void on_config_change(std::function<void()> fn) { config_listeners_.push_back(std::move(fn)); }

    // Test side.
    bool level(unsigned pin) const;
    uint8_t mode_nibble(unsigned pin) const;  // CNF[1:0]:MODE[1:0] from CRL/CRH
    bool is_output(unsigned pin) const;       // MODE != 00: general-purpose or alternate-function output
    bool is_af_output(unsigned pin) const;    // alternate-function push-pull or open drain
    bool is_input(unsigned pin) const;        // digital input: floating or with pull-up/pull-down
    bool is_analog(unsigned pin) const;
    uint16_t odr() const { return odr_; }
    uint64_t contentions() const { return contentions_; }

protected:
    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

private:
    void check_pin(unsigned pin) const;
    bool clocked() const;
    void reset();
    void resolve(unsigned pin);
    void resolve_all();
    void set_level(unsigned pin, bool level);

    const char port_;
    Rcc &rcc_;
    uint32_t crl_ = 0x44444444, crh_ = 0x44444444;
    uint16_t odr_ = 0;
    uint32_t lckr_ = 0;
    uint16_t levels_ = 0;  // the pins' levels, one bit each (IDR but for the analog pins)

    struct Pin {
        bool af_level = true;
        bool contention = false;
        Drive ext = Drive::None;
        Drive own = Drive::None;
        std::vector<std::function<void(bool)>> listeners;
        std::vector<std::function<void(Drive)>> own_listeners;
    };
    Pin pins_[kPins];
    std::vector<std::function<void()>> config_listeners_;
    uint64_t contentions_ = 0;
    static std::span<const MisuseRule> misuse_rules();  // the model's misuse table
    Misuse misuse_{name(), misuse_rules()};
};

}  // namespace sim
