/*
 * Maps the system control registers onto the simulator's state. Only CCR is stored here; ICSR,
 * AIRCR and the handler priorities are views of the machine's Nvic, so a change made there shows
 * at the next read. read() and write() first deal with CCR and the priority bytes, which accept
 * narrow accesses, and then require a full word for the rest. Requests for behaviour that is not
 * modelled go to fatal() or unmodelled(), while misuse goes through the rule table.
 */
#include "core/scb.h"

#include <iterator>

#include "core/log.h"
#include "core/machine.h"

namespace sim {

namespace {

// SHPR3_END is the first offset past the priority bytes: 0x18 up to 0x23 holds twelve of them, for
// exceptions 4 to 15.
enum : uint32_t { CPUID = 0x00, ICSR = 0x04, AIRCR = 0x0C, CCR = 0x14, SHPR1 = 0x18, SHPR3_END = 0x24 };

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
    // The two keys differ, so a value read from AIRCR cannot be written back as it is: its upper
    // half must first be replaced with VECTKEY.
    VECTKEY = 0x05FAu << 16,
    VECTKEYSTAT = 0xFA05u << 16,
    PRIGROUP_SHIFT = 8,
    SYSRESETREQ = 1u << 2,
    VECTCLRACTIVE = 1u << 1,
    VECTRESET = 1u << 0,
};

// CCR (PM0056 4.4.7). The simulator keeps STKALIGN and BFHFNMIGN; the host
// backend runs no instructions, so the traps and the thread-mode controls
// cannot take effect.
enum : uint32_t {
    NONBASETHRDENA = 1u << 0,
    USERSETMPEND = 1u << 1,
    UNALIGN_TRP = 1u << 3,
    DIV_0_TRP = 1u << 4,
    BFHFNMIGN = 1u << 8,
    STKALIGN = 1u << 9,
    // The bits that are not reserved, 0x31B in all; write_ccr() warns about others and drops them.
    CCR_BITS = NONBASETHRDENA | USERSETMPEND | UNALIGN_TRP | DIV_0_TRP | BFHFNMIGN | STKALIGN,
};

constexpr uint32_t kCpuid = 0x411FC231;  // Cortex-M3 r1p1

// Misuse of the SCB (PM0056 4.4; ARMv7-M B3.2: reserved bits and bytes of the
// system control space read as zero and ignore writes).
enum : unsigned { kBothSetAndClear, kDebugReset, kReadOnly, kNoKey, kReservedBytes, kReservedBits, kRuleCount };
constexpr MisuseRule kRules[] = {
    {MisuseRule::Stop, "a pending bit set and cleared in one ICSR write is unpredictable"},
    {MisuseRule::Stop, "VECTCLRACTIVE and VECTRESET are unpredictable outside debug state"},
    {MisuseRule::Warn, "a write to a read-only register is ignored"},
    {MisuseRule::Warn, "an AIRCR write without VECTKEY is ignored"},
    {MisuseRule::Warn, "reserved bytes read as zero and ignore writes"},
    {MisuseRule::Warn, "reserved bits read as zero and ignore writes"},
};
static_assert(std::size(kRules) == kRuleCount);

// SHPR1..3 hold one priority byte for each of exceptions 4..15; these have one.
bool has_priority(unsigned exc) { return exc == 4 || exc == 5 || exc == 6 || exc == 11 || exc == 12 || exc == 14 || exc == 15; }

}  // namespace

Scb::Scb() : Peripheral("SCB"), misuse_("SCB", kRules) {}

uint32_t Scb::icsr() const {
    const Nvic &n = machine().nvic;
    uint32_t v = n.active_exception() & VECTACTIVE;
    // Also set when nothing is active. With SysTick as the only active exception and nothing
    // pending, the register reads 0x800 | 15 = 0x80F.
    if (n.active_count() <= 1) v |= RETTOBASE;
    v |= (n.highest_pending() & 0x3FF) << VECTPENDING_SHIFT;
    // Counts IRQs that are pending but disabled, unlike highest_pending(), so this bit can be set
    // while VECTPENDING is 0.
    if (n.irq_pending_any()) v |= ISRPENDING;
    if (n.pending(Nvic::kSysTick)) v |= PENDSTSET;
    if (n.pending(Nvic::kPendSv)) v |= PENDSVSET;
    return v;
}

void Scb::write_icsr(uint32_t v) {
    Nvic &n = machine().nvic;
    if (v & NMIPENDSET) fatal("SCB_ICSR: NMIPENDSET written; the NMI is not modelled");
    if ((v & PENDSTSET) && (v & PENDSTCLR))
        misuse_(kBothSetAndClear, "SCB_ICSR: PENDSTSET and PENDSTCLR written together");
    if ((v & PENDSVSET) && (v & PENDSVCLR))
        misuse_(kBothSetAndClear, "SCB_ICSR: PENDSVSET and PENDSVCLR written together");
    // Zero bits change nothing, so one exception can be pended without touching the other. Setting
    // goes through pend_exception(), which also notifies the CPU; clearing only drops the bit.
    if (v & PENDSTSET) n.pend_exception(Nvic::kSysTick);
    if (v & PENDSTCLR) n.clear_pending(Nvic::kSysTick);
    if (v & PENDSVSET) n.pend_exception(Nvic::kPendSv);
    if (v & PENDSVCLR) n.clear_pending(Nvic::kPendSv);
}

