#include "image/thumb_cost.h"

#include "cycle_table.h"

namespace sim::image {

namespace {

namespace c = cycles;

InsnCost cost(unsigned n, uint8_t flags = 0) { return {uint8_t(n), flags}; }

// A5.2: 16-bit encodings.
InsnCost narrow(uint16_t hw) {
    const unsigned popcount8 = unsigned(__builtin_popcount(hw & 0xFF));
    if ((hw >> 14) == 0) return cost(c::alu);                    // shift, add, subtract, move, compare
    if ((hw >> 10) == 0x10) return cost(c::alu);                 // data processing (MUL: 1 on the M3)
    if ((hw >> 10) == 0x11) return cost(c::alu);                 // high-register ops, BX, BLX
    if ((hw >> 11) == 0x09) return cost(c::load, kLiteral);      // LDR (literal)
    if ((hw >> 12) == 0x5) return cost((hw & 0x0800) || (hw & 0x0E00) == 0x0600 ? c::load : c::store);
    if ((hw >> 13) == 0x3) return cost(hw & 0x0800 ? c::load : c::store);  // LDR/STR(B) immediate
    if ((hw >> 12) == 0x8 || (hw >> 12) == 0x9) return cost(hw & 0x0800 ? c::load : c::store);  // LDRH/STRH, sp
    if ((hw >> 12) == 0xA) return cost(c::alu);                  // ADR, ADD sp
    if ((hw >> 12) == 0xB) {                                     // A5.2.5 miscellaneous
        if ((hw & 0x0600) == 0x0400)                             // PUSH, POP
            return cost(c::multiple + popcount8 + ((hw >> 8) & 1));
        if ((hw & 0xFFE8) == 0xB660) return cost(c::alu, kPrimask);  // CPS
        if ((hw & 0xFF00) == 0xBF00 && (hw & 0xF) == 0) {        // hints
            const unsigned op = (hw >> 4) & 0xF;
            return cost(c::alu, op == 2 || op == 3 ? kSleep : 0);
        }
        return cost(c::alu);                                     // CBZ, extends, REV, IT, BKPT
    }
    if ((hw >> 12) == 0xC) return cost(c::multiple + popcount8);  // LDM, STM
    if ((hw >> 12) == 0xD) return cost(c::alu, (hw & 0x0FFF) == 0x0EFE ? kSelfLoop : 0);  // B<c>, UDF, SVC
    if ((hw >> 11) == 0x1C) return cost(c::alu, (hw & 0x7FF) == 0x7FE ? kSelfLoop : 0);   // B
    return cost(c::alu);
}

// A5.3: 32-bit encodings.
InsnCost wide(uint16_t hw1, uint16_t hw2) {
    const unsigned op1 = (hw1 >> 11) & 3, op2 = (hw1 >> 4) & 0x7F, rn = hw1 & 0xF;
    if (op1 == 1) {
        if ((op2 & 0x64) == 0x00)  // LDM, STM, PUSH.W, POP.W
            return cost(c::multiple + unsigned(__builtin_popcount(hw2)), kWide);
        if ((op2 & 0x64) == 0x04) {  // dual, exclusive, table branch
            if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) return cost(c::table_branch, kWide | kLiteral);
            if ((hw1 & 0xFFF0) == 0xE850) return cost(c::load, kWide | kExclusive);  // LDREX
            if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0x00C0) == 0x0040)
                return cost(c::load, kWide | kExclusive);  // LDREXB, LDREXH
            if ((hw1 & 0xFFF0) == 0xE840 || ((hw1 & 0xFFF0) == 0xE8C0 && (hw2 & 0x00C0) == 0x0040))
                return cost(c::store, kWide | kStoreExclusive);  // STREX, STREXB, STREXH
            if ((hw1 & 0xFFE0) == 0xE8C0) return cost(hw1 & 0x0010 ? c::load : c::store, kWide);
            return cost(c::dual, uint8_t(kWide | ((hw1 & 0x0010) && rn == 15 ? kLiteral : 0)));  // LDRD/STRD
        }
        return cost(c::alu, kWide);  // data processing (shifted register); coprocessor ones fault
    }
    if (op1 == 2) {
        if (!(hw2 & 0x8000)) return cost(c::alu, kWide);  // data processing (immediate)
        const unsigned b = (hw2 >> 12) & 7;
        if ((b & 5) == 0) {  // A5.3.4: conditional branch and miscellaneous control
            if ((op2 & 0x38) != 0x38) return cost(c::alu, kWide);                 // B<c>.W
            if (op2 == 0x38 || op2 == 0x39) return cost(c::alu, kWide | kPrimask);  // MSR
            if (op2 == 0x3A) {                                                   // hints
                const unsigned hint = hw2 & 0xFF;
                return cost(c::alu, uint8_t(kWide | (hint == 2 || hint == 3 ? kSleep : 0)));
            }
            if (op2 == 0x3B) {  // CLREX, DSB, DMB, ISB
                const unsigned op = (hw2 >> 4) & 0xF;
                if (op == 4) return cost(c::dsb, kWide);
                if (op == 5) return cost(c::dmb, kWide);
                if (op == 6) return cost(c::isb, kWide);
            }
            return cost(c::alu, kWide);  // MRS, CLREX, UDF
        }
        // B.W (T4) and BL: a B.W with offset -4 branches to itself.
        const bool self = (b & 5) == 1 && (hw1 & 0x07FF) == 0x07FF && (hw2 & 0x2FFF) == 0x2FFE && (hw1 & 0x0400);
        return cost(c::alu, uint8_t(kWide | (self ? kSelfLoop : 0)));
    }
    // op1 == 3
    if ((hw1 & 0xFE00) == 0xF800) {  // load and store single
        if (hw1 & 0x0010) return cost(c::load, uint8_t(kWide | (rn == 15 ? kLiteral : 0)));
        return cost(c::store, kWide);
    }
    if ((hw1 & 0xFF80) == 0xFB00) {  // MUL, MLA, MLS
        const unsigned ra = hw2 >> 12, op = (hw2 >> 4) & 3;
        if (((hw1 >> 4) & 7) == 0 && op == 0 && ra == 15) return cost(c::alu, kWide);
        return cost(op == 1 ? c::mls : c::mla, kWide);
    }
    if ((hw1 & 0xFF80) == 0xFB80) {  // long multiply, divide
        switch ((hw1 >> 4) & 7) {
        case 0: return cost(c::smull, kWide);
        case 1: return cost(c::sdiv, kWide);
        case 2: return cost(c::umull, kWide);
        case 3: return cost(c::udiv, kWide);
        case 4: return cost(c::smlal, kWide);
        case 6: return cost(c::umlal, kWide);
        default: return cost(c::alu, kWide);
        }
    }
    return cost(c::alu, kWide);  // data processing (register); coprocessor ones fault
}

}  // namespace

InsnCost thumb_cost(uint16_t hw1, uint16_t hw2) { return thumb_wide(hw1) ? wide(hw1, hw2) : narrow(hw1); }

}  // namespace sim::image
