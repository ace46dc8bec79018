// Records the level changes of chosen pins, for tests and traces that ask for
// them: the models themselves keep no history. Attach it before the run; it
// listens through Gpio::on_change for as long as the GPIO model lives, so it
// must live as long (a test fixture's member next to the board).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "chip/gpio.h"
#include "core/machine.h"

namespace sim {

class PinRecorder {
public:
    struct Edge {
        Time t;
        bool level;
    };

    // Records every change of `pin` from now on, starting from its level now.
    explicit PinRecorder(Gpio &gpio, unsigned pin) : initial_(gpio.level(pin)) {
        gpio.on_change(pin, [this](bool level) {
            if (on_) edges_.push_back({machine().sched.now(), level});
        });
    }
    PinRecorder(const PinRecorder &) = delete;
    PinRecorder &operator=(const PinRecorder &) = delete;

    const std::vector<Edge> &edges() const { return edges_; }
    bool initial() const { return initial_; }
    // Forgets what was recorded; the level now becomes the initial one.
    void clear(bool level_now) {
        edges_.clear();
        initial_ = level_now;
    }
    // Stops (or resumes) recording: a long run that needs no record.
    void pause(bool paused) { on_ = !paused; }
    // The level at time t, from the record.
    bool level_at(Time t) const {
        bool l = initial_;
        for (const Edge &e : edges_) {
            if (e.t > t) break;
            l = e.level;
        }
        return l;
    }

private:
    bool initial_;
    bool on_ = true;
    std::vector<Edge> edges_;
};

}  // namespace sim
