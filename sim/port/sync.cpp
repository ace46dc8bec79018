// LDREX/STREX/DMB in the simulator; mirrors platform/target/sync.cpp.
// The exclusive monitor is the core's (sim/core/exclusive_monitor.h); an
// exception entry closes it, seen here as a change of the CPU's count of
// handlers run. The store-exclusive is a preemption point like a register
// access, so that an interrupt can land between the two instructions as it
// can on the chip.

#include <libopencm3/cm3/sync.h>

#include "core/machine.h"

namespace {

uintptr_t address_of(volatile uint32_t *addr) { return reinterpret_cast<uintptr_t>(addr); }

// Costs the time of an access, but counts as a read: taking and releasing a
// lock in a loop that otherwise only polls is no progress, so the CPU may
// still skip ahead to the next event there.
void preemption_point(volatile uint32_t *addr) {
    sim::Cpu &cpu = sim::machine().cpu;
    if (cpu.on_firmware_context()) cpu.before_access(false, uint32_t(address_of(addr)), __builtin_return_address(0));
}

}  // namespace

void __dmb(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

uint32_t __ldrex(volatile uint32_t *addr) {
    sim::Machine &m = sim::machine();
    m.monitor.load(address_of(addr), m.cpu.stats().interrupts);
    return *addr;
}

uint32_t __strex(uint32_t val, volatile uint32_t *addr) {
    preemption_point(addr);
    sim::Machine &m = sim::machine();
    if (!m.monitor.store(address_of(addr), m.cpu.stats().interrupts)) return 1;
    *addr = val;
    return 0;
}
