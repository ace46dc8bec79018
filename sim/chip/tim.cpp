#include "chip/tim.h"

#include "chip/rcc.h"
#include "core/log.h"
#include "core/machine.h"

namespace sim {

namespace {
constexpr uint32_t CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14, CCMR1 = 0x18,
                   CCMR2 = 0x1C, CCER = 0x20, CNT = 0x24, PSC = 0x28, ARR = 0x2C, CCR1 = 0x34, CCR4 = 0x40,
                   DCR = 0x48, DMAR = 0x4C;
// TIMx_CR1 (RM0008 15.4.1)
constexpr uint32_t CEN = 1u << 0, UDIS = 1u << 1, URS = 1u << 2, OPM = 1u << 3, DIR = 1u << 4, CMS = 3u << 5,
                   ARPE = 1u << 7, CR1_BITS = 0x3FF;
constexpr uint32_t CR2_BITS = 0xF8;            // CCDS, MMS, TI1S (15.4.2)
constexpr uint32_t SMCR_BITS = 0xFFF7, SMS = 7;  // bit 3 is reserved on this family (15.4.3)
// TIMx_DIER (15.4.4): interrupt enables in bits 0..4 and 6, DMA enables above.
constexpr uint32_t DIER_IRQS = 0x005F, DIER_DMA = 0x5F00;
// TIMx_SR (15.4.5): UIF, CC1IF..CC4IF, TIF, CC1OF..CC4OF.
constexpr uint32_t UIF = 1u << 0, SR_BITS = 0x1E5F, SR_IRQS = 0x005F;
// TIMx_EGR (15.4.6)
constexpr uint32_t UG = 1u << 0, EGR_OTHERS = 0x5E;
// TIMx_CCER (15.4.9): CCxE and CCxP; the CCxNP positions are reserved here.
constexpr uint32_t CCER_BITS = 0x3333, CCER_ENABLES = 0x1111;
constexpr uint32_t DCR_BITS = 0x1F1F;

constexpr uint64_t kNsPerSec = 1000000000ull;

const Tim::Config kConfigs[4] = {
    {"TIM2", 0x40000000, 28, 0},
    {"TIM3", 0x40000400, 29, 1},
    {"TIM4", 0x40000800, 30, 2},
    {"TIM5", 0x40000C00, 50, 3},
};

bool known(uint32_t off) {
    return off <= CCER || off == CNT || off == PSC || off == ARR || (off >= CCR1 && off <= CCR4) || off == DCR ||
           off == DMAR;
}
}  // namespace

const Tim::Config &Tim::config(int n) {
    if (n < 2 || n > 5) fatal("TIM: TIM%d is not a general-purpose timer of this chip (2..5)", n);
    return kConfigs[n - 2];
}

Tim::Tim(const Config &cfg, Rcc &rcc) : RegisterModel(cfg.name), cfg_(cfg), rcc_(rcc) {
    // RM0008 7.3.5: TIMxRST in RCC_APB1RSTR returns the timer to its reset state.
    rcc_.on_reset(Rcc::Bus::APB1, cfg_.rcc_bit, [this] { reset(); });
}

bool Tim::clocked() const { return rcc_.enabled(Rcc::Bus::APB1, cfg_.rcc_bit); }

uint16_t Tim::arr_active() const { return (cr1_ & ARPE) ? arr_shadow_ : arr_; }

bool Tim::counting() const {
    // RM0008 15.4.12: "The counter is blocked while the auto-reload value is null."
    return (cr1_ & CEN) && clocked() && machine().clocks.tim_apb1 != 0 && arr_active() != 0;
}

uint16_t Tim::cnt() {
    sync();
    return cnt_;
}

void Tim::reset() {
    machine().sched.cancel(overflow_ev_);
    cr1_ = cr2_ = smcr_ = dier_ = sr_ = 0;
    ccmr1_ = ccmr2_ = ccer_ = dcr_ = dmar_ = 0;
    for (uint32_t &c : ccr_) c = 0;
    psc_ = psc_active_ = arr_ = arr_shadow_ = 0;
    cnt_ = 0;
    psc_cnt_ = 0;
    running_ = false;
    update_irq();
}

uint64_t Tim::ticks_at(Time t) const {
    if (t <= origin_) return 0;
    const uint64_t d = t - origin_;
    // Split so that neither product overflows 64 bits.
    return (d / kNsPerSec) * hz_ + (d % kNsPerSec) * hz_ / kNsPerSec;
}

Time Tim::time_of_tick(uint64_t k) const {
    // The first time at which ticks_at() reaches k.
    const uint64_t rem = k % hz_;
    return origin_ + (k / hz_) * kNsPerSec + (rem * kNsPerSec + hz_ - 1) / hz_;
}

void Tim::sync() {
    if (!running_) return;
    const uint64_t now_tick = ticks_at(machine().sched.now());
    if (now_tick <= tick_) return;
    const uint64_t div = uint64_t(psc_active_) + 1;
    const uint64_t total = psc_cnt_ + (now_tick - tick_);
    const uint64_t limit = cnt_ <= arr_active() ? arr_active() : 0xFFFF;
    // The overflow is an event of its own and has run before any access at
    // its time, so the counter cannot have passed its limit here.
    if (cnt_ + total / div > limit)
        fatal("%s: counter model passed its overflow (cnt %u, +%llu)", name().c_str(), cnt_,
              (unsigned long long)(total / div));
    cnt_ = uint16_t(cnt_ + total / div);
    psc_cnt_ = uint32_t(total % div);
    tick_ = now_tick;
}

void Tim::reschedule(uint64_t start_delay) {
    const Time now = machine().sched.now();
    const uint32_t hz = machine().clocks.tim_apb1;
    if (hz != hz_) {  // a new CK_INT: count its edges from now
        hz_ = hz;
        origin_ = now;
        tick_ = 0;
    }
    const bool run = counting();
    if (run && !running_) tick_ = ticks_at(now) + start_delay;
    running_ = run;
    next_event();
}

void Tim::next_event() {
    Scheduler &s = machine().sched;
    s.cancel(overflow_ev_);
    if (!running_) return;
    const uint64_t div = uint64_t(psc_active_) + 1;
    const uint16_t arr = arr_active();
    const uint32_t limit = cnt_ <= arr ? arr : 0xFFFF;
    const uint64_t increments = uint64_t(limit) - cnt_ + 1;
    overflow_tick_ = tick_ + increments * div - psc_cnt_;
    // Extension: a compare match of an enabled channel (CCRx between the
    // counter and the limit) is an earlier candidate for the next event; the
    // event handler then tells which one it was.
    overflow_ev_ = s.at(time_of_tick(overflow_tick_), [this] { overflow(); });
}

void Tim::overflow() {
    overflow_ev_ = {};
    if (!clocked()) {  // gated off meanwhile: the counter stopped where it was
        running_ = false;
        return;
    }
    const bool at_arr = cnt_ <= arr_active();
    tick_ = overflow_tick_;
    cnt_ = 0;
    psc_cnt_ = 0;
    if (at_arr && !(cr1_ & UDIS)) update_event(false);
    reschedule();
}

void Tim::update_event(bool from_ug) {
    // RM0008 15.3.1: the update event loads the prescaler and the auto-reload
    // shadow from their preload registers.
    psc_active_ = psc_;
    arr_shadow_ = arr_;
    // Extension: CCRx preload registers (OCxPE) load here, and with UDE the
    // update DMA request is raised here.
    if (!(from_ug && (cr1_ & URS))) sr_ |= UIF;
    if (cr1_ & OPM) cr1_ &= ~CEN;  // RM0008 15.4.1 OPM: CEN is cleared at the update event
    ++updates_;
    update_irq();
    for (size_t i = 0; i < update_listeners_.size(); ++i) update_listeners_[i]();
}

void Tim::update_irq() { machine().nvic.set_line(cfg_.irq, (sr_ & dier_ & SR_IRQS) != 0); }

void Tim::check_supported() const {
    if ((cr1_ & CEN) && (cr1_ & (DIR | CMS)))
        fatal("%s: down and centre-aligned counting are not modelled (CR1 0x%03x)", name().c_str(), cr1_);
}

void Tim::write_cr1(uint32_t v) {
    sync();
    const bool was_enabled = cr1_ & CEN;
    cr1_ = v & CR1_BITS;
    check_supported();
    // The counter enable reaches the counter one CK_INT cycle after CEN is
    // written (RM0008 15.3.1: CNT_EN is set 1 clock cycle after CEN).
    reschedule(!was_enabled && (cr1_ & CEN) ? 1 : 0);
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
    if (running_) tick_ = ticks_at(machine().sched.now());
    if (!(cr1_ & UDIS)) update_event(true);
    reschedule();
}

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
    case CNT: return cnt();
    case PSC: return psc_;
    case ARR: return arr_;
    case DCR: return dcr_;
    case EGR: return 0;  // write-only
    default: return ccr_[(off - CCR1) / 4];
    }
}

