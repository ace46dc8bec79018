/*
 * Keeps which exceptions are enabled, pending and active, and decides which one runs next.
 * Register writes, peripheral lines and software triggers all act on the same bitsets, indexed by
 * exception number, so IRQ n sits at 16 + n. next() weighs the best ready exception against the
 * running priority. activate() then turns it from pending to active and pushes it on a stack,
 * which deactivate() must unwind in reverse order.
 */
#include "core/nvic.h"

#include <algorithm>
#include <iterator>

#include "core/log.h"
#include "core/machine.h"

namespace sim {

namespace {
enum : uint32_t { ISER = 0x000, ICER = 0x080, ISPR = 0x100, ICPR = 0x180, IABR = 0x200, IPR = 0x300 };

// Misuse of the NVIC (PM0056 4.3; ARMv7-M B3.4: the registers of interrupts
// that are not implemented read as zero and ignore writes).
enum : unsigned { kWriteOnly, kReadOnly, kNoSuchIrq, kRuleCount };
constexpr MisuseRule kRules[] = {
    {MisuseRule::Warn, "STIR is write-only: a read returns 0"},
    {MisuseRule::Warn, "IABR is read-only: a write is ignored"},
    {MisuseRule::Warn, "the bits, priorities and STIR numbers of IRQs the chip lacks read as zero and ignore writes"},
};
// Compares the counts only: the rows must also stand in the order of the enum, which nothing
// checks.
static_assert(std::size(kRules) == kRuleCount);
}  // namespace

Nvic::Nvic() : Peripheral("NVIC"), misuse_("NVIC", kRules) {
    // System exceptions cannot be disabled. SVCall becomes pending only from
    // an SVC run by the image backend; the faults and the debug monitor never
    // do (a fault stops the run instead).
    enabled_[kSvCall] = enabled_[kPendSv] = enabled_[kSysTick] = true;
}

uint32_t Nvic::read(uint32_t off, unsigned size) {
    if (off >= IPR + kIrqs && off < IPR + 0xF0 && off % size == 0) return 0;  // IPR17..59: RAZ
    if (off >= IPR && off < IPR + kIrqs) {
        uint32_t v = 0;
        for (unsigned i = 0; i < size && off - IPR + i < kIrqs; ++i)
            v |= uint32_t(priority_[16 + off - IPR + i]) << (8 * i);
        return v;
    }
    if (size != 4 || off % 4) unmodelled(off, false);
    // Offset 0x084 is word 1 of its bank, so bit 0 there is exception 16 + 32 = 48, which is IRQ
    // 32.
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
    if (off >= IPR && off < IPR + 0xF0 && off % size == 0) {
        // Each byte lane is its own IRQ. A zero byte for an absent IRQ passes without a warning,
        // so a loop that clears all the priorities stays quiet.
        for (unsigned i = 0; i < size; ++i) {
            const uint8_t byte = uint8_t(value >> (8 * i));
            if (off - IPR + i < kIrqs)
                set_priority(16 + off - IPR + i, byte);
            else if (byte)
                misuse_(kNoSuchIrq,
                        "NVIC_IPR: priority 0x%02x written for IRQ %u, which this chip does not have: ignored", byte,
                        off - IPR + i);
        }
        return;
    }
    if (size != 4 || off % 4) unmodelled(off, true);
    if ((off & ~0x7Fu) == IABR) {
        misuse_(kReadOnly, "NVIC_IABR%u: write of 0x%08x to the read-only active bits: ignored", (off & 0x7F) / 4,
                value);
        return;
    }
    const unsigned first = 16 + (off & 0x7F) / 4 * 32;
    if (first + 32 > kExceptions && (off & ~0x7Fu) <= ICPR) {
        // Word 2 starts at exception 80 and the last is 83, so the mask is ~0u << 4 = 0xFFFFFFF0.
        // Word 3 starts at 112, where the subtraction would wrap and give an invalid shift, hence
        // the separate case.
        const uint32_t absent = first >= kExceptions ? ~0u : ~0u << (kExceptions - first);
        if (value & absent)
            misuse_(kNoSuchIrq,
                    "NVIC+0x%03x: bits 0x%08x written for IRQs this chip does not have (68 and up): ignored", off,
                    value & absent);
    }
    for (unsigned i = 0; i < 32 && first + i < kExceptions; ++i) {
        if (!(value >> i & 1)) continue;
        const unsigned exc = first + i;
        switch (off & ~0x7Fu) {
        case ISER:
            enabled_[exc] = true;
            // set_line() pends on a rising edge only, so a line that is still high after its
            // pending bit was cleared is picked up again here.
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
uint32_t Nvic::Stir::read(uint32_t off, unsigned size) {
    if (off || size != 4) unmodelled(off, false);
    nvic_.misuse_(kWriteOnly, "NVIC_STIR: read of the write-only software trigger register: 0");
    return 0;
}

void Nvic::Stir::write(uint32_t off, unsigned size, uint32_t value) {
    if (off || size != 4) unmodelled(off, true);
    const unsigned irq = value & 0x1FF;
    if (irq >= kIrqs) {
        nvic_.misuse_(kNoSuchIrq, "NVIC_STIR: IRQ %u does not exist on this chip (IRQs 0..%u): ignored", irq,
                      kIrqs - 1);
        return;
    }
    nvic_.pend(16 + irq);
    machine().cpu.note_pended(16 + irq);
}

void Nvic::pend(unsigned exc) {
    // Pending an exception that is already pending keeps the first time, so latency counts from
    // the oldest unserved request; the counter still goes up.
    if (!pending_[exc]) pended_at_[exc] = machine().sched.now();
    pending_[exc] = true;
    ++pend_count_;
}

void Nvic::set_line(unsigned irq, bool level) {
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
    // Takes the minimum over the whole stack, not just its top, because priorities can be
    // rewritten while handlers are active.
    for (unsigned i = 0; i < depth_; ++i) p = std::min(p, group_priority(stack_[i]));
    return p;
}

unsigned Nvic::next() const {
    const unsigned exc = highest_pending();
    // The comparison is strict, so an equal group never preempts. With PRIGROUP 4 the mask is
    // 0xE0, and 0x40 cannot interrupt a handler at 0x50: both are in group 0x40.
    return exc && group_priority(exc) < running_priority() ? exc : 0;
}

void Nvic::activate(unsigned exc) {
    pending_[exc] = false;
    active_[exc] = true;
    // next() does not offer an active exception, so each is stacked at most once and kExceptions
    // entries are enough.
    stack_[depth_++] = uint8_t(exc);
}

void Nvic::deactivate(unsigned exc) {
    if (!depth_ || stack_[depth_ - 1] != exc) fatal("NVIC: return from exception %u, which is not the innermost active one", exc);
    --depth_;
    active_[exc] = false;
    if (exc >= 16 && line_[exc - 16]) pending_[exc] = true;  // level still asserted: taken again
}

}  // namespace sim
