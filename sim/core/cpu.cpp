#include "core/cpu.h"

#include <algorithm>

#include "core/log.h"
#include "core/machine.h"

namespace sim {

namespace {
constexpr unsigned kPollReads = 8;  // reads of one unchanged register that count as polling
}  // namespace

void Cpu::set_backend(CpuBackend &b) {
    if (started_) fatal("the CPU backend is chosen before the firmware starts");
    backend_ = &b;
}

void Cpu::start(int (*entry)()) {
    if (started_) fatal("the firmware can start only once per process");
    started_ = true;
    backend_->start(entry);
}

void Cpu::run_until(Time deadline) {
    if (!started_) fatal("run before the firmware was started");
    deadline_ = deadline;
    backend_->resume();
}

void Cpu::inject_interrupt(std::function<void()> fn) { injected_.push_back(std::move(fn)); }

void Cpu::note_pended(unsigned exc) {
    const Nvic &nvic = machine().nvic;
    if (primask_ || injected_running_ || nvic.group_priority(exc) >= nvic.running_priority()) ++stats_.pended_masked;
}

// PRIMASK raises the running priority to 0, so no configurable exception is
// taken. A pending exception of higher group priority than the running one
// is taken at once, nested on the firmware's context inside the handler it
// preempts; when that returns, the loop goes on with what is pending then.
// An injected handler stands for one at priority 0: it is taken only at
// thread level, after the pending exceptions, and nothing preempts it.
void Cpu::take_interrupts() {
    Nvic &nvic = machine().nvic;
    while (!primask_ && !injected_running_) {
        if (!nvic.any_ready() && injected_.empty()) return;
        const unsigned exc = nvic.next();
        if (exc) {
            nvic.activate(exc);
            ++handler_depth_;
            ++stats_.interrupts;
            ++activity_;
            if (tracing()) trace("enter %s", backend_->exception_name(exc));
            // A handler that runs on from here (an emulated one) is entered;
            // the next preemption point inside it looks again.
            if (!backend_->enter_exception(exc)) return;
            continue;
        }
        if (handler_depth_ || injected_.empty()) return;
        auto fn = std::move(injected_.front());
        injected_.pop_front();
        outside_change();  // the test side's handler
        ++handler_depth_;
        ++stats_.interrupts;
        ++activity_;
        injected_running_ = true;
        fn();
        injected_running_ = false;
        --handler_depth_;
    }
}

void Cpu::exception_returned(unsigned exc) {
    if (tracing()) trace("leave %s", backend_->exception_name(exc));
    --handler_depth_;
    machine().nvic.deactivate(exc);
}

// Due events are activity for the idle skip, except those that say they left
// everything as it was.
void Cpu::run_events() {
    Scheduler &s = machine().sched;
    if (!s.due()) return;
    const uint64_t changing = s.changing_events();
    s.run_due();
    if (s.changing_events() != changing) ++activity_;
}

void Cpu::preempt() {
    Scheduler &s = machine().sched;
    // Read by the watchdog on the test side only: a plain store, not a locked add.
    progress_.store(progress_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    run_events();
    take_interrupts();
    while (s.now() >= deadline_ && !handler_depth_) {
        ++handovers_;
        if (!backend_->hand_back()) return;  // the backend stops the firmware here
        run_events();
        take_interrupts();
    }
    // Inside a handler the deadline is honoured once it returns, so that the
    // test side always sees the firmware at thread level.
}

// The idle skip moves the clock along the firmware's own grid of accesses
// (now + k * access cost) to the first point at or after the next event or
// the deadline, which is where stepping access by access would have taken
// it. A skip so changes how many idle reads happen, never when anything is
// seen, and a run gives the same times however the test side slices it.
Time Cpu::idle_target() const {
    const Scheduler &s = machine().sched;
    Time t;
    if (!s.next_time(t) || t > deadline_) t = deadline_;
    const Time now = s.now();
    if (t <= now) return now;
    return now + (t - now + access_cost_ - 1) / access_cost_ * access_cost_;
}

void Cpu::jump_to(Time t) {
    Scheduler &s = machine().sched;
    if (t > s.now()) {
        s.advance_to(t);
        ++stats_.jumps;
    }
}

void Cpu::before_access(bool write, uint32_t addr, void *caller) {
    Scheduler &s = machine().sched;
    ++stats_.accesses;
    last_addr_ = addr;
    last_caller_ = caller;
    s.advance_to(s.now() + access_cost_);
    preempt();
    // Set after the handlers taken here, whose own writes have come and gone.
    if (write) write_changed_ = true;
    read_timed_ = false;
}

// A write counts as activity unless its model has said that it changed
// nothing: a driver that rewrites a register with its own value on every
// poll (usbd_poll setting SOFM in CNTR) still leaves an idle loop idle.
void Cpu::after_write() {
    if (write_changed_) {
        ++activity_;
        poll_count_ = 0;
    } else {
        ++stats_.unchanged_writes;
    }
}

void Cpu::after_read(uint32_t addr, uint32_t value) {
    if (verify_) verify_read(addr, value, read_timed_);
    read_timed_ = false;
    if (addr == poll_addr_ && value == poll_value_ && activity_ == activity_at_poll_) {
        if (++poll_count_ >= kPollReads) {
            // The firmware is polling a register that cannot change before the
            // next event: let the clock run to it.
            // The next access adds its cost and lands on the target.
            poll_count_ = 0;
            const Time t = idle_target();
            if (t > machine().sched.now()) {
                if (verify_) open_window(Skip::Poll, t - access_cost_);
                else jump_to(t - access_cost_);
            }
        }
    } else {
        poll_addr_ = addr;
        poll_value_ = value;
        poll_count_ = 1;
        activity_at_poll_ = activity_;
    }
}

void Cpu::hint() {
    Scheduler &s = machine().sched;
    // A hint costs an access; after a whole idle pass (two hints with nothing
    // in between) the clock skips ahead instead. When what ran there changed
    // nothing either (events that said so, no handler), the firmware would
    // only run the same idle pass again: the hint goes on to the next event
    // itself. A hand-over to the test side ends it, as the test may have
    // changed what the firmware sees.
    if (verify_) {
        verify_pass();
        const bool idle = activity_ == activity_at_hint_;
        const Time target = idle_target();
        if (idle && target > s.now() + access_cost_) open_window(Skip::Pass, target);
        pass_reads_.clear();
        s.advance_to(s.now() + access_cost_);
        activity_at_hint_ = activity_;
        preempt();
        return;
    }
    const bool idle = activity_ == activity_at_hint_;
    for (;;) {
        const Time step = s.now() + access_cost_;
        const Time t = idle ? std::max(idle_target(), step) : step;
        if (t > step) jump_to(t);
        else s.advance_to(t);
        activity_at_hint_ = activity_;
        const uint64_t handovers = handovers_;
        preempt();
        if (!idle || activity_ != activity_at_hint_ || handovers_ != handovers) return;
    }
}

// Verify mode. A skip that was not made opens a window up to its target.
// Inside it the firmware must see what it saw in the idle pass: the polled
// register's value (a poll skip), or every register it reads with the value
// it had there (a pass skip); and no activity may happen
// (an exception taken, a write that changed something). The window closes at
// its target, where the event the skip would have jumped to runs, at a
// hand-over to the test side (which may change what the firmware sees), or
// when the firmware leaves the polling loop of a poll skip.
void Cpu::open_window(Skip kind, Time until) {
    if (window_ != Skip::None) return;  // inside a window: its checks go on
    window_ = kind;
    window_from_ = machine().sched.now();
    window_until_ = until;
    window_activity_ = activity_;
    window_handovers_ = handovers_;
    if (kind == Skip::Pass) {
        seen_.clear();
        for (const Read &r : pass_reads_)
            if (!r.timed) seen_.push_back(r);
    }
}

void Cpu::skip_unsound(const char *what, uint32_t addr, uint32_t saw, uint32_t now_reads) const {
    fatal("idle skip: %s 0x%08x read 0x%x in the idle pass and 0x%x at t=%llu, after %llu ns with no activity, "
          "before the next event at t=%llu: a model changed what the firmware sees without saying so, and the skip "
          "to that event would have hidden it (core/idle.h)",
          what, addr, saw, now_reads, (unsigned long long)machine().sched.now(),
          (unsigned long long)(machine().sched.now() - window_from_), (unsigned long long)window_until_);
}

// Whether the window of a skip not made is still open. A pass skip goes on
// from event to event while the events there are no activity, so its window
// does too.
bool Cpu::window_open() {
    if (window_ == Skip::None) return false;
    const Time now = machine().sched.now();
    if (handovers_ == window_handovers_ && now >= window_until_ && window_ == Skip::Pass &&
        activity_ == window_activity_)
        window_until_ = idle_target();
    if (handovers_ != window_handovers_ || now >= window_until_) window_ = Skip::None;
    return window_ != Skip::None;
}

void Cpu::verify_read(uint32_t addr, uint32_t value, bool timed) {
    if (window_open() && window_ == Skip::Poll) {
        if (activity_ != window_activity_ || addr != poll_addr_) {
            window_ = Skip::None;  // the loop ended by itself (its own write, or another register)
        } else if (value != poll_value_ && !timed) {
            skip_unsound("the polled register", addr, poll_value_, value);
        }
    } else if (window_ == Skip::Pass && !timed) {
        // Every register the skipped passes read keeps the value it had in
        // the idle pass, or at its first read since (a loop may alternate
        // between passes that read different registers).
        auto it = std::find_if(seen_.begin(), seen_.end(), [&](const Read &r) { return r.addr == addr; });
        if (it == seen_.end()) {
            if (seen_.size() < kPassReads) seen_.push_back({addr, value, false});
        } else if (it->value != value) {
            skip_unsound("the register", addr, it->value, value);
        }
    }
    if (pass_reads_.size() < kPassReads) pass_reads_.push_back({addr, value, timed});
}

// At each wait hint: the pass that ended must have been as idle as the one
// the skip would have repeated.
void Cpu::verify_pass() {
    if (window_open() && window_ == Skip::Pass && activity_ != window_activity_) {
        fatal("idle skip: a pass inside the skipped time (t=%llu to the next event at t=%llu) took an exception or "
              "made a write that changed a model, though the pass before it had none: a model changed what the "
              "firmware sees without saying so (core/idle.h)",
              (unsigned long long)window_from_, (unsigned long long)window_until_);
    }
}

uint32_t Cpu::set_primask(uint32_t masked) {
    const uint32_t old = primask_;
    primask_ = masked ? 1 : 0;
    if (!primask_) preempt();  // interrupts that pended meanwhile are taken at once
    return old;
}

void Cpu::stall(Time d) {
    Scheduler &s = machine().sched;
    s.run_until(s.now() + d);
}

}  // namespace sim
