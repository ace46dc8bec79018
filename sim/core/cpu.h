// The firmware's execution context. The firmware's main() runs on a thread of
// its own with strict hand-over: either the test side or the firmware runs,
// never both. Every register access and every wait hint is a preemption point:
// virtual time advances, due events run, and a pending, enabled interrupt is
// taken there, its handler called on the firmware's context; one of higher
// group priority preempts a running handler, nested inside it, as on the
// Cortex-M3 (the NVIC decides which).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <thread>

#include "core/scheduler.h"

namespace sim {

class Cpu {
public:
    struct Stats {
        uint64_t accesses = 0;          // register reads and writes
        uint64_t interrupts = 0;        // handlers run
        uint64_t pended_masked = 0;     // interrupts that became pending while they could not be taken
        uint64_t jumps = 0;             // clock jumps over idle polling
        uint64_t unchanged_writes = 0;  // writes that left their model as it was
    };

    // Test side.
    void start(int (*entry)());
    bool started() const { return started_; }
    // Lets the firmware run until virtual time reaches `deadline`.
    void run_until(Time deadline);
    // Whether a side waiting for its turn spins before it sleeps (on by
    // default; see cpu.cpp).
    void spin_while_waiting(bool on);
    // Runs fn as an interrupt handler at the next point where one can be taken
    // (after the pending hardware interrupts).
    void inject_interrupt(std::function<void()> fn);

    // Whether the caller runs on the firmware's context (register accesses
    // from the test side go straight to the models, costing no time).
    bool on_firmware_context() const { return std::this_thread::get_id() == fw_thread_; }

    // Firmware side.
    void before_access(bool write, uint32_t addr, void *caller);
    void after_read(uint32_t addr, uint32_t value);
    void after_write();
    void hint();
    // A point where due events run and a pending interrupt may be taken, as
    // at a register access, but that costs no time and is no register access
    // (the race build's accesses to volatile objects: sim/race/).
    void preemption_point() { preempt(); }
    uint32_t set_primask(uint32_t masked);  // returns the previous PRIMASK
    uint32_t primask() const { return primask_; }
    bool in_handler() const { return handler_depth_ != 0; }

    // Models.
    // Exception exc became pending (counted when it cannot be taken at once).
    void note_pended(unsigned exc);
    // The write being made leaves everything of the model as it was (a
    // register rewritten with its own value, a clear flag cleared again):
    // it is no activity for the idle skip. A model that does not say so
    // makes every write count.
    void unchanged_write() { write_changed_ = false; }
    void set_access_cost(Time ns) { access_cost_ = ns; }

    const Stats &stats() const { return stats_; }
    uint32_t last_addr() const { return last_addr_; }
    void *last_caller() const { return last_caller_; }

private:
    void preempt();
    void run_events();
    void take_interrupts();
    Time idle_target() const;
    void jump_to(Time t);
    void yield_to_test();
    void give_turn(uint32_t to);
    // Waits until it is `me`'s turn; false when `timeout` (null: none) passed first.
    bool await_turn(uint32_t me, std::chrono::nanoseconds &spin, const timespec *timeout);

    int (*entry_)() = nullptr;
    bool started_ = false;
    std::thread::id fw_thread_{};
    Time deadline_ = 0;
    // Whose turn it is (test side 0, firmware 1), and how many wait on it.
    std::atomic<uint32_t> turn_{0}, sleepers_{0};
    std::chrono::nanoseconds fw_spin_{std::chrono::microseconds(50)}, test_spin_{std::chrono::microseconds(50)};
    std::chrono::nanoseconds max_spin_{std::chrono::microseconds(200)};
    std::atomic<uint32_t> progress_{0};  // preemption points passed (only its changes matter)

    Time access_cost_ = 250;  // two cycles of the 8 MHz reset clock
    uint32_t primask_ = 0;
    unsigned handler_depth_ = 0;  // handlers running, nested ones included
    bool injected_running_ = false;
    std::deque<std::function<void()>> injected_;

    // Idle detection: a run of reads of one register with nothing else
    // happening, or two wait hints in a row with nothing in between.
    uint32_t poll_addr_ = 0, poll_value_ = 0;
    unsigned poll_count_ = 0;
    uint64_t activity_ = 0, activity_at_hint_ = ~0ull, activity_at_poll_ = 0;
    uint64_t handovers_ = 0;     // hand-overs to the test side
    bool write_changed_ = true;  // the write under way, until its model says otherwise

    uint32_t last_addr_ = 0;
    void *last_caller_ = nullptr;
    Stats stats_;
};

}  // namespace sim
