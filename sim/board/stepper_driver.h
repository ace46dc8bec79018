// One step/direction driver stage of the instrument's motor board.
//
// Inputs, as the driver sees them:
//  - STEP: the driver makes one step on each rising edge while its enable line
//    is high; edges while it is low are ignored (and counted).
//  - DIR: sampled at the step edge; high steps towards negative positions.
//  - ENABLE: the driver's enable input has a pull-up to its logic supply, and
//    its fault output (open collector) sits on the same line: the chip enables
//    the driver by releasing the line (or driving it high) and disables it by
//    pulling it low; an overcurrent fault pulls the line low whatever the chip
//    does, so the chip can read the fault back.
// Steps go to the mechanism behind the driver (a turret or a stage) through
// on_step(); the driver counts them in steps().
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class Gpio;

class StepperDriver {
public:
    struct Line {
        Gpio *port;
        unsigned pin;
    };

    StepperDriver(std::string name, Line step, Line dir, Line enable);
    StepperDriver(const StepperDriver &) = delete;
    StepperDriver &operator=(const StepperDriver &) = delete;

    const std::string &name() const { return name_; }

    // Test side: an overcurrent fault holds the enable line low until cleared.
    void set_fault(bool fault);
    bool fault() const { return fault_; }
    // The enable line's level: the driver drives the motor while it is high.
    bool enabled() const;
    // Steps made, +1 or -1 each; rising step edges ignored while disabled.
    int64_t steps() const { return steps_; }
    uint64_t ignored_edges() const { return ignored_edges_; }

    // fn(direction) runs for every step made, direction +1 or -1.
    void on_step(std::function<void(int)> fn) { listeners_.push_back(std::move(fn)); }

private:
    void step_edge(bool level);

    const std::string name_;
    const Line step_, dir_, enable_;
    bool fault_ = false;
    int64_t steps_ = 0;
    uint64_t ignored_edges_ = 0;
    std::vector<std::function<void(int)>> listeners_;
};

}  // namespace sim
