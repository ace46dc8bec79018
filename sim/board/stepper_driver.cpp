/*
 * Turns rising edges on the step line into signed steps for the registered listeners, as long as
 * the enable line reads high.
 */
#include "board/stepper_driver.h"

#include "chip/gpio.h"
#include "core/log.h"

namespace sim {

StepperDriver::StepperDriver(std::string name, Line step, Line dir, Line enable)
    : name_(std::move(name)), step_(step), dir_(dir), enable_(enable) {
    enable_.port->drive(enable_.pin, Drive::PullUp);
    step_.port->on_change(step_.pin, [this](bool level) { step_edge(level); });
}

void StepperDriver::set_fault(bool fault) {
    fault_ = fault;
    enable_.port->drive(enable_.pin, fault ? Drive::Low : Drive::PullUp);
    trace("%s: driver fault %s", name_.c_str(), fault ? "on (enable line pulled low)" : "cleared");
}

bool StepperDriver::enabled() const { return enable_.port->level(enable_.pin); }

void StepperDriver::step_edge(bool level) {
    if (!level) return;
    // The level is read from the pin at each edge, so a fault that holds the line low blocks steps
    // like a disable from the chip.
    if (!enabled()) {
        ++ignored_edges_;
        return;
    }
    const int direction = dir_.port->level(dir_.pin) ? -1 : +1;
    // Counted before the listeners run, so one that reads steps() sees this step included.
    steps_ += direction;
    for (size_t i = 0; i < listeners_.size(); ++i) listeners_[i](direction);
}

}  // namespace sim
