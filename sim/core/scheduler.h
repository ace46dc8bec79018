// Virtual clock and event queue of the simulated chip and board.
// One 64-bit nanosecond clock; events at the same time run in the order they
// were scheduled, so a run is the same on every machine.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace sim {

using Time = uint64_t;  // nanoseconds since power-on

constexpr Time kNs = 1;
constexpr Time kUs = 1000;
constexpr Time kMs = 1000 * kUs;
constexpr Time kSec = 1000 * kMs;

class Scheduler {
public:
    struct EventId {
        Time at = 0;
        uint64_t seq = 0;
        explicit operator bool() const { return seq != 0; }
    };

    Time now() const { return now_; }

    // Runs fn at virtual time `at` (not before now).
    EventId at(Time at, std::function<void()> fn);
    EventId after(Time delay, std::function<void()> fn) { return at(now_ + delay, std::move(fn)); }
    // Removes a pending event; a no-op for one that already ran or was cancelled.
    void cancel(EventId &id);

    // The time of the earliest pending event, or false when the queue is empty.
    bool next_time(Time &t) const;
    // Whether an event is due now (run_due() would run one).
    bool due() const { return !queue_.empty() && queue_.begin()->first.first <= now_; }
    // Moves the clock forward (never back) without running anything.
    void advance_to(Time t);
    // Runs every event due at or before now, including those that due events add.
    // Returns how many ran.
    unsigned run_due();
    // Runs every event due up to t, each at its own time, then leaves the
    // clock at t.
    void run_until(Time t);

    // Called by the event that is running: it left everything the firmware
    // can see as it was (a sweep of conversions that stored the values memory
    // already held). The idle skip does not count it as activity.
    void ran_unchanged() { unchanged_ = true; }
    // How many events have run that did not say so.
    uint64_t changing_events() const { return changing_; }

private:
    using Queue = std::map<std::pair<Time, uint64_t>, std::function<void()>>;
    void recycle(Queue::node_type node);

    Time now_ = 0;
    uint64_t seq_ = 0;
    uint64_t changing_ = 0;
    bool unchanged_ = false;
    Queue queue_;
    // Nodes of events that have run or were cancelled, kept for the next ones
    // (most events schedule the next of their kind): no allocation per event.
    static constexpr size_t kSpareNodes = 64;
    std::vector<Queue::node_type> spare_;
};

}  // namespace sim
