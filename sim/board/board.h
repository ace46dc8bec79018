// The simulated instrument: the chip's models, what is soldered to it, and the
// unchanged firmware running on them. The test-side API: run the firmware for
// a stretch of virtual time, then look at and drive the board's interfaces.
// What sits at the far ends of its cables (USART1's terminal, the computer on
// the USB cable) is not the board's: sim::Rig (host/rig.h) attaches them.
#pragma once
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "board/ad7794.h"
#include "board/analog_front_end.h"
#include "board/onewire_bus.h"
#include "board/onewire_device.h"
#include "board/shutter_stage.h"
#include "board/stage.h"
#include "board/stepper_driver.h"
#include "board/thermoresistors.h"
#include "board/turret.h"
#include "chip/chip.h"
#include "core/machine.h"

namespace sim {

class Board {
public:
    Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    Time now() const { return machine().sched.now(); }

    // The firmware runs until virtual time has advanced by d.
    void run_for(Time d);
    template <class Rep, class Period>
    void run_for(std::chrono::duration<Rep, Period> d) {
        run_for(static_cast<Time>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
    }
    // Runs in steps of `step` until pred() holds or `timeout` has passed;
    // returns whether pred() held. Deterministic: pred is checked at the same
    // virtual times on every run.
    bool run_until(const std::function<bool()> &pred, Time timeout, Time step = 100 * kUs);
    template <class Rep, class Period>
    bool run_until(const std::function<bool()> &pred, std::chrono::duration<Rep, Period> timeout) {
        return run_until(pred, static_cast<Time>(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count()));
    }

    Chip &chip() { return chip_; }
    Gpio &gpio(char port) { return chip_.gpio(port); }
    // Runs fn as an interrupt handler at the next point where the firmware can
    // take one: a test's stand-in for a handler that prints.
    void inject_interrupt(std::function<void()> fn) { machine().cpu.inject_interrupt(std::move(fn)); }
    const Cpu::Stats &cpu_stats() const { return machine().cpu.stats(); }

    // The stepper axes: the driver stage of motor n (0..4), the turrets on
    // motors 0..2 and the stages on motors 3 and 4, numbered by their motor.
    // The analog inputs of ADC1 (thermoresistor dividers, supply dividers).
    AnalogFrontEnd &analog() { return analog_; }
    // The chip's flash (its calibration block: board.flash().read(), load(),
    // fault injection).
    Flash &flash() { return chip_.flash(); }

    StepperDriver &motor(int n);
    Turret &turret(int n);
    Stage &stage(int n);

    // The shutter's power stage on PC2 (drive), PC0 (polarity) and PC1
    // (status), its supply sensed on PA1, and the actuator it moves.
    ShutterStage &shutter_stage() { return shutter_; }
    // Runs fn at virtual time t (not before now), between two firmware steps:
    // a fault injected or cleared at that moment.
    void at(Time t, std::function<void()> fn) { machine().sched.at(t, std::move(fn)); }

    // The mechanics as the board is built: turrets of kTurretSteps steps per
    // revolution with kTurretPositions[n] evenly spaced positions, each
    // kPositionWidth steps wide and coded 1, 2, ... (default_layout(n)); stages
    // with kStageTravel steps between their switches and kStageOvertravel past
    // each; the code bits each turret's sensors have.
    static constexpr int32_t kTurretSteps = 2000, kPositionWidth = 10;
    static constexpr std::array<unsigned, 3> kTurretPositions = {8, 6, 3};
    static constexpr std::array<unsigned, 3> kTurretCodeBits = {4, 3, 2};
    static constexpr int32_t kStageTravel = 4000, kStageOvertravel = 200;
    static std::vector<Turret::Position> default_layout(int turret);

    // The external converter on SPI1's remapped pins (SCLK PB3, DOUT PB4, DIN
    // PB5; its chip select tied low) and the thermoresistors it reads through
    // the multiplexer on PD10..PD13.
    Ad7794 &ad7794() { return ad7794_; }
    Thermoresistors &thermoresistors() { return trd_; }
    // Fault: the converter taken off the board, its data line then held low
    // (Drive::Low) or floating high (Drive::PullUp).
    void remove_ad7794(Drive data_line);
    // The converter put back: it drives its data line again and powers up as
    // after a reset.
    void insert_ad7794() { ad7794_.set_present(true); }

    // The 1-wire bus on PA3 (4.7 kOhm pull-up) and the devices on it: one
    // probe with ROM code kProbeRom at start. Faults: onewire().hold_low(),
    // no device (remove_onewire_devices()), a device's timing or silence.
    static constexpr OneWireDevice::Rom kProbeRom{0x28, 0xFF, 0x40, 0x33, 0x72, 0x16, 0x04, 0xE6};
    OneWireBus &onewire() { return onewire_; }
    OneWireDevice &add_onewire_device(const OneWireDevice::Rom &rom);
    void remove_onewire_devices() { onewire_devices_.clear(); }
    size_t onewire_device_count() const { return onewire_devices_.size(); }
    OneWireDevice &onewire_device(size_t n);
    // Strict devices, those there and those added later, ignore lows shorter
    // than the standard's 1 us minimum (OneWireDevice::set_strict()).
    void set_onewire_strict(bool on);
    bool onewire_strict() const { return onewire_strict_; }

private:
    void wire_steppers();
    void wire_converter();

    Chip chip_;
    AnalogFrontEnd analog_;
    std::array<std::unique_ptr<StepperDriver>, 5> motors_;
    std::array<std::unique_ptr<Turret>, 3> turrets_;
    std::array<std::unique_ptr<Stage>, 2> stages_;
    Thermoresistors trd_{chip_.gpio('D')};
    Ad7794 ad7794_{chip_.gpio('B'), 3, 5, 4, trd_};
    ShutterStage shutter_{{&chip_.gpio('C'), 2}, {&chip_.gpio('C'), 0}, {&chip_.gpio('C'), 1}};
    OneWireBus onewire_{chip_.gpio('A'), 3};
    std::vector<std::unique_ptr<OneWireDevice>> onewire_devices_;
    bool onewire_strict_ = false;
};

}  // namespace sim
