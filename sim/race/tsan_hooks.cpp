// The hooks that ThreadSanitizer's instrumentation calls, for the race build
// of firmware/ (no ThreadSanitizer runtime is linked). The volatile hooks are
// the simulator's extra preemption points (volatile_observer.h); the hooks of
// plain loads and stores, function entry and exit, and initialisation do
// nothing: the instrumented code still makes the access itself. No atomic
// hook is defined: firmware code using __atomic builtins fails to link here
// instead of losing its operations.
#include <cstddef>
#include <cstdint>

#include "core/machine.h"
#include "race/volatile_observer.h"

namespace sim {

namespace {

VolatileObserver *observer = nullptr;
bool in_observer = false;  // firmware context only

void volatile_point(void *addr, unsigned size, bool write) {
    if (!g_machine || in_observer) return;
    Cpu &cpu = g_machine->cpu;
    if (!cpu.on_firmware_context()) return;  // the test side calling firmware code
    if (observer) {
        in_observer = true;
        observer->volatile_access({reinterpret_cast<uintptr_t>(addr), size, write, cpu.in_handler()});
        in_observer = false;
    }
    cpu.preemption_point();
}

}  // namespace

void attach_volatile_observer(VolatileObserver *o) { observer = o; }

}  // namespace sim

extern "C" {

#define SIM_VOLATILE_HOOKS(n)                                                          \
    void __tsan_volatile_read##n(void *p) { sim::volatile_point(p, n, false); }       \
    void __tsan_volatile_write##n(void *p) { sim::volatile_point(p, n, true); }
SIM_VOLATILE_HOOKS(1)
SIM_VOLATILE_HOOKS(2)
SIM_VOLATILE_HOOKS(4)
SIM_VOLATILE_HOOKS(8)
SIM_VOLATILE_HOOKS(16)

#define SIM_PLAIN_HOOKS(n)                          \
    void __tsan_read##n(void *) {}                  \
    void __tsan_write##n(void *) {}                 \
    void __tsan_unaligned_read##n(void *) {}        \
    void __tsan_unaligned_write##n(void *) {}
void __tsan_read1(void *) {}
void __tsan_write1(void *) {}
SIM_PLAIN_HOOKS(2)
SIM_PLAIN_HOOKS(4)
SIM_PLAIN_HOOKS(8)
SIM_PLAIN_HOOKS(16)
void __tsan_read_range(void *, size_t) {}
void __tsan_write_range(void *, size_t) {}
void __tsan_func_entry(void *) {}
void __tsan_func_exit(void) {}
void __tsan_vptr_update(void **, void *) {}
void __tsan_init(void) {}

}  // extern "C"
