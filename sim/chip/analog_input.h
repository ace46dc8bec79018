// The far end of the ADC's analog inputs: whatever the board connects to the
// chip's analog pins. The ADC asks it, at the moment a channel's sample is
// taken, what voltage is on that pin.
#pragma once
#include <functional>
#include <utility>

#include "core/scheduler.h"

namespace sim {

class AnalogInput {
public:
    static constexpr Time kMoving = ~Time(0);

    virtual ~AnalogInput() = default;
    // The voltage (volts) on pin `pin` of GPIO port `port` ('A'..'E') at
    // virtual time `at`, which is never later than now.
    virtual double voltage(char port, unsigned pin, Time at) = 0;

    // The moment from which no pin's voltage changes any more, as far as the
    // input knows now; kMoving while one still moves. An input that gives a
    // moment calls the listener at every change this did not foresee (a
    // voltage set, a circuit switched), when it happens. Inputs that cannot
    // tell keep the default: always moving.
    virtual Time settled_from() const { return kMoving; }
    // The ADC's: it may rest on a settled input's voltages until told.
    void listen(std::function<void()> fn) { listener_ = std::move(fn); }

protected:
    void announce_change() {
        if (listener_) listener_();
    }

private:
    std::function<void()> listener_;
};

}  // namespace sim
