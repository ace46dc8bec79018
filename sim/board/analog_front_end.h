// The board's analog inputs to ADC1: eight thermoresistor dividers, the
// shutter supply divider and the power supply divider, each on one analog pin.
// Tests set the voltage an input puts on its pin at any time; the ADC takes it
// at its sampling moment. Pins the board leaves unconnected read 0 V.
#pragma once
#include <array>
#include <functional>

#include "chip/analog_input.h"
#include "core/scheduler.h"

namespace sim {

class AnalogFrontEnd : public AnalogInput {
public:
    enum Input : unsigned { Trd0, Trd1, Trd2, Trd3, Trd4, Trd5, Trd6, Trd7, ShutterSupply, PowerSupply, kInputs };
    struct Pin {
        char port;
        unsigned pin;
    };
    // Where each input reaches the chip (the board's wiring table).
    static constexpr std::array<Pin, kInputs> kPins = {{
        {'B', 1}, {'B', 0}, {'C', 5}, {'C', 4}, {'A', 7}, {'A', 6}, {'A', 5}, {'A', 4},  // thermoresistors 0..7
        {'A', 1},  // shutter supply
        {'A', 0},  // power supply
    }};

    // The input's voltage from now on (volts, 0..3.3 for the converter's range),
    // in place of whatever board model drove it (see connect()).
    void set_voltage(Input in, double volts);
    double voltage(Input in) const { return inputs_.at(in).now; }
    // A board model drives the input: source(at) is its voltage at time `at`
    // (never later than now), until the next set_voltage() on it; settled()
    // the moment from which it stays where it is (AnalogInput::kMoving while
    // it still moves). The model calls source_changed() whenever it changes
    // course, at that moment.
    void connect(Input in, std::function<double(Time)> source, std::function<Time()> settled) {
        inputs_.at(in).source = std::move(source);
        inputs_.at(in).settled = std::move(settled);
        announce_change();
    }
    void source_changed() { announce_change(); }

    double voltage(char port, unsigned pin, Time at) override;
    Time settled_from() const override;

private:
    // The latest value and the one before it, so that a sample taken just
    // before a change (and converted after it) sees the old voltage.
    struct Level {
        double now = 0, before = 0;
        Time since = 0;
        std::function<double(Time)> source;
        std::function<Time()> settled;
    };
    std::array<Level, kInputs> inputs_{};
};

}  // namespace sim
