#include "core/cpu.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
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

// The hand-over: turn_ says which side runs. The side that waits spins for a
// while first, as the other usually hands back within microseconds (a slice
// of a test, a pass of board-sim's loop) and waking a sleeping thread costs
// far more than that; then it sleeps on the futex. The spin adapts: it
// doubles (up to kMaxSpin) after a wait that ended while spinning or soon
// after it, and halves after a long one, so a side that waits long (board-sim
// paced to the wall clock) hardly spins at all, and two sides that answer each
// other within a slice of a test or a benchmark stay awake. Virtual time is
// not involved. A caller that paces the board to the wall clock turns the
// spinning off (spin_while_waiting): there a wait costs no wall time that
// matters, and spinning through it would cost the CPU the whole slice.
namespace {
constexpr uint32_t kTestTurn = 0, kFirmwareTurn = 1;
constexpr auto kMaxSpin = std::chrono::microseconds(200), kMinSpin = std::chrono::microseconds(1);

long futex(std::atomic<uint32_t> *word, int op, uint32_t value, const timespec *timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, value, timeout, nullptr, 0);
}
}  // namespace

void Cpu::spin_while_waiting(bool on) {
    max_spin_ = on ? std::chrono::nanoseconds(kMaxSpin) : std::chrono::nanoseconds(kMinSpin);
    fw_spin_ = std::min(fw_spin_, max_spin_);
    test_spin_ = std::min(test_spin_, max_spin_);
}

void Cpu::give_turn(uint32_t to) {
    turn_.store(to);
    if (sleepers_.load()) futex(&turn_, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

bool Cpu::await_turn(uint32_t me, std::chrono::nanoseconds &spin, const timespec *timeout) {
    const auto spin_end = std::chrono::steady_clock::now() + spin;
    for (unsigned i = 1;; ++i) {
        if (turn_.load(std::memory_order_acquire) == me) {
            spin = std::min<std::chrono::nanoseconds>(2 * spin, max_spin_);
            return true;
        }
        __builtin_ia32_pause();
        if (i % 32 == 0) {
            if (std::chrono::steady_clock::now() >= spin_end) break;
            // On a machine with more runnable threads than cores the other
            // side may be waiting for this one's core: let it have it.
            sched_yield();
        }
    }
    // A wait that a longer spin would have caught (the turn came within twice
    // the longest spin, the sleep and wake-up included) lengthens the spin; a
    // long one shortens it.
    const auto slept_from = std::chrono::steady_clock::now();
    auto adapt = [&] {
        const bool short_wait = std::chrono::steady_clock::now() - slept_from < 2 * kMaxSpin;
        spin = short_wait ? std::min<std::chrono::nanoseconds>(2 * spin, max_spin_)
                          : std::max<std::chrono::nanoseconds>(spin / 2, kMinSpin);
    };
    for (;;) {
        ++sleepers_;
        const uint32_t t = turn_.load();
        if (t == me) {
            --sleepers_;
            adapt();
            return true;
        }
        const long r = futex(&turn_, FUTEX_WAIT_PRIVATE, t, timeout);
        const int err = errno;
        --sleepers_;
        if (turn_.load(std::memory_order_acquire) == me) {
            adapt();
            return true;
        }
        if (r != 0 && err == ETIMEDOUT) {
            adapt();
            return false;
        }
    }
}

void Cpu::start(int (*entry)()) {
    if (started_) fatal("the firmware can start only once per process");
    entry_ = entry;
    started_ = true;
    std::thread fw([this] {
        await_turn(kFirmwareTurn, fw_spin_, nullptr);
        entry_();
        fatal("firmware main() returned");
    });
    fw_thread_ = fw.get_id();  // read by the firmware only after the first hand-over
    fw.detach();
}

void Cpu::run_until(Time deadline) {
    if (!started_) fatal("run before the firmware was started");
    deadline_ = deadline;
    give_turn(kFirmwareTurn);
    // The firmware hands back when virtual time reaches the deadline. A firmware
    // that stops making preemption points (a loop over RAM with no register
    // access and no wait hint) never does: report it with where it was.
    uint32_t seen = progress_.load(std::memory_order_relaxed);
    int idle_seconds = 0;
    const timespec one_second{1, 0};
    while (!await_turn(kTestTurn, test_spin_, &one_second)) {
        const uint32_t p = progress_.load(std::memory_order_relaxed);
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
    ++handovers_;
    give_turn(kTestTurn);
    await_turn(kFirmwareTurn, fw_spin_, nullptr);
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
        if (!nvic.any_ready() && injected_.empty()) return;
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
        yield_to_test();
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
    // in between) the clock skips ahead instead. When what ran there changed
    // nothing either (events that said so, no handler), the firmware would
    // only run the same idle pass again: the hint goes on to the next event
    // itself. A hand-over to the test side ends it, as the test may have
    // changed what the firmware sees.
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
