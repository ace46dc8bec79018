#include "core/cpu.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <libopencm3/stm32/f1/irqs.h>

#include "core/log.h"
#include "core/machine.h"

// The firmware's handlers, found by name as the chip's vector table finds them.
// A handler the firmware does not define stays null here (on the chip it would
// be the default handler).
#define SIM_DECLARE_IRQ(n, name) extern "C" void name##_isr(void) __attribute__((weak));
#define SIM_DECLARE_CORE(n, name) extern "C" void name(void) __attribute__((weak));
STM32F1_IRQ_LIST(SIM_DECLARE_IRQ)
CM3_CORE_HANDLER_LIST(SIM_DECLARE_CORE)

namespace sim {

namespace {

using Handler = void (*)();

struct Vector {
    Handler fn;
    const char *name;
};

Vector vector_of(unsigned exc) {
    switch (exc) {
#define SIM_CORE_CASE(n, name) case n: return {name, #name};
        CM3_CORE_HANDLER_LIST(SIM_CORE_CASE)
#define SIM_IRQ_CASE(n, name) case 16 + n: return {name##_isr, #name "_isr"};
        STM32F1_IRQ_LIST(SIM_IRQ_CASE)
    default: return {nullptr, "?"};
    }
}

constexpr unsigned kPollReads = 8;  // reads of one unchanged register that count as polling

}  // namespace

void Cpu::start(int (*entry)()) {
    if (started_) fatal("the firmware can start only once per process");
    entry_ = entry;
    started_ = true;
    std::thread fw([this] {
        fw_go_.acquire();
        entry_();
        fatal("firmware main() returned");
    });
    fw_thread_ = fw.get_id();  // read by the firmware only after fw_go_ hands over
    fw.detach();
}

void Cpu::run_until(Time deadline) {
    if (!started_) fatal("run before the firmware was started");
    deadline_ = deadline;
    fw_go_.release();
    // The firmware hands back when virtual time reaches the deadline. A firmware
    // that stops making preemption points (a loop over RAM with no register
    // access and no wait hint) never does: report it with where it was.
    uint64_t seen = progress_.load();
    int idle_seconds = 0;
    while (!test_go_.try_acquire_for(std::chrono::seconds(1))) {
        const uint64_t p = progress_.load();
        if (p != seen) {
            seen = p;
            idle_seconds = 0;
        } else if (++idle_seconds == 20) {
            std::fprintf(stderr,
                         "sim: firmware hang at t=%llu ns: no register access or wait hint for 20 s "
                         "(last access 0x%08x from %p)\n",
                         (unsigned long long)machine().sched.now(), last_addr_, last_caller_);
            std::abort();
        }
    }
}

void Cpu::inject_interrupt(std::function<void()> fn) { injected_.push_back(std::move(fn)); }

void Cpu::yield_to_test() {
    test_go_.release();
    fw_go_.acquire();
}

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
        const unsigned exc = nvic.next();
        if (exc) {
            const Vector v = vector_of(exc);
            if (!v.fn) fatal("exception %u (%s) taken with no handler defined", exc, v.name);
            nvic.activate(exc);
            ++handler_depth_;
            ++stats_.interrupts;
            ++activity_;
            if (tracing()) trace("enter %s", v.name);
            v.fn();
            if (tracing()) trace("leave %s", v.name);
            --handler_depth_;
            nvic.deactivate(exc);
            continue;
        }
        if (handler_depth_ || injected_.empty()) return;
        auto fn = std::move(injected_.front());
        injected_.pop_front();
        ++handler_depth_;
        ++stats_.interrupts;
        ++activity_;
        injected_running_ = true;
        fn();
        injected_running_ = false;
        --handler_depth_;
    }
}

void Cpu::preempt() {
    Scheduler &s = machine().sched;
    ++progress_;
    if (s.run_due()) ++activity_;
    take_interrupts();
    while (s.now() >= deadline_ && !handler_depth_) {
        yield_to_test();
        if (s.run_due()) ++activity_;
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
    if (addr == poll_addr_ && value == poll_value_ && activity_ == activity_at_poll_) {
        if (++poll_count_ >= kPollReads) {
            // The firmware is polling a register that cannot change before the
            // next event: let the clock run to it.
            // The next access adds its cost and lands on the target.
            poll_count_ = 0;
            const Time t = idle_target();
            if (t > machine().sched.now()) jump_to(t - access_cost_);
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
    // in between) the clock skips ahead instead.
    const Time step = s.now() + access_cost_;
    const Time t = activity_ == activity_at_hint_ ? std::max(idle_target(), step) : step;
    if (t > step) jump_to(t);
    else s.advance_to(t);
    activity_at_hint_ = activity_;
    preempt();
}

uint32_t Cpu::set_primask(uint32_t masked) {
    const uint32_t old = primask_;
    primask_ = masked ? 1 : 0;
    if (!primask_) preempt();  // interrupts that pended meanwhile are taken at once
    return old;
}

uint32_t bus_read(uint32_t addr, unsigned size) {
    Machine &m = machine();
    if (!m.cpu.on_firmware_context()) return m.bus.read(addr, size);
    m.cpu.before_access(false, addr, __builtin_return_address(0));
    const uint32_t v = m.bus.read(addr, size);
    m.cpu.after_read(addr, v);
    return v;
}

void bus_write(uint32_t addr, unsigned size, uint32_t value) {
    Machine &m = machine();
    if (!m.cpu.on_firmware_context()) return m.bus.write(addr, size, value);
    m.cpu.before_access(true, addr, __builtin_return_address(0));
    if (tracing()) trace("w%u 0x%08x = 0x%x", size * 8, addr, value);
    m.bus.write(addr, size, value);
    m.cpu.after_write();
}

}  // namespace sim
