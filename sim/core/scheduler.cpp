/*
 * Runs callbacks in order of virtual time, with a rising sequence number to settle ties.
 * run_until() moves the clock from event to event, and run_due() runs what has come due. Map nodes
 * of finished and cancelled events go to a spare list for at() to reuse.
 */
#include "core/scheduler.h"

namespace sim {

Scheduler::EventId Scheduler::at(Time t, std::function<void()> fn) {
    if (t < now_) t = now_;
    EventId id{t, ++seq_};
    if (spare_.empty()) {
        queue_.emplace(std::make_pair(t, id.seq), std::move(fn));
    } else {
        Queue::node_type node = std::move(spare_.back());
        spare_.pop_back();
        node.key() = std::make_pair(t, id.seq);
        node.mapped() = std::move(fn);
        queue_.insert(std::move(node));
    }
    return id;
}

void Scheduler::recycle(Queue::node_type node) {
    node.mapped() = nullptr;  // what the event held goes now, as when it ran
    if (spare_.size() < kSpareNodes) spare_.push_back(std::move(node));
}

void Scheduler::cancel(EventId &id) {
    if (id) {
        Queue::node_type node = queue_.extract(std::make_pair(id.at, id.seq));
        if (node) recycle(std::move(node));
    }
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

void Scheduler::run_until(Time t) {
    Time next;
    while (next_time(next) && next <= t) {
        advance_to(next);
        run_due();
    }
    advance_to(t);
}

unsigned Scheduler::run_due() {
    unsigned n = 0;
    while (!queue_.empty() && queue_.begin()->first.first <= now_) {
        // The event leaves the queue before it runs, so its callback may add or cancel events, and
        // cancelling itself finds nothing.
        auto node = queue_.extract(queue_.begin());
        unchanged_ = false;
        node.mapped()();
        changing_ += !unchanged_;
        recycle(std::move(node));
        ++n;
    }
    return n;
}

}  // namespace sim
