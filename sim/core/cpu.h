// The simulated Cortex-M3 core, as the chip's models and the test side see
// it, and the interface a CPU backend implements to run firmware on it.
//
// The core owns what every way of running the firmware shares: virtual time
// per register access, the preemption points where due events run and a
// pending, enabled exception is taken (the NVIC decides which, PRIMASK holds
// configurable ones back), the idle skip (core/idle.h), stalls of the bus,
// and the path by which bus masters reach the firmware's memory. A backend
// owns the firmware's code and context:
//  - the host backend (sim/port/) runs the firmware compiled for the host on
//    a thread of its own with strict hand-over (either the test side or the
//    firmware runs, never both); its register accesses come through
//    sim/port's reg_access, and an exception's handler is called by name,
//    nested on the firmware's context;
//  - an instruction-set backend runs a firmware image: its loads and stores to
//    the peripheral, core and bit-band ranges come to the bus through the
//    same before_access()/after_read()/after_write() calls, and an exception
//    is entered and returned as the architecture does it (stacked frame,
//    EXC_RETURN), the backend telling the core when a handler returns.
// The models cannot tell which backend runs: they see register accesses at
// virtual times, and memory through ram() and flash().
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "core/scheduler.h"

namespace sim {

// What a backend provides. The core calls these; a backend calls the Cpu's
// firmware-side functions back.
class CpuBackend {
public:
    virtual ~CpuBackend() = default;
    // Starts the firmware from reset (the host build calls entry, its main();
    // an image starts from its vector table and ignores it). It runs only
    // when the test side lets it (resume()).
    virtual void start(int (*entry)()) = 0;
    // Test side: lets the firmware run until it hands back at a preemption
    // point at or past the core's deadline, at thread level.
    virtual void resume() = 0;
    // Firmware side, at that point: gives the turn to the test side. True
    // when the firmware goes on from this point once resumed (the call
    // returns then); false when the backend stops the firmware where it is
    // instead, to go on from there at the next resume().
    virtual bool hand_back() = 0;
    // Whether the caller runs on the firmware's context.
    virtual bool on_firmware_context() const = 0;
    // Enters exception exc, which the NVIC has made active. True when its
    // handler has run and returned by the time this returns; false when the
    // handler runs from here on. Either way the backend calls
    // Cpu::exception_returned(exc) when the handler returns. Stops the run
    // when the firmware has no handler for exc.
    virtual bool enter_exception(unsigned exc) = 0;
    // The exception's handler by name, for traces ("usart1_isr").
    virtual const char *exception_name(unsigned exc) const = 0;
    // The firmware's memory where a bus master (DMA, the flash controller)
    // reaches it directly: size bytes at addr, or null where the backend
    // holds none. ram(): its SRAM; flash(): the flash array it reads in place,
    // which only the flash controller model writes.
    virtual uint8_t *ram(uint32_t addr, uint32_t size) = 0;
    virtual uint8_t *flash(uint32_t addr, uint32_t size) = 0;
    // The flash controller model has erased or programmed these bytes, or a
    // flash file has been loaded there before power-up: a backend that
    // decodes or translates code in flash forgets what it made of them.
    virtual void flash_changed(uint32_t, uint32_t) {}
    // Whether a side waiting for its turn may spin before it sleeps.
    virtual void spin_while_waiting(bool) {}
};

// The backend a Machine starts with: the one the build links (sim/port/).
CpuBackend &default_cpu_backend();

class Cpu {
public:
    struct Stats {
        uint64_t accesses = 0;          // register reads and writes
        uint64_t interrupts = 0;        // handlers run
        uint64_t pended_masked = 0;     // interrupts that became pending while they could not be taken
        uint64_t jumps = 0;             // clock jumps over idle polling
        uint64_t unchanged_writes = 0;  // writes that left their model as it was
    };

    Cpu() : backend_(&default_cpu_backend()) {}

    // Another backend, before the firmware starts.
    void set_backend(CpuBackend &b);
    CpuBackend &backend() const { return *backend_; }

    // Test side.
    void start(int (*entry)());
    bool started() const { return started_; }
    // Lets the firmware run until virtual time reaches `deadline`.
    void run_until(Time deadline);
    Time deadline() const { return deadline_; }
    // Whether a side waiting for its turn spins before it sleeps (on by
    // default; see sim/port/host_cpu.cpp).
    void spin_while_waiting(bool on) { backend_->spin_while_waiting(on); }
    // Runs fn as an interrupt handler at the next point where one can be taken
    // (after the pending hardware interrupts).
    void inject_interrupt(std::function<void()> fn);

