/*
 * Follows the driver's steps with a carriage position and turns it into the levels of the two
 * end-switch lines. Whatever changes the position, the travel or a forced switch finishes in
 * update_lines(), so the lines match the state when the call returns.
 */
#include "board/stage.h"

#include "chip/gpio.h"
#include "core/log.h"

namespace sim {

Stage::Stage(std::string name, StepperDriver &driver, Line minus_switch, Line plus_switch, int32_t length,
             int32_t overtravel)
    : name_(std::move(name)), minus_(minus_switch), plus_(plus_switch) {
    set_travel(length, overtravel);
    // set_travel() has already driven the lines for position 0, with the - switch closed, so they
    // are driven again from the middle.
    position_ = length / 2;
    update_lines();
    driver.on_step([this](int direction) { step(direction); });
}

void Stage::set_travel(int32_t length, int32_t overtravel) {
    if (length < 1 || overtravel < 0) fatal("%s: travel of %d steps, overtravel %d", name_.c_str(), length, overtravel);
    length_ = length;
    overtravel_ = overtravel;
    update_lines();
}

void Stage::set_position(int32_t position) {
    if (position < -overtravel_ || position > length_ + overtravel_)
        fatal("%s: position %d is beyond the hard stops (%d .. %d)", name_.c_str(), position, -overtravel_,
              length_ + overtravel_);
    position_ = position;
    update_lines();
}

void Stage::force_minus(std::optional<bool> closed) {
    force_minus_ = closed;
    update_lines();
}

void Stage::force_plus(std::optional<bool> closed) {
    force_plus_ = closed;
    update_lines();
}

void Stage::step(int direction) {
    const int32_t next = position_ + direction;
    // With length 1000 and overtravel 20, a + step at 1020 is counted as stalled and leaves
    // position and lines alone.
    if (next < -overtravel_ || next > length_ + overtravel_) {
        ++stalled_;
        trace("%s: step against the hard stop at %d lost", name_.c_str(), position_);
        return;
    }
    position_ = next;
    update_lines();
}

void Stage::update_lines() {
    minus_.port->drive(minus_.pin, minus_closed() ? Drive::Low : Drive::PullUp);
    plus_.port->drive(plus_.pin, plus_closed() ? Drive::Low : Drive::PullUp);
}

}  // namespace sim
