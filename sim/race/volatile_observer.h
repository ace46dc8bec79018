// The race build's extra preemption points. firmware/ compiled with
// -fsanitize=thread --param tsan-distinguish-volatile=1 calls a
// __tsan_volatile_read<n> / __tsan_volatile_write<n> hook before each access
// to a volatile object (tsan_hooks.cpp). On the firmware's context each such
// call is a preemption point (Cpu::preemption_point): due events run and a
// pending, enabled interrupt is taken just before the access, as at a
// register access, so a handler can land between two accesses to plain RAM
// that the normal build never separates. No time passes there.
//
// A test attaches one observer to see each of those accesses before its
// preemption point, and may make an interrupt pending from it.
#pragma once
#include <cstdint>

namespace sim {

struct VolatileAccess {
    uintptr_t addr = 0;
    unsigned size = 0;  // bytes
    bool write = false;
    bool in_handler = false;  // made by an interrupt handler (taken or injected)
};

class VolatileObserver {
public:
    virtual ~VolatileObserver() = default;
    // Called on the firmware's context, before the access and its preemption
    // point. Volatile accesses the observer itself makes (calling firmware
    // functions) are neither reported nor preemption points.
    virtual void volatile_access(const VolatileAccess &a) = 0;
};

// At most one observer at a time; null detaches.
void attach_volatile_observer(VolatileObserver *o);

}  // namespace sim
