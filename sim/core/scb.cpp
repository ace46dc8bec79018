/*
 * Translates accesses to the system control block into queries and changes of the NVIC's exception
 * state, keeping no copy of its own. Priority bytes are handled first and allow accesses of any
 * size that fit the range; the remaining registers take whole words only. Requests for a reset or
 * an NMI end the run through fatal().
 */
#include "core/scb.h"

#include "core/log.h"
#include "core/machine.h"

namespace sim {

namespace {

enum : uint32_t { CPUID = 0x00, ICSR = 0x04, AIRCR = 0x0C, SHPR1 = 0x18, SHPR3_END = 0x24 };

// ICSR (PM0056 4.4.3).
enum : uint32_t {
    VECTACTIVE = 0x1FF,
    RETTOBASE = 1u << 11,
    VECTPENDING_SHIFT = 12,
    ISRPENDING = 1u << 22,
    PENDSTCLR = 1u << 25,
    PENDSTSET = 1u << 26,
    PENDSVCLR = 1u << 27,
    PENDSVSET = 1u << 28,
    NMIPENDSET = 1u << 31,
};

// AIRCR (PM0056 4.4.5): writes need VECTKEY; reads give VECTKEYSTAT.
enum : uint32_t {
    VECTKEY = 0x05FAu << 16,
    VECTKEYSTAT = 0xFA05u << 16,
    PRIGROUP_SHIFT = 8,
    SYSRESETREQ = 1u << 2,
    VECTCLRACTIVE = 1u << 1,
    VECTRESET = 1u << 0,
};

constexpr uint32_t kCpuid = 0x411FC231;  // Cortex-M3 r1p1

// SHPR1..3 hold one priority byte for each of exceptions 4..15; these have one.
bool has_priority(unsigned exc) { return exc == 4 || exc == 5 || exc == 6 || exc == 11 || exc == 12 || exc == 14 || exc == 15; }

}  // namespace

uint32_t Scb::icsr() const {
    const Nvic &n = machine().nvic;
    uint32_t v = n.active_exception() & VECTACTIVE;
    // Set with no active exception or just one; a handler that has preempted another reads it as
    // 0.
    if (n.active_count() <= 1) v |= RETTOBASE;
    // Reports the best candidate even when the running priority holds it back. A pending SysTick,
    // number 15, shows up as 0xF000.
    v |= (n.highest_pending() & 0x3FF) << VECTPENDING_SHIFT;
    // Disabled IRQs count as well, since irq_pending_any() does not look at the enable bits.
    if (n.irq_pending_any()) v |= ISRPENDING;
    if (n.pending(Nvic::kSysTick)) v |= PENDSTSET;
    if (n.pending(Nvic::kPendSv)) v |= PENDSVSET;
    return v;
}

void Scb::write_icsr(uint32_t v) {
    Nvic &n = machine().nvic;
    if (v & NMIPENDSET) fatal("SCB_ICSR: NMIPENDSET written; the NMI is not modelled");
    if ((v & PENDSTSET) && (v & PENDSTCLR)) fatal("SCB_ICSR: PENDSTSET and PENDSTCLR written together");
    if ((v & PENDSVSET) && (v & PENDSVCLR)) fatal("SCB_ICSR: PENDSVSET and PENDSVCLR written together");
    // Setting goes through pend_exception(), which also notifies the CPU model; clearing only
    // drops the pending bit.
    if (v & PENDSTSET) n.pend_exception(Nvic::kSysTick);
    if (v & PENDSTCLR) n.clear_pending(Nvic::kSysTick);
    if (v & PENDSVSET) n.pend_exception(Nvic::kPendSv);
    if (v & PENDSVCLR) n.clear_pending(Nvic::kPendSv);
}

void Scb::write_aircr(uint32_t v) {
    if ((v & 0xFFFF0000u) != VECTKEY) return;  // ignored without the key
    if (v & SYSRESETREQ) fatal("SCB_AIRCR: SYSRESETREQ written; a system reset is not modelled");
    if (v & (VECTCLRACTIVE | VECTRESET)) fatal("SCB_AIRCR: VECTCLRACTIVE/VECTRESET are for debug use and not modelled");
    // Writing 0x05FA0500 selects group 5, whose mask is 0xC0, so just the top two priority bits
    // decide preemption.
    machine().nvic.set_prigroup((v >> PRIGROUP_SHIFT) & 7);
}

uint32_t Scb::read(uint32_t off, unsigned size) {
    if (off >= SHPR1 && off + size <= SHPR3_END) {
        const Nvic &n = machine().nvic;
        uint32_t v = 0;
        for (unsigned i = 0; i < size; ++i) {
            // Byte 0 of SHPR1 belongs to exception 4, so offset 0x23 gives 4 + 0x0B = 15, SysTick.
            // Bytes without a priority stay 0 in the result.
            const unsigned exc = 4 + off - SHPR1 + i;
            if (has_priority(exc)) v |= uint32_t(n.priority(exc)) << (8 * i);
        }
        return v;
    }
    if (size != 4) unmodelled(off, false);
    switch (off) {
    case CPUID: return kCpuid;
    case ICSR: return icsr();
    // The upper half reads as 0xFA05, not as the write key, so writing a value back as read has no
    // effect until the key is put in. With group 5 the register reads 0xFA050500.
    case AIRCR: return VECTKEYSTAT | machine().nvic.prigroup() << PRIGROUP_SHIFT;
    default: unmodelled(off, false);
    }
}

void Scb::write(uint32_t off, unsigned size, uint32_t value) {
    if (off >= SHPR1 && off + size <= SHPR3_END) {
        Nvic &n = machine().nvic;
        for (unsigned i = 0; i < size; ++i) {
            const unsigned exc = 4 + off - SHPR1 + i;
            if (has_priority(exc)) n.set_priority(exc, uint8_t(value >> (8 * i)));  // reserved bytes: RAZ/WI
        }
        return;
    }
    if (size != 4) unmodelled(off, true);
    switch (off) {
    case ICSR: write_icsr(value); break;
    case AIRCR: write_aircr(value); break;
    default: unmodelled(off, true);  // CPUID is read-only; VTOR, SCR, CCR, SHCSR and the fault registers are not modelled
    }
}

}  // namespace sim
