// The board's 1-wire bus: one line from the chip's pin (PA3, TIM2 CH4 and its
// TI4 input) to the devices on the probe cable, with a pull-up resistor to
// 3.3 V. The line is a wired AND: it is low while anyone pulls it low (the
// chip's open-drain output, a device, or a fault that holds it low), and
// rises through the pull-up once everyone has let go. The rise is an RC
// charge of the line's capacitance: the level crosses the input threshold
// (VIH of a standard I/O, 0.41 (VDD - 2) + 1.3 V = 1.83 V, STM32F103 data
// sheet table 35) R C ln(VDD / (VDD - VIH)) after the release, 381 ns with
// 4.7 kOhm and 100 pF; the chip's timer and the devices see the rising edge
// then. Falls are immediate (a strong pull-down).
//
// The bus keeps no history: the pin's edges are recorded by a probe attached
// to the GPIO pin (EdgeRecorder).
//
// The chip must drive the line open drain: a device pulling low while the
// chip drives the pin high (push-pull) stops the run.
#pragma once
#include <cstdint>
#include <vector>

#include "chip/gpio.h"
#include "core/scheduler.h"

namespace sim {

// The far end of the line: a device on the bus. It sees the line's logic
// level change and pulls the line low through the bus (pull()).
class OneWireSlave {
public:
    virtual ~OneWireSlave() = default;
    // The line's level changed (a rising edge as the threshold is crossed).
    virtual void line_changed(bool level) = 0;
};

class OneWireBus {
public:
    static constexpr double kVdd = 3.3, kVih = 0.41 * (kVdd - 2.0) + 1.3;

    OneWireBus(Gpio &gpio, unsigned pin);
    OneWireBus(const OneWireBus &) = delete;
    OneWireBus &operator=(const OneWireBus &) = delete;

    // Devices: attached ones see the line and may pull it.
    void attach(OneWireSlave &s);
    void detach(OneWireSlave &s);
    // Device side: s pulls the line low (true) or lets go of it.
    void pull(const OneWireSlave &s, bool low);

    // The pull-up and the line's capacitance; the rise time follows from them.
    void set_electrical(double pullup_ohms, double capacitance_farads);
    Time rise_time() const { return rise_; }

    // Fault: the line held low (a short to ground on the cable), or let go.
    void hold_low(bool on);

    // The line's logic level as the chip and the devices see it.
    bool level() const { return level_; }

private:
    bool pulled_low() const;
    void resolve();
    void set_level(bool level);

    Gpio &gpio_;
    unsigned pin_;
    std::vector<OneWireSlave *> slaves_;
    std::vector<const OneWireSlave *> pulling_;
    bool chip_low_ = false, chip_high_ = false, held_low_ = false;
    bool level_ = true;
    Time rise_ = 0;
    Scheduler::EventId rise_ev_{};
};

}  // namespace sim
