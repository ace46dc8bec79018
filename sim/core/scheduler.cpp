#include "core/scheduler.h"

namespace sim {

Scheduler::EventId Scheduler::at(Time t, std::function<void()> fn) {
    if (t < now_) t = now_;
    EventId id{t, ++seq_};
    queue_.emplace(std::make_pair(t, id.seq), std::move(fn));
    return id;
}

void Scheduler::cancel(EventId &id) {
    if (id) queue_.erase(std::make_pair(id.at, id.seq));
    id = EventId{};
}

bool Scheduler::next_time(Time &t) const {
    if (queue_.empty()) return false;
    t = queue_.begin()->first.first;
    return true;
}

void Scheduler::advance_to(Time t) {
    if (t > now_) now_ = t;
}

unsigned Scheduler::run_due() {
    unsigned n = 0;
    while (!queue_.empty() && queue_.begin()->first.first <= now_) {
        auto node = queue_.extract(queue_.begin());
        unchanged_ = false;
        node.mapped()();
        changing_ += !unchanged_;
        ++n;
    }
    return n;
}

}  // namespace sim
