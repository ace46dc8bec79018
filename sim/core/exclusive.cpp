// The Cortex-M3's exclusive monitor for LDREX/STREX (PM0056 3.4.8) in the
// simulator. The monitor opens on a load-exclusive and closes on a
// store-exclusive and on every exception entry and return; here an exception
// is seen as a change of the CPU's count of handlers run. The store-exclusive
// is a preemption point like a register access, so that an interrupt can land
// between the two instructions as it can on the chip.

#include <libopencm3/cm3/sync.h>

#include "core/machine.h"

namespace {

volatile uint32_t *monitor_addr = nullptr;
uint64_t monitor_interrupts = 0;

// Costs the time of an access, but counts as a read: taking and releasing a
// lock in a loop that otherwise only polls is no progress, so the CPU may
// still skip ahead to the next event there.
void preemption_point(volatile uint32_t *addr) {
    sim::Cpu &cpu = sim::machine().cpu;
    if (cpu.on_firmware_context())
        cpu.before_access(false, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(addr)), __builtin_return_address(0));
}

}  // namespace

extern "C" {

void __dmb(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

uint32_t __ldrex(volatile uint32_t *addr) {
    monitor_addr = addr;
    monitor_interrupts = sim::machine().cpu.stats().interrupts;
    return *addr;
}

uint32_t __strex(uint32_t val, volatile uint32_t *addr) {
    preemption_point(addr);
    const bool open = monitor_addr == addr && monitor_interrupts == sim::machine().cpu.stats().interrupts;
    monitor_addr = nullptr;
    if (!open) return 1;
    *addr = val;
    return 0;
}

}
