// The far end of the ADC's analog inputs: whatever the board connects to the
// chip's analog pins. The ADC asks it, at the moment a channel's sample is
// taken, what voltage is on that pin.
#pragma once

#include "core/scheduler.h"

namespace sim {

class AnalogInput {
public:
    virtual ~AnalogInput() = default;
    // The voltage (volts) on pin `pin` of GPIO port `port` ('A'..'E') at
    // virtual time `at`, which is never later than now.
    virtual double voltage(char port, unsigned pin, Time at) = 0;
};

}  // namespace sim
