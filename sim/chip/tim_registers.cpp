// The Tim model's register interface: reads, and a handler for each register
// written (RM0008 15.4), over the time base (tim.cpp) and the channels
// (tim_channel.cpp).
#include <iterator>

#include "chip/tim.h"
#include "chip/tim_registers.h"
#include "core/idle.h"
#include "core/log.h"
#include "core/machine.h"

namespace sim {

using namespace timx;

namespace {
bool known(uint32_t off) {
    return off <= CCER || off == CNT || off == PSC || off == ARR || (off >= CCR1 && off <= CCR4) || off == DCR ||
           off == DMAR;
}

unsigned ccr_channel(uint32_t off) { return (off - CCR1) / 4 + 1; }

// Misuse of a timer.
enum : unsigned { kClockOff, kNoRequestLine, kRuleCount };
constexpr MisuseRule kRules[] = {
    {MisuseRule::Warn, "a write while the peripheral's clock is off is ignored"},
    {MisuseRule::Warn, "CCxDE of a channel without a DMA request line requests nothing"},
};
static_assert(std::size(kRules) == kRuleCount);
}  // namespace

std::span<const MisuseRule> Tim::misuse_rules() { return kRules; }

uint32_t Tim::read_word(uint32_t off) {
    if (!known(off) || off == DMAR) unmodelled(off, false);  // DMAR: DMA bursts are not modelled
    if (!clocked()) return 0;
    switch (off) {
    case CR1: return cr1_;
    case CR2: return cr2_;
    case SMCR: return smcr_;
    case DIER: return dier_;
    case SR: return sr_;
    case CCMR1: return ccmr1_;
    case CCMR2: return ccmr2_;
    case CCER: return ccer_;
    case CNT: idle::timed_read(); return cnt();
    case PSC: return psc_;
    case ARR: return arr_;
    case DCR: return dcr_;
    case EGR: return 0;  // write-only
    default: return read_ccr(ccr_channel(off));
    }
}

uint16_t Tim::read_ccr(unsigned x) {
    if (!output(x)) {  // RM0008 15.4.5: reading the captured value clears CCxIF
        sr_ &= ~ccif(x);
        update_irq();
    }
    return ch_[x - 1].ccr;
}

void Tim::write_word(uint32_t off, uint32_t value, uint32_t mask) {
    if (!known(off) || off == DMAR) unmodelled(off, true);
    if (!clocked()) {
        ignore_unclocked(misuse_, kClockOff, reg_write(off), value,
                         strprintf("TIM%uEN is off in RCC_APB1ENR", cfg_.rcc_bit + 2));
        return;
    }
    switch (off) {
    case CR1: write_cr1(value, mask); break;
    case CR2: cr2_ = merge(cr2_, value, mask) & CR2_BITS; break;
    case SMCR: write_smcr(value, mask); break;
    case DIER: write_dier(value, mask); break;
    case SR: write_sr(value, mask); break;
    case EGR: write_egr(value & mask); break;
    case CCMR1: write_ccmr(1, value, mask); break;
    case CCMR2: write_ccmr(3, value, mask); break;
    case CCER: write_ccer(value, mask); break;
    case CNT: write_cnt(value, mask); break;
    case PSC: psc_ = uint16_t(merge(psc_, value, mask)); break;  // buffered: loaded at the next update
    case ARR: write_arr(value, mask); break;
    case DCR: dcr_ = merge(dcr_, value, mask) & DCR_BITS; break;
    default: write_ccr(ccr_channel(off), value, mask); break;
    }
}

void Tim::check_supported() const {
    if ((cr1_ & CEN) && (cr1_ & (DIR | CMS)))
        fatal("%s: down and centre-aligned counting are not modelled (CR1 0x%03x)", name().c_str(), cr1_);
}

void Tim::write_cr1(uint32_t value, uint32_t mask) {
    const uint32_t v = merge(cr1_, value, mask);
    sync();
    const bool was_enabled = cr1_ & CEN;
    cr1_ = v & CR1_BITS;
    check_supported();
    // The counter enable reaches the counter one CK_INT cycle after CEN is
    // written (RM0008 15.3.1: CNT_EN is set 1 clock cycle after CEN).
    reschedule(!was_enabled && (cr1_ & CEN) ? 1 : 0);
}

void Tim::write_smcr(uint32_t value, uint32_t mask) {
    const uint32_t v = merge(smcr_, value, mask) & SMCR_BITS;
    if (v & SMS) fatal("%s: slave mode SMS=%u is not modelled", name().c_str(), v & SMS);
    smcr_ = v;
}

void Tim::write_dier(uint32_t value, uint32_t mask) {
    const uint32_t v = merge(dier_, value, mask) & (DIER_IRQS | DIER_DMA);
    if (v & TDE) fatal("%s: DIER 0x%04x: trigger DMA requests are not modelled", name().c_str(), v);
    if ((v & UDE) && !up_dma_)
        fatal("%s: DIER 0x%04x: its DMA requests go to DMA2, which is not modelled", name().c_str(), v);
    for (unsigned x = 1; x <= 4; ++x)
        if ((v & ccde(x)) && !ch_[x - 1].dma) {
            if (cfg_.rcc_bit == 3)
                fatal("%s: DIER 0x%04x: CC%u's DMA requests go to DMA2, which is not modelled", name().c_str(), v, x);
            misuse_(kNoRequestLine, "%s: DIER 0x%04x: CC%u has no DMA1 request line (RM0008 13.3.7): no request is made",
                    name().c_str(), v, x);
        }
    dier_ = v;
    check_channels();
    update_dma_lines();
    update_irq();
}

void Tim::write_sr(uint32_t value, uint32_t mask) {
    sr_ &= (value | ~mask) & SR_BITS;  // rc_w0: a 0 in a written lane clears the flag, a 1 leaves it
    update_irq();
}

void Tim::write_egr(uint32_t v) {
    if (v & EGR_OTHERS)
        fatal("%s: EGR 0x%02x: capture/compare and trigger event generation are not modelled", name().c_str(), v);
    if (!(v & UG)) return;
    sync();
    // RM0008 15.4.6: UG re-initialises the counter and the prescaler counter,
    // and with UDIS = 0 generates an update event.
    cnt_ = 0;
    psc_cnt_ = 0;
    std::vector<Dma::RequestLine *> requests;
    if (running_) {
        tick_ = ck_.ticks_at(machine().sched.now());
        start_match_ = true;  // the re-initialised counter holds 0 from here
    }
    if (!(cr1_ & UDIS)) update_event(true, &requests);
    update_outputs();
    update_irq();
    reschedule();
    for (Dma::RequestLine *r : requests) r->raise();
}

void Tim::write_ccmr(unsigned first, uint32_t value, uint32_t mask) {
    sync();
    uint32_t &r = first == 1 ? ccmr1_ : ccmr2_;
    uint32_t v = merge(r, value, mask) & 0xFFFF;
    // RM0008 15.4.7: CCxS is writable only while the channel is off in CCER.
    for (unsigned k = 0; k < 2; ++k)
        if (enabled(first + k)) v = (v & ~(CCMR_CCS << (8 * k))) | (r & (CCMR_CCS << (8 * k)));
    const uint32_t was_output = (output(first) ? 1 : 0) | (output(first + 1) ? 2 : 0);
    r = v;
    for (unsigned k = 0; k < 2; ++k)  // an output's compare value in force starts from its register
        if (!(was_output >> k & 1) && output(first + k)) ch_[first + k - 1].active = ch_[first + k - 1].ccr;
    check_channels();
    update_outputs();
    next_event();
}

void Tim::write_ccer(uint32_t value, uint32_t mask) {
    sync();
    ccer_ = merge(ccer_, value, mask) & CCER_BITS;
    check_channels();
    update_outputs();
}

void Tim::write_cnt(uint32_t value, uint32_t mask) {
    sync();
    cnt_ = uint16_t(merge(cnt_, value, mask));
    update_outputs();
    reschedule();
}

void Tim::write_arr(uint32_t value, uint32_t mask) {
    sync();
    arr_ = uint16_t(merge(arr_, value, mask));
    // RM0008 15.3.1: without ARPE the preload register's content goes to the
    // shadow register permanently, so it stays in force when ARPE is set.
    if (!(cr1_ & ARPE)) arr_shadow_ = arr_;
    reschedule();
}

void Tim::write_ccr(unsigned x, uint32_t value, uint32_t mask) {
    if (!output(x)) return;  // a capture register is read-only
    Channel &c = ch_[x - 1];
    sync();
    c.ccr = uint16_t(merge(c.ccr, value, mask));
    if (!(ccmr_byte(x) & CCMR_OCPE)) {  // without OCxPE the write acts at once
        c.active = c.ccr;
        update_outputs();
        next_event();
    }
}

}  // namespace sim
