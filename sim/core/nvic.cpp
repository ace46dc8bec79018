#include "core/nvic.h"

#include "core/machine.h"

namespace sim {

namespace {
enum : uint32_t { ISER = 0x000, ICER = 0x080, ISPR = 0x100, ICPR = 0x180, IABR = 0x200, IPR = 0x300 };
}

uint32_t Nvic::read(uint32_t off, unsigned size) {
    if (off >= IPR && off < IPR + kIrqs) {
        uint32_t v = 0;
        for (unsigned i = 0; i < size && off - IPR + i < kIrqs; ++i) v |= uint32_t(priority_[off - IPR + i]) << (8 * i);
        return v;
    }
    if (size != 4 || off % 4) unmodelled(off, false);
    const unsigned word = (off & 0x7F) / 4, first = word * 32;
    const std::bitset<kIrqs> *bits = nullptr;
    switch (off & ~0x7Fu) {
    case ISER: case ICER: bits = &enabled_; break;
    case ISPR: case ICPR: bits = &pending_; break;
    case IABR: bits = &active_; break;
    default: unmodelled(off, false);
    }
    uint32_t v = 0;
    for (unsigned i = 0; i < 32 && first + i < kIrqs; ++i)
        if ((*bits)[first + i]) v |= 1u << i;
    return v;
}

void Nvic::write(uint32_t off, unsigned size, uint32_t value) {
    if (off >= IPR && off < IPR + kIrqs) {
        for (unsigned i = 0; i < size && off - IPR + i < kIrqs; ++i)
            priority_[off - IPR + i] = uint8_t((value >> (8 * i)) & 0xF0);  // 4 priority bits on the F1
        return;
    }
    if (size != 4 || off % 4) unmodelled(off, true);
    const unsigned word = (off & 0x7F) / 4, first = word * 32;
    for (unsigned i = 0; i < 32 && first + i < kIrqs; ++i) {
        if (!(value >> i & 1)) continue;
        const unsigned irq = first + i;
        switch (off & ~0x7Fu) {
        case ISER:
            enabled_[irq] = true;
            if (line_[irq] && !active_[irq]) pending_[irq] = true;
            break;
        case ICER: enabled_[irq] = false; break;
        case ISPR: pending_[irq] = true; ++pend_count_; break;
        case ICPR: pending_[irq] = false; break;
        default: unmodelled(off, true);
        }
    }
}

void Nvic::set_line(unsigned irq, bool level) {
    if (level && !line_[irq] && !pending_[irq]) {
        pending_[irq] = true;
        ++pend_count_;
        machine().cpu.note_pended();
    }
    line_[irq] = level;
}

void Nvic::pend_exception(unsigned exc) {
    if (exc == kSysTick) {
        systick_pending_ = true;
    } else {
        pending_[exc - 16] = true;
    }
    ++pend_count_;
    machine().cpu.note_pended();
}

unsigned Nvic::next() const {
    if (systick_pending_) return kSysTick;
    // Called at every preemption point: mostly nothing is pending.
    const std::bitset<kIrqs> ready = pending_ & enabled_ & ~active_;
    return ready.none() ? 0 : 16 + unsigned(ready._Find_first());
}

void Nvic::activate(unsigned exc) {
    if (exc == kSysTick) {
        systick_pending_ = false;
        systick_active_ = true;
    } else {
        pending_[exc - 16] = false;
        active_[exc - 16] = true;
    }
}

void Nvic::deactivate(unsigned exc) {
    if (exc == kSysTick) {
        systick_active_ = false;
    } else {
        const unsigned irq = exc - 16;
        active_[irq] = false;
        if (line_[irq]) pending_[irq] = true;  // level still asserted: taken again
    }
}

}  // namespace sim
