/*
 * Appends pin changes to a shared list in time order and answers queries by scanning it.
 */
#include "probe/edge_recorder.h"

#include "core/machine.h"

namespace sim {

EdgeRecorder::EdgeRecorder(Gpio &gpio, unsigned pin)
    : initial_(gpio.level(pin)), edges_(std::make_shared<std::vector<Edge>>()) {
    // Captures no `this`, so the callback still works after the recorder is moved.
    gpio.on_change(pin, [weak = std::weak_ptr<std::vector<Edge>>(edges_)](bool level) {
        if (auto edges = weak.lock()) edges->push_back({machine().sched.now(), level});
    });
}

bool EdgeRecorder::level_at(Time t) const {
    bool level = initial_;
    for (const Edge &e : *edges_) {
        // An edge at exactly t counts: low at first, rising at 100, gives false at 99 and true at
        // 100.
        if (e.t > t) break;
        level = e.level;
    }
    return level;
}

std::vector<EdgeRecorder::Edge> EdgeRecorder::since(Time from) const {
    std::vector<Edge> r;
    for (const Edge &e : *edges_)
        if (e.t >= from) r.push_back(e);
    return r;
}

std::vector<Time> EdgeRecorder::rising(Time from) const {
    std::vector<Time> r;
    for (const Edge &e : *edges_)
        if (e.level && e.t >= from) r.push_back(e.t);
    return r;
}

}  // namespace sim