void Scb::write_aircr(uint32_t v) {
    // The key is checked before any other bit, so a write without it has no effect at all, even
    // with SYSRESETREQ set.
    if ((v & 0xFFFF0000u) != VECTKEY) {
        misuse_(kNoKey, "SCB_AIRCR: 0x%08x written without VECTKEY 0x05FA in bits 31:16: ignored", v);
        return;
    }
    if (v & SYSRESETREQ) fatal("SCB_AIRCR: SYSRESETREQ written; a system reset is not modelled");
    if (v & (VECTCLRACTIVE | VECTRESET))
        misuse_(kDebugReset,
                "SCB_AIRCR: VECTCLRACTIVE/VECTRESET written; they are for a debugger with the core halted");
    // A write of 0x05FA0300 sets PRIGROUP to 3, which later reads back as 0xFA050300.
    machine().nvic.set_prigroup((v >> PRIGROUP_SHIFT) & 7);
}

// CCR keeps its bits; its upper half is reserved. Upstream libopencm3's
// nvic_set_priority() writes the "priorities" of the NMI and HardFault (whose
// priorities are fixed) as bytes at 0xE000ED16 and 0xE000ED17: the chip
// ignores them.
void Scb::write_ccr(uint32_t off, unsigned size, uint32_t value) {
    const unsigned first = off - CCR, shift = 8 * first;
    if (first >= 2) {
        misuse_(kReservedBytes,
                "SCB: %u-bit write of 0x%x to 0x%08x, the reserved upper half of SCB_CCR (the NMI's and "
                "HardFault's priorities are fixed): ignored",
                size * 8, value, kBase + off);
        return;
    }
    // Selects the bits this write covers. A byte 0x02 at offset 0x15 gives shift 8 and lanes
    // 0xFF00, so STKALIGN is set, BFHFNMIGN is cleared and the low byte is kept. A word is handled
    // apart because shifting a 32-bit value by 32 is undefined.
    const uint32_t lanes = size == 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1) << shift;
    const uint32_t v = (ccr_ & ~lanes) | ((value << shift) & lanes);
    if (v & ~CCR_BITS) misuse_(kReservedBits, "SCB_CCR: reserved bits 0x%08x written as 1: ignored", v & ~CCR_BITS);
    if (v & (NONBASETHRDENA | USERSETMPEND | UNALIGN_TRP | DIV_0_TRP))
        fatal(
            "SCB_CCR: 0x%08x: NONBASETHRDENA, USERSETMPEND and the unaligned and divide-by-zero traps are not "
            "modelled",
            v);
    ccr_ = v & CCR_BITS;
}

uint32_t Scb::read(uint32_t off, unsigned size) {
    // The bounds admit a word only at CCR itself, so that case needs no shift and avoids an
    // undefined shift by 32 in the mask.
    if (off >= CCR && off < SHPR1 && off % size == 0 && off + size <= SHPR1)
        return size == 4 ? ccr_ : (ccr_ >> (8 * (off - CCR))) & ((1u << (8 * size)) - 1);
    if (off >= SHPR1 && off + size <= SHPR3_END) {
        const Nvic &n = machine().nvic;
        uint32_t v = 0;
        for (unsigned i = 0; i < size; ++i) {
            // Offset 0x22 gives 4 + 0x22 - 0x18 = 14, PendSV. Bytes without a priority stay zero
            // in the result.
            const unsigned exc = 4 + off - SHPR1 + i;
            if (has_priority(exc)) v |= uint32_t(n.priority(exc)) << (8 * i);
        }
        return v;
    }
    if (size != 4) unmodelled(off, false);
    switch (off) {
    case CPUID: return kCpuid;
    case ICSR: return icsr();
    case AIRCR: return VECTKEYSTAT | machine().nvic.prigroup() << PRIGROUP_SHIFT;
    default: unmodelled(off, false);
    }
}

void Scb::write(uint32_t off, unsigned size, uint32_t value) {
    if (off >= SHPR1 && off + size <= SHPR3_END) {
        Nvic &n = machine().nvic;
        for (unsigned i = 0; i < size; ++i) {
            const unsigned exc = 4 + off - SHPR1 + i;
            const uint8_t byte = uint8_t(value >> (8 * i));
            // A word write cannot leave out the reserved lanes, so zeros there pass quietly:
            // 0x00F00000 to SHPR3 sets PendSV without a warning. A narrower write that covers a
            // reserved byte is reported even when it is zero.
            if (has_priority(exc))
                n.set_priority(exc, byte);
            else if (byte || size < 4)
                misuse_(kReservedBytes,
                        "SCB: write of 0x%02x to 0x%08x, the reserved priority byte of exception %u: ignored", byte,
                        kBase + off + i, exc);
        }
        return;
    }
    if (off >= CCR && off < SHPR1 && off % size == 0 && off + size <= SHPR1) return write_ccr(off, size, value);
    if (size != 4) unmodelled(off, true);
    switch (off) {
    case CPUID: misuse_(kReadOnly, "SCB_CPUID: write of 0x%08x to the read-only CPUID: ignored", value); break;
    case ICSR: write_icsr(value); break;
    case AIRCR: write_aircr(value); break;
    default: unmodelled(off, true);  // VTOR, SCR, SHCSR and the fault registers are not modelled
    }
}

}  // namespace sim
