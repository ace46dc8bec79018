#include "board/analog_front_end.h"

#include "core/machine.h"

namespace sim {

void AnalogFrontEnd::set_voltage(Input in, double volts) {
    Level &l = inputs_.at(in);
    l.before = l.now;
    l.now = volts;
    l.since = machine().sched.now();
    l.source = nullptr;
}

double AnalogFrontEnd::voltage(char port, unsigned pin, Time at) {
    for (unsigned i = 0; i < kInputs; ++i)
        if (kPins[i].port == port && kPins[i].pin == pin) {
            const Level &l = inputs_[i];
            if (l.source) return l.source(at);
            return at < l.since ? l.before : l.now;
        }
    return 0.0;
}

}  // namespace sim
