/*
 * Tracks each exception through enabled, pending and active bits indexed by exception number.
 * Register writes, the software trigger and rising peripheral lines set pending bits; next() picks
 * a candidate, activate() moves it onto the stack of active exceptions and deactivate() pops it
 * again. A line that is still high at that point makes its exception pending once more.
 */
#include "core/nvic.h"

#include <algorithm>

#include "core/log.h"
#include "core/machine.h"

namespace sim {

namespace {
enum : uint32_t { ISER = 0x000, ICER = 0x080, ISPR = 0x100, ICPR = 0x180, IABR = 0x200, IPR = 0x300 };
}

Nvic::Nvic() : Peripheral("NVIC") {
    // System exceptions cannot be disabled; the faults, SVCall and the debug
    // monitor never become pending here (no instruction raises them).
    enabled_[kPendSv] = enabled_[kSysTick] = true;
}

uint32_t Nvic::read(uint32_t off, unsigned size) {
    if (off >= IPR && off < IPR + kIrqs) {
        uint32_t v = 0;
        for (unsigned i = 0; i < size && off - IPR + i < kIrqs; ++i)
            v |= uint32_t(priority_[16 + off - IPR + i]) << (8 * i);
        return v;
    }
    if (size != 4 || off % 4) unmodelled(off, false);
    // Each bank takes 0x80 bytes, with one word for 32 IRQs: offset 0x104 lies in ISPR's bank, and
    // its word 1 starts at exception 16 + 32 = 48, which is IRQ 32.
    const unsigned first = 16 + (off & 0x7F) / 4 * 32;
    const std::bitset<kExceptions> *bits = nullptr;
    switch (off & ~0x7Fu) {
    case ISER: case ICER: bits = &enabled_; break;
    case ISPR: case ICPR: bits = &pending_; break;
    case IABR: bits = &active_; break;
    default: unmodelled(off, false);
    }
    uint32_t v = 0;
    for (unsigned i = 0; i < 32 && first + i < kExceptions; ++i)
        if ((*bits)[first + i]) v |= 1u << i;
    return v;
}

void Nvic::write(uint32_t off, unsigned size, uint32_t value) {
    if (off >= IPR && off < IPR + kIrqs) {
        for (unsigned i = 0; i < size && off - IPR + i < kIrqs; ++i)
            set_priority(16 + off - IPR + i, uint8_t(value >> (8 * i)));
        return;
    }
    if (size != 4 || off % 4) unmodelled(off, true);
    const unsigned first = 16 + (off & 0x7F) / 4 * 32;
    for (unsigned i = 0; i < 32 && first + i < kExceptions; ++i) {
        if (!(value >> i & 1)) continue;
        const unsigned exc = first + i;
        switch (off & ~0x7Fu) {
        case ISER:
            enabled_[exc] = true;
            // set_line() pends only on a rising edge, so a line that is already high has to be
            // picked up here. An active exception is left out because deactivate() looks at the
            // line itself.
            if (line_[exc - 16] && !active_[exc]) pending_[exc] = true;
            break;
        case ICER: enabled_[exc] = false; break;
        case ISPR: pend(exc); break;
        case ICPR: pending_[exc] = false; break;
        default: unmodelled(off, true);
        }
    }
}

// PM0056 4.3.8: writing an IRQ number to STIR pends it, as ISPR would.
uint32_t Nvic::Stir::read(uint32_t off, unsigned) { unmodelled(off, false); }

void Nvic::Stir::write(uint32_t off, unsigned size, uint32_t value) {
    if (off || size != 4) unmodelled(off, true);
    const unsigned irq = value & 0x1FF;
    // The field is 9 bits wide, so values 68 to 511 can be written but name no IRQ here.
    if (irq >= kIrqs) fatal("NVIC_STIR: IRQ %u does not exist on this chip (IRQs 0..%u)", irq, kIrqs - 1);
    nvic_.pend(16 + irq);
    machine().cpu.note_pended(16 + irq);
}

void Nvic::pend(unsigned exc) {
    pending_[exc] = true;
    ++pend_count_;
}

void Nvic::set_line(unsigned irq, bool level) {
    // The test needs the previous level, so line_ is updated after it. A repeated high level pends
    // nothing, and an IRQ that is already pending is not counted again.
    if (level && !line_[irq] && !pending_[16 + irq]) {
        pend(16 + irq);
        machine().cpu.note_pended(16 + irq);
    }
    line_[irq] = level;
}

void Nvic::pend_exception(unsigned exc) {
    pend(exc);
    machine().cpu.note_pended(exc);
}

void Nvic::clear_pending(unsigned exc) { pending_[exc] = false; }

unsigned Nvic::highest_pending() const {
    // Called at every preemption point: mostly nothing is pending.
    const std::bitset<kExceptions> ready = pending_ & enabled_ & ~active_;
    if (ready.none()) return 0;
    unsigned best = unsigned(ready._Find_first());
    for (unsigned e = unsigned(ready._Find_next(best)); e < kExceptions; e = unsigned(ready._Find_next(e)))
        if (priority_[e] < priority_[best]) best = e;  // equal values: the lower number stays
    return best;
}

bool Nvic::irq_pending_any() const { return (pending_ >> 16).any(); }

int Nvic::running_priority() const {
    int p = kThreadPriority;
    // Takes the minimum over the whole stack, not just its top, as priorities can be rewritten
    // while handlers are active.
    for (unsigned i = 0; i < depth_; ++i) p = std::min(p, group_priority(stack_[i]));
    return p;
}

unsigned Nvic::next() const {
    const unsigned exc = highest_pending();
    // Preemption compares group priorities only. With PRIGROUP 4 the mask is 0xE0, so a pending
    // 0x50 does not interrupt a running 0x40: both are in group 0x40.
    return exc && group_priority(exc) < running_priority() ? exc : 0;
}

void Nvic::activate(unsigned exc) {
    pending_[exc] = false;
    active_[exc] = true;
    // next() never offers an active exception, so each one is stacked at most once and the array,
    // with one slot per exception, cannot overflow.
    stack_[depth_++] = uint8_t(exc);
}

void Nvic::deactivate(unsigned exc) {
    if (!depth_ || stack_[depth_ - 1] != exc) fatal("NVIC: return from exception %u, which is not the innermost active one", exc);
    --depth_;
    active_[exc] = false;
    if (exc >= 16 && line_[exc - 16]) pending_[exc] = true;  // level still asserted: taken again
}

}  // namespace sim