    // Whether the caller runs on the firmware's context (register accesses
    // from the test side go straight to the models, costing no time).
    bool on_firmware_context() const { return backend_->on_firmware_context(); }

    // Firmware side: what a backend calls.
    // A register access to addr: costs its time and is a preemption point.
    void before_access(bool write, uint32_t addr, void *caller);
    void after_read(uint32_t addr, uint32_t value);
    void after_write();
    // The wait hint in a polling loop (a nop on the chip).
    void hint();
    // A point where due events run and a pending interrupt may be taken, as
    // at a register access, but that costs no time and is no register access
    // (the race build's accesses to volatile objects: sim/race/).
    void preemption_point() { preempt(); }
    uint32_t set_primask(uint32_t masked);  // returns the previous PRIMASK
    uint32_t primask() const { return primask_; }
    bool in_handler() const { return handler_depth_ != 0; }
    // The handler of exception exc has returned (see CpuBackend::enter_exception).
    void exception_returned(unsigned exc);
    // Preemption points passed so far (a hang watchdog looks at its changes).
    uint32_t progress() const { return progress_.load(std::memory_order_relaxed); }

    // Models.
    // Exception exc became pending (counted when it cannot be taken at once).
    void note_pended(unsigned exc);
    // The write being made leaves everything of the model as it was: see
    // core/idle.h, through which models say so.
    void unchanged_write() { write_changed_ = false; }
    // Verify mode of the idle skip (core/idle.h): no skip is made; the time
    // is stepped through instead and what the firmware sees there compared
    // with the idle pass it repeats. A difference stops the run.
    void verify_idle_skip(bool on) { verify_ = on; }
    // The read being made returns the time (core/idle.h).
    void timed_read() { read_timed_ = true; }
    // The test side changes what the firmware sees from the firmware's own
    // context (a race sweep pending an interrupt at a volatile access): as
    // at a hand-over, a skip not made in verify mode ends its checks here.
    void outside_change() { window_ = Skip::None; }
    bool verifying_idle_skip() const { return verify_; }
    // The firmware waits d on the bus (the flash controller busy): the other
    // models run on at their own times, interrupts that pend meanwhile are
    // taken after the stall.
    void stall(Time d);
    void set_access_cost(Time ns) { access_cost_ = ns; }
    Time access_cost() const { return access_cost_; }
    // The firmware's memory as bus masters reach it (CpuBackend::ram, flash).
    uint8_t *ram(uint32_t addr, uint32_t size) const { return backend_->ram(addr, size); }
    uint8_t *flash(uint32_t addr, uint32_t size) const { return backend_->flash(addr, size); }
    void flash_changed(uint32_t addr, uint32_t size) { backend_->flash_changed(addr, size); }

    const Stats &stats() const { return stats_; }
    uint32_t last_addr() const { return last_addr_; }
    void *last_caller() const { return last_caller_; }

private:
    void preempt();
    void run_events();
    void take_interrupts();
    Time idle_target() const;
    void jump_to(Time t);
    // Verify mode: a skip to `until` that was not made, and its checks.
    enum class Skip { None, Poll, Pass };
    void open_window(Skip kind, Time until);
    bool window_open();
    void verify_read(uint32_t addr, uint32_t value, bool timed);
    void verify_pass();
    [[noreturn]] void skip_unsound(const char *what, uint32_t addr, uint32_t saw, uint32_t now_reads) const;

    CpuBackend *backend_;
    bool started_ = false;
    Time deadline_ = 0;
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

    // Verify mode: the reads of the pass under way, the registers read in
    // the window of the skip not made with their values (at most kPassReads
    // of each kept: more are compared no further), and the window.
    static constexpr size_t kPassReads = 4096;
    bool verify_ = false, read_timed_ = false;
    struct Read {
        uint32_t addr, value;
        bool timed;
    };
    Skip window_ = Skip::None;
    Time window_from_ = 0, window_until_ = 0;
    uint64_t window_activity_ = 0, window_handovers_ = 0;
    std::vector<Read> pass_reads_, seen_;

    uint32_t last_addr_ = 0;
    void *last_caller_ = nullptr;
    Stats stats_;
};

}  // namespace sim
