// Nested vectored interrupt controller (PM0056 4.3), holding the state of every
// exception the core can take: the 68 IRQs and the system exceptions PendSV
// and SysTick, whose pending bits and priorities the SCB's registers reach.
//
// Priorities are 8-bit values of which the F1 implements the top 4 bits; the
// lower value wins. AIRCR's PRIGROUP splits a value into a group priority and
// a sub-priority (PM0056 4.4.5): only a higher group priority preempts a
// running handler, and among the pending ones the taken one has the lowest
// value, then the lowest exception number.
//
// Peripheral interrupt lines are levels: a rising line sets the pending bit,
// and a line still high when its handler returns pends it again.
//
// The bits and priority bytes of IRQs the chip does not have (68 and up) read
// as zero and ignore writes, as does STIR for them; STIR is write-only and
// reads as zero (upstream libopencm3 writes it with `NVIC_STIR |= n`). Each of
// these is a warning (nvic.cpp's table).
#pragma once
#include <bitset>
#include <cstdint>

#include "core/bus.h"
#include "core/misuse.h"

namespace sim {

class Nvic : public Peripheral {
public:
    static constexpr unsigned kIrqs = 68;
    static constexpr unsigned kExceptions = 16 + kIrqs;  // exception n + 16 is IRQ n
    static constexpr unsigned kSvCall = 11, kPendSv = 14, kSysTick = 15;
    static constexpr uint32_t kBase = 0xE000E100, kSize = 0x3F0;
    static constexpr uint32_t kStirAddr = 0xE000EF00;  // NVIC_STIR, apart from the others
    static constexpr int kThreadPriority = 256;        // below every configurable priority

    Nvic();
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    // The software trigger register, to be mapped at kStirAddr.
    Peripheral &stir() { return stir_; }

    // Peripheral side.
    void set_line(unsigned irq, bool level);
    void pend_exception(unsigned exc);  // 11 SVCall, 14 PendSV, 15 SysTick, 16 + n for IRQ n
    void clear_pending(unsigned exc);
    bool pending(unsigned exc) const { return pending_[exc]; }
    // Virtual time at which exc last became pending (interrupt latency).
    uint64_t pended_at(unsigned exc) const { return pended_at_[exc]; }

    // SCB side: priority bytes as read back (top 4 bits), and PRIGROUP.
    uint8_t priority(unsigned exc) const { return priority_[exc]; }
    void set_priority(unsigned exc, uint8_t value) { priority_[exc] = value & 0xF0; }
    unsigned prigroup() const { return prigroup_; }
    void set_prigroup(unsigned g) { prigroup_ = g & 7; }
    // The part of exc's priority that decides preemption.
    int group_priority(unsigned exc) const { return priority_[exc] & group_mask(); }

    // CPU side. next(): the exception to take now, or 0: the pending, enabled
    // one of highest priority, if its group priority is higher than the
    // running priority. activate() and deactivate() nest strictly.
    unsigned next() const;
    void activate(unsigned exc);
    void deactivate(unsigned exc);
    // Group priority of the innermost active exception; kThreadPriority when none.
    int running_priority() const;
    unsigned active_exception() const { return depth_ ? stack_[depth_ - 1] : 0; }
    unsigned active_count() const { return depth_; }
    // The pending, enabled exception of highest priority, whether or not it
    // can preempt now (ICSR.VECTPENDING); 0 when none.
    unsigned highest_pending() const;
    bool irq_pending_any() const;
    // Whether any exception is pending and enabled and not active: the CPU's
    // check at every preemption point, which mostly finds none.
    bool any_ready() const { return (pending_ & enabled_ & ~active_).any(); }

    bool enabled(unsigned irq) const { return enabled_[16 + irq]; }
    bool pending_irq(unsigned irq) const { return pending_[16 + irq]; }
    uint64_t pend_count() const { return pend_count_; }

private:
    class Stir : public Peripheral {
    public:
        explicit Stir(Nvic &n) : Peripheral("NVIC_STIR"), nvic_(n) {}
        uint32_t read(uint32_t offset, unsigned size) override;
        void write(uint32_t offset, unsigned size, uint32_t value) override;

    private:
        Nvic &nvic_;
    };

    uint8_t group_mask() const { return uint8_t(0xFF << (prigroup_ + 1)); }
    void pend(unsigned exc);

    std::bitset<kExceptions> enabled_, pending_, active_;
    std::bitset<kIrqs> line_;
    uint8_t priority_[kExceptions] = {};
    uint64_t pended_at_[kExceptions] = {};
    unsigned prigroup_ = 0;
    uint8_t stack_[kExceptions] = {};  // active exceptions, outermost first
    unsigned depth_ = 0;
    uint64_t pend_count_ = 0;
    Stir stir_{*this};
    Misuse misuse_;
};

}  // namespace sim
