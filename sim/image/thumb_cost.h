// What an instruction costs on the Cortex-M3, from its encoding (ARMv7-M ARM
// A5: the Thumb instruction set), in the terms of the shared cycle table
// (platform/target/cycle_table.txt, turned into cycle_table.h by the build).
// The image backend classifies every half-word of flash once at load and
// charges the result for each instruction it retires; what depends on the run
// (a taken branch's refill, the flash wait states as programmed, a
// peripheral's bus time) is added there.
#pragma once
#include <cstdint>

namespace sim::image {

struct InsnCost {
    uint8_t cycles = 1;  // without flash waits and without a taken branch's refill
    uint8_t flags = 0;
};

enum : uint8_t {
    kWide = 1u << 0,      // a 32-bit encoding
    kLiteral = 1u << 1,   // reads flash through pc (a literal, a branch table): one flash wait more
    kPrimask = 1u << 2,   // CPS or MSR: may change PRIMASK
    kSleep = 1u << 3,     // WFI or WFE
    kSelfLoop = 1u << 4,  // an unconditional branch to itself
    kHint = 1u << 5,      // the firmware's wait hint (set by the loader, not by the decoder)
    kExclusive = 1u << 6, // LDREX: opens the exclusive monitor
    kStoreExclusive = 1u << 7,  // STREX: closes it, whether it stores or not
    kSpecial = kPrimask | kSleep | kSelfLoop | kHint | kExclusive | kStoreExclusive,
};

// hw2 is the half-word after hw1 (used when hw1 starts a 32-bit encoding).
InsnCost thumb_cost(uint16_t hw1, uint16_t hw2);

// Whether hw1 starts a 32-bit encoding.
constexpr bool thumb_wide(uint16_t hw1) { return (hw1 >> 11) >= 0x1D; }

}  // namespace sim::image
