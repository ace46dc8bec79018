// A turret turned by one stepper driver, with coded position sensors.
//
// The turret's angle is counted in motor steps, 0 .. steps_per_rev - 1, and
// wraps around. Each sensed position covers `width` steps from `start` (also
// across the wrap) and shows its code on the sensor lines while the turret is
// there; between positions the code is 0. Every code bit is a sensor with an
// open-collector output: a bit of 1 pulls its line(s) low, a bit of 0 leaves
// them to the board's pull-up. A bit may reach the chip on several lines.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "board/stepper_driver.h"

namespace sim {

class Turret {
public:
    using Line = StepperDriver::Line;
    struct Position {
        int32_t start;  // first step at which the position is sensed
        int32_t width;  // steps over which it is sensed, at least 1
        uint8_t code;   // 1 .. 2^bits - 1
    };

    // bits[i]: the lines of code bit i.
    Turret(std::string name, StepperDriver &driver, std::vector<std::vector<Line>> bits, int32_t steps_per_rev,
           std::vector<Position> positions);
    Turret(const Turret &) = delete;
    Turret &operator=(const Turret &) = delete;

    // Test side. A layout's positions must not overlap and their codes must
    // fit the sensor bits; a bad layout stops the run.
    void set_layout(int32_t steps_per_rev, std::vector<Position> positions);
    // Places the turret at an angle without stepping (as if turned by hand).
    void set_angle(int32_t angle);

    int32_t steps_per_rev() const { return steps_per_rev_; }
    const std::vector<Position> &positions() const { return positions_; }
    int32_t angle() const { return angle_; }
    // Net steps turned since power-on (not wrapped): + turns the angle up.
    int64_t turned() const { return turned_; }
    // The code sensed at the current angle, 0 between positions.
    uint8_t code() const { return code_at(angle_); }
    uint8_t code_at(int32_t angle) const;

private:
    void step(int direction);
    void update_lines();

    const std::string name_;
    const std::vector<std::vector<Line>> bits_;
    int32_t steps_per_rev_ = 0;
    std::vector<Position> positions_;
    int32_t angle_ = 0;
    int64_t turned_ = 0;
};

}  // namespace sim
