/*
 * Stores the remap and line-selection settings that firmware writes and hands them out through
 * getters; nothing here acts on them. An access has its offset checked first, then the clock bit
 * in Rcc, and only then reaches the stored values. Writes are merged under the access mask and cut
 * to the bits kept for that register. A reset signalled by Rcc returns all of them to 0.
 */
#include "chip/afio.h"

#include <iterator>

#include "chip/rcc.h"
#include "core/log.h"

namespace sim {

namespace {
constexpr uint32_t EVCR = 0x00, MAPR = 0x04, EXTICR1 = 0x08, EXTICR4 = 0x14, MAPR2 = 0x1C;
constexpr unsigned kAfioEn = 0;               // RCC_APB2ENR / APB2RSTR bit
constexpr uint32_t kMaprRemaps = 0x001FFFFF;  // SPI1_REMAP .. ADC2_ETRGREG_REMAP
constexpr uint32_t kSwjCfg = 0x07000000;      // write-only (RM0008 9.4.2)
constexpr uint32_t kMapr2Bits = 0x000007E0;   // TIM9..TIM14 and FSMC_NADV remaps

// Misuse of the AFIO.
enum : unsigned { kClockOff, kRuleCount };
constexpr MisuseRule kRules[] = {
    {MisuseRule::Warn, "a write while the peripheral's clock is off is ignored"},
};
static_assert(std::size(kRules) == kRuleCount);
}  // namespace

std::span<const MisuseRule> Afio::misuse_rules() { return kRules; }

Afio::Afio(Rcc &rcc) : RegisterModel("AFIO"), rcc_(rcc) {
    // The callback captures this, so the object must stay at one address for as long as Rcc may
    // call it.
    rcc_.on_reset(Rcc::Bus::APB2, kAfioEn, [this] { reset(); });
}

void Afio::reset() {
    evcr_ = mapr_ = mapr2_ = 0;
    for (uint32_t &e : exticr_) e = 0;
}

uint32_t Afio::exticr(unsigned n) const {
    if (n < 1 || n > 4) fatal("AFIO: no EXTICR%u", n);
    return exticr_[n - 1];
}

uint32_t Afio::read_word(uint32_t off) {
    const bool known = off == EVCR || off == MAPR || (off >= EXTICR1 && off <= EXTICR4) || off == MAPR2;
    if (!known) unmodelled(off, false);
    if (!rcc_.enabled(Rcc::Bus::APB2, kAfioEn)) return 0;
    switch (off) {
    case EVCR: return evcr_;
    // SWJ_CFG is masked out here, so firmware that reads MAPR, sets a remap bit and writes the
    // whole word back stores SWJ_CFG as 0.
    case MAPR: return mapr_ & kMaprRemaps;
    case MAPR2: return mapr2_;
    // Offset 0x10 gives (0x10 - 0x08) / 4 = 2, the entry of EXTICR3.
    default: return exticr_[(off - EXTICR1) / 4];
    }
}

void Afio::write_word(uint32_t off, uint32_t value, uint32_t mask) {
    const bool known = off == EVCR || off == MAPR || (off >= EXTICR1 && off <= EXTICR4) || off == MAPR2;
    if (!known) unmodelled(off, true);
    if (!rcc_.enabled(Rcc::Bus::APB2, kAfioEn)) {
        ignore_unclocked(misuse_, kClockOff, reg_write(off), value, "AFIOEN is off in RCC_APB2ENR");
        return;
    }
    switch (off) {
    case EVCR: evcr_ = merge(evcr_, value, mask) & 0xFF; break;
    case MAPR: mapr_ = merge(mapr_, value, mask) & (kMaprRemaps | kSwjCfg); break;
    case MAPR2: mapr2_ = merge(mapr2_, value, mask) & kMapr2Bits; break;
    default: {
        uint32_t &e = exticr_[(off - EXTICR1) / 4];
        e = merge(e, value, mask) & 0xFFFF;
    }
    }
}

}  // namespace sim
