/*
 * Holds a fixed voltage or a live source for each analog input; voltage() serves the converter's
 * samples by pin, and settled_from() takes the latest settling moment over the inputs.
 */
#include "board/analog_front_end.h"

#include <algorithm>

#include "core/machine.h"

namespace sim {

void AnalogFrontEnd::set_voltage(Input in, double volts) {
    Level &l = inputs_.at(in);
    l.before = l.now;
    l.now = volts;
    l.since = machine().sched.now();
    // voltage() prefers a source to the stored values, so it must go for the new voltage to show.
    l.source = nullptr;
    l.settled = nullptr;
    announce_change();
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

Time AnalogFrontEnd::settled_from() const {
    Time t = 0;
    for (const Level &l : inputs_) t = std::max(t, l.source ? l.settled() : l.since);
    return t;
}

}  // namespace sim
