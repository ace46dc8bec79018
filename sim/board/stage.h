// A linear stage moved by one stepper driver, with an end switch at each end
// of its travel.
//
// Position in motor steps: 0 is the - end, `length` the + end; a step with
// direction +1 moves towards +. The - switch is closed at positions <= 0, the
// + switch at positions >= length. Past each switch the carriage has
// `overtravel` steps before it hits a hard stop; steps against a hard stop are
// lost (the motor stalls) and counted, so a test can tell that the firmware
// never ran the stage into its stop. Each switch closes to ground (active low);
// open, its line is left to the board's pull-up. A test can force a switch
// closed or open whatever the position (a stuck or broken switch).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "board/stepper_driver.h"

namespace sim {

class Stage {
public:
    using Line = StepperDriver::Line;

    Stage(std::string name, StepperDriver &driver, Line minus_switch, Line plus_switch, int32_t length,
          int32_t overtravel);
    Stage(const Stage &) = delete;
    Stage &operator=(const Stage &) = delete;

    // Test side.
    void set_travel(int32_t length, int32_t overtravel);
    void set_position(int32_t position);  // moved by hand, no steps
    void force_minus(std::optional<bool> closed);
    void force_plus(std::optional<bool> closed);

    int32_t length() const { return length_; }
    int32_t overtravel() const { return overtravel_; }
    int32_t position() const { return position_; }
    bool minus_closed() const { return force_minus_.value_or(position_ <= 0); }
    bool plus_closed() const { return force_plus_.value_or(position_ >= length_); }
    uint64_t stalled_steps() const { return stalled_; }

private:
    void step(int direction);
    void update_lines();

    const std::string name_;
    const Line minus_, plus_;
    int32_t length_ = 0, overtravel_ = 0, position_ = 0;
    std::optional<bool> force_minus_, force_plus_;
    uint64_t stalled_ = 0;
};

}  // namespace sim