void Tim::write_word(uint32_t off, uint32_t value, uint32_t mask) {
    if (!known(off) || off == DMAR) unmodelled(off, true);
    if (!clocked()) {
        ++ignored_writes_;
        trace("%s: write of 0x%08x to +0x%02x ignored: TIM%uEN is off in RCC_APB1ENR", name().c_str(), value, off,
              cfg_.rcc_bit + 2);
        return;
    }
    switch (off) {
    case CR1: write_cr1(merge(cr1_, value, mask)); break;
    case CR2: cr2_ = merge(cr2_, value, mask) & CR2_BITS; break;
    case SMCR: {
        const uint32_t v = merge(smcr_, value, mask) & SMCR_BITS;
        if (v & SMS) fatal("%s: slave mode SMS=%u is not modelled", name().c_str(), v & SMS);
        smcr_ = v;
        break;
    }
    case DIER: {
        const uint32_t v = merge(dier_, value, mask) & (DIER_IRQS | DIER_DMA);
        if (v & DIER_DMA) fatal("%s: DIER 0x%04x: DMA requests are not modelled", name().c_str(), v);
        dier_ = v;
        update_irq();
        break;
    }
    case SR:  // rc_w0: a 0 in a written lane clears the flag, a 1 leaves it
        sr_ &= (value | ~mask) & SR_BITS;
        update_irq();
        break;
    case EGR: write_egr(value & mask); break;
    case CCMR1: ccmr1_ = merge(ccmr1_, value, mask) & 0xFFFF; break;
    case CCMR2: ccmr2_ = merge(ccmr2_, value, mask) & 0xFFFF; break;
    case CCER: {
        const uint32_t v = merge(ccer_, value, mask) & CCER_BITS;
        if (v & CCER_ENABLES)
            fatal("%s: CCER 0x%04x: capture/compare channels are not modelled", name().c_str(), v);
        ccer_ = v;
        break;
    }
    case CNT:
        sync();
        cnt_ = uint16_t(merge(cnt_, value, mask));
        reschedule();
        break;
    case PSC: psc_ = uint16_t(merge(psc_, value, mask)); break;  // buffered: loaded at the next update
    case ARR:
        sync();
        arr_ = uint16_t(merge(arr_, value, mask));
        reschedule();
        break;
    case DCR: dcr_ = merge(dcr_, value, mask) & DCR_BITS; break;
    default: {  // CCR1..CCR4. Extension: compare matches reschedule here.
        uint32_t &c = ccr_[(off - CCR1) / 4];
        c = merge(c, value, mask) & 0xFFFF;
    }
    }
}

}  // namespace sim
