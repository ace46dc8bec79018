// Records the level changes of one GPIO pin, each with its virtual time, from
// the moment it is attached until it is destroyed. Tests and traces attach one
// to the pins they look at; the port itself keeps no history.
#pragma once
#include <memory>
#include <vector>

#include "chip/gpio.h"
#include "core/scheduler.h"

namespace sim {

class EdgeRecorder {
public:
    struct Edge {
        Time t;
        bool level;  // the level the pin changed to
    };

    // Listens to the pin through Gpio::on_change. The port cannot drop a
    // listener, so the recorder's edges live apart and the listener holds them
    // weakly: once the recorder is gone it records nothing.
    EdgeRecorder(Gpio &gpio, unsigned pin);
    EdgeRecorder(EdgeRecorder &&) = default;
    EdgeRecorder &operator=(EdgeRecorder &&) = default;

    const std::vector<Edge> &edges() const { return *edges_; }
    // The pin's level when the recorder was attached, and at time t since.
    bool initial() const { return initial_; }
    bool level_at(Time t) const;
    // The changes at or after `from`.
    std::vector<Edge> since(Time from) const;
    // The times of the rising edges at or after `from`.
    std::vector<Time> rising(Time from = 0) const;
    // Forgets the changes so far; initial() becomes the level now.
    void clear() {
        if (!edges_->empty()) initial_ = edges_->back().level;
        edges_->clear();
    }

private:
    bool initial_;
    std::shared_ptr<std::vector<Edge>> edges_;
};

}  // namespace sim
