#include "chip/tim.h"

#include <iterator>

#include "chip/afio.h"
#include "chip/gpio.h"
#include "chip/rcc.h"
#include "core/idle.h"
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
constexpr uint32_t UDE = 1u << 8, TDE = 1u << 14, CCDS = 1u << 3;
constexpr uint32_t ccif(unsigned x) { return 1u << x; }         // CCxIF, and CCxIE in DIER
constexpr uint32_t ccof(unsigned x) { return 1u << (8 + x); }   // CCxOF
constexpr uint32_t ccde(unsigned x) { return 1u << (8 + x); }   // CCxDE in DIER
// OCxM (RM0008 15.4.7)
enum : unsigned { OCM_FROZEN, OCM_ACTIVE, OCM_INACTIVE, OCM_TOGGLE, OCM_FORCE_LOW, OCM_FORCE_HIGH, OCM_PWM1, OCM_PWM2 };
// TIMx_EGR (15.4.6)
constexpr uint32_t UG = 1u << 0, EGR_OTHERS = 0x5E;
// TIMx_CCER (15.4.9): CCxE and CCxP; the CCxNP positions are reserved here.
constexpr uint32_t CCER_BITS = 0x3333;
constexpr uint32_t DCR_BITS = 0x1F1F;

constexpr uint64_t kNsPerSec = 1000000000ull;

const Tim::Config kConfigs[4] = {
    {"TIM2", 0x40000000, 28, 0},
    {"TIM3", 0x40000400, 29, 1},
    {"TIM4", 0x40000800, 30, 2},
    {"TIM5", 0x40000C00, 50, 3},
};

// Default pins of CH1..CH4 (port, pin), by timer (RM0008 9.3.7, 9.3.8 and the
// data sheet's pin table).
struct DefaultPin {
    char port;
    unsigned pin;
};
const DefaultPin kPins[4][4] = {
    {{'A', 0}, {'A', 1}, {'A', 2}, {'A', 3}},
    {{'A', 6}, {'A', 7}, {'B', 0}, {'B', 1}},
    {{'B', 6}, {'B', 7}, {'B', 8}, {'B', 9}},
    {{'A', 0}, {'A', 1}, {'A', 2}, {'A', 3}},
};
// TIM2_REMAP bit 0 moves CH1/CH2 to PA15/PB3, bit 1 CH3/CH4 to PB10/PB11.
const DefaultPin kTim2Remapped[4] = {{'A', 15}, {'B', 3}, {'B', 10}, {'B', 11}};
constexpr unsigned kTim2RemapShift = 8, kTim3RemapShift = 10, kTim4RemapBit = 12;

// DMA1 channels of the update request and of CH1..CH4 (0: none), by timer
// (RM0008 13.3.7 table 78).
const unsigned kDmaUp[4] = {2, 3, 7, 0};
const unsigned kDmaCh[4][4] = {{5, 7, 1, 7}, {6, 0, 2, 3}, {1, 4, 5, 0}, {0, 0, 0, 0}};
const char *const kDmaNames[4][5] = {{"TIM2_UP", "TIM2_CH1", "TIM2_CH2", "TIM2_CH3", "TIM2_CH4"},
                                     {"TIM3_UP", "TIM3_CH1", "TIM3_CH2", "TIM3_CH3", "TIM3_CH4"},
                                     {"TIM4_UP", "TIM4_CH1", "TIM4_CH2", "TIM4_CH3", "TIM4_CH4"},
                                     {"TIM5_UP", "TIM5_CH1", "TIM5_CH2", "TIM5_CH3", "TIM5_CH4"}};

bool known(uint32_t off) {
    return off <= CCER || off == CNT || off == PSC || off == ARR || (off >= CCR1 && off <= CCR4) || off == DCR ||
           off == DMAR;
}

// Misuse of a timer.
enum : unsigned { kClockOff, kNoRequestLine, kRuleCount };
constexpr MisuseRule kRules[] = {
    {MisuseRule::Warn, "a write while the peripheral's clock is off is ignored"},
    {MisuseRule::Warn, "CCxDE of a channel without a DMA request line requests nothing"},
};
static_assert(std::size(kRules) == kRuleCount);
}  // namespace

std::span<const MisuseRule> Tim::misuse_rules() { return kRules; }

const Tim::Config &Tim::config(int n) {
    if (n < 2 || n > 5) fatal("TIM: TIM%d is not a general-purpose timer of this chip (2..5)", n);
    return kConfigs[n - 2];
}

Tim::Tim(const Config &cfg, Rcc &rcc, Dma &dma, std::array<Gpio *, 5> ports, const Afio *afio)
    : RegisterModel(cfg.name), cfg_(cfg), rcc_(rcc), ports_(ports), afio_(afio) {
    // RM0008 7.3.5: TIMxRST in RCC_APB1RSTR returns the timer to its reset state.
    rcc_.on_reset(Rcc::Bus::APB1, cfg_.rcc_bit, [this] { reset(); });
    const unsigned t = cfg_.rcc_bit;  // 0..3 for TIM2..TIM5
    if (kDmaUp[t]) up_dma_ = &dma.request_line(kDmaUp[t], kDmaNames[t][0]);
    for (unsigned x = 1; x <= 4; ++x) {
        if (kDmaCh[t][x - 1]) ch_[x - 1].dma = &dma.request_line(kDmaCh[t][x - 1], kDmaNames[t][x]);
        // TIx: the level of the channel's pin, at each of the pins it can be remapped to.
        auto watch = [&](char port, unsigned pin) {
            Gpio *g = ports_[unsigned(port - 'A')];
            if (!g) return;
            g->on_change(pin, [this, x, g, pin](bool level) {
                const PinRef now = pin_of(x);
                if (now.port == g && now.pin == pin) ti_edge(x, level);
            });
        };
        watch(kPins[t][x - 1].port, kPins[t][x - 1].pin);
        if (t == 0) watch(kTim2Remapped[x - 1].port, kTim2Remapped[x - 1].pin);
    }
}

const Tim::Channel &Tim::chan(unsigned x) const {
    if (x < 1 || x > 4) fatal("%s: no channel %u (1..4)", name().c_str(), x);
    return ch_[x - 1];
}

unsigned Tim::ccs(unsigned x) const { return ((x <= 2 ? ccmr1_ : ccmr2_) >> (8 * ((x - 1) % 2))) & 3; }

unsigned Tim::ocm(unsigned x) const { return ((x <= 2 ? ccmr1_ : ccmr2_) >> (8 * ((x - 1) % 2) + 4)) & 7; }

Tim::PinRef Tim::pin_of(unsigned x) const {
    const unsigned t = cfg_.rcc_bit;
    DefaultPin p = kPins[t][x - 1];
    if (t == 0 && afio_) {
        const unsigned remap = afio_->mapr() >> kTim2RemapShift & 3;
        if ((x <= 2 && (remap & 1)) || (x >= 3 && (remap & 2))) p = kTim2Remapped[x - 1];
    }
    return {ports_[unsigned(p.port - 'A')], p.pin};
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
    ccmr1_ = ccmr2_ = dcr_ = dmar_ = 0;
    for (Channel &c : ch_) c.ccr = c.active = 0, c.ref = false;
    start_match_ = false;
    psc_ = psc_active_ = arr_ = arr_shadow_ = 0;
    cnt_ = 0;
    psc_cnt_ = 0;
    running_ = false;
    // CCER = 0: outputs that were on go to 0 (RM0008 table 72).
    ccer_ = 0;
    update_outputs();
    update_dma_lines();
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
    start_match_ = false;  // the counter has held its start value for a tick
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
    if (run && !running_) {
        tick_ = ticks_at(now) + start_delay;
        start_match_ = true;  // the counter takes its value as it starts
    }
    if (!run) start_match_ = false;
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
    // A compare match (the counter taking an output channel's value before the
    // overflow) is an earlier candidate; the event tells which it was.
    next_kind_ = Next::Overflow;
    event_tick_ = overflow_tick_;
    for (unsigned x = 1; x <= 4; ++x) {
        if (!output(x)) continue;
        const uint16_t v = match_value(x);
        uint64_t at;
        if (v == cnt_ && start_match_ && psc_cnt_ == 0) at = tick_;
        else if (v > cnt_ && v <= limit) at = tick_ + (uint64_t(v) - cnt_) * div - psc_cnt_;
        else continue;
        if (at < event_tick_) {
            event_tick_ = at;
            event_match_ = v;
            next_kind_ = Next::Match;
        }
    }
    overflow_ev_ = s.at(time_of_tick(event_tick_), [this] { timer_event(); });
}

uint16_t Tim::match_value(unsigned x) const {
    // RM0008 15.4.5: with CCRx above the auto-reload value the flag rises at the overflow.
    const uint16_t v = chan(x).active;
    return v > arr_active() ? 0 : v;
}

void Tim::timer_event() {
    overflow_ev_ = {};
    if (next_kind_ == Next::Overflow) return overflow();
    if (!clocked()) {
        running_ = false;
        return;
    }
    // The event may run a little after its time (models run at the firmware's
    // register accesses): the match is that of the scheduled value.
    sync();
    start_match_ = false;
    std::vector<Dma::RequestLine *> requests;
    for (unsigned x = 1; x <= 4; ++x)
        if (output(x) && match_value(x) == event_match_) compare_match(x, requests);
    update_outputs();
    update_irq();
    next_event();
    for (Dma::RequestLine *r : requests) r->raise();
}

void Tim::compare_match(unsigned x, std::vector<Dma::RequestLine *> &requests) {
    Channel &c = ch_[x - 1];
    sr_ |= ccif(x);
    switch (ocm(x)) {
    case OCM_ACTIVE: c.ref = true; break;
    case OCM_INACTIVE: c.ref = false; break;
    case OCM_TOGGLE: c.ref = !c.ref; break;
    default: break;  // frozen, forced and PWM: not changed by the match itself
    }
    if ((dier_ & ccde(x)) && !(cr2_ & CCDS) && c.dma) requests.push_back(c.dma);
}

void Tim::update_outputs() {
    for (unsigned x = 1; x <= 4; ++x) {
        Channel &c = ch_[x - 1];
        if (!output(x)) continue;
        switch (ocm(x)) {
        case OCM_FORCE_LOW: c.ref = false; break;
        case OCM_FORCE_HIGH: c.ref = true; break;
        case OCM_PWM1: c.ref = cnt_ < c.active; break;
        case OCM_PWM2: c.ref = !(cnt_ < c.active); break;
        default: break;
        }
    }
    for (unsigned x = 1; x <= 4; ++x) {
        Channel &c = ch_[x - 1];
        int8_t level;
        if (enabled(x) && output(x)) level = int8_t(c.ref != polarity(x));
        else if (c.pin_level >= 0) level = 0;  // output disabled again: OCx = 0
        else continue;
        if (level == c.pin_level) continue;
        c.pin_level = level;
        const PinRef p = pin_of(x);
        if (p.port) p.port->set_af_level(p.pin, level);
    }
}

void Tim::ti_edge(unsigned ti, bool level) {
    if (!clocked()) return;
    std::vector<Dma::RequestLine *> requests;
    for (unsigned x = 1; x <= 4; ++x) {
        const unsigned s = ccs(x);
        if (s == 0 || !enabled(x)) continue;
        const unsigned src = s == 1 ? x : (x % 2 ? x + 1 : x - 1);  // 10: IC1<-TI2, IC2<-TI1, IC3<-TI4, IC4<-TI3
        if (src != ti || level == polarity(x)) continue;  // CCxP = 0: rising edges
        capture(x, requests);
    }
    for (Dma::RequestLine *r : requests) r->raise();
}

void Tim::capture(unsigned x, std::vector<Dma::RequestLine *> &requests) {
    sync();
    ch_[x - 1].ccr = cnt_;
    if (sr_ & ccif(x)) sr_ |= ccof(x);  // RM0008 15.3.5: the previous capture was not read
    sr_ |= ccif(x);
    update_irq();
    if ((dier_ & ccde(x)) && !(cr2_ & CCDS) && ch_[x - 1].dma) requests.push_back(ch_[x - 1].dma);
}

void Tim::check_channels() const {
    for (unsigned x = 1; x <= 4; ++x) {
        const uint32_t ccmr = (x <= 2 ? ccmr1_ : ccmr2_) >> (8 * ((x - 1) % 2)) & 0xFF;
        const bool on = enabled(x) || (dier_ & (ccif(x) | ccde(x)));
        if (!on) continue;
        if (ccs(x) == 3) fatal("%s: CC%uS = 11 (TRC input) is not modelled", name().c_str(), x);
        if (ccs(x) != 0 && (ccmr >> 2) != 0)
            fatal("%s: CC%u input filter/prescaler (CCMR 0x%02x) are not modelled", name().c_str(), x, ccmr);
        if (ccs(x) == 0 && (ccmr & 0x80)) fatal("%s: OC%uCE (clear on ETRF) is not modelled", name().c_str(), x);
        if (enabled(x) && afio_) {
            const uint32_t mapr = afio_->mapr();
            if ((cfg_.rcc_bit == 1 && (mapr >> kTim3RemapShift & 3)) || (cfg_.rcc_bit == 2 && (mapr >> kTim4RemapBit & 1)))
                fatal("%s: channel %u enabled with the timer's remap: not modelled", name().c_str(), x);
        }
    }
}

void Tim::update_dma_lines() {
    if (up_dma_) up_dma_->enable(dier_ & UDE);
    for (unsigned x = 1; x <= 4; ++x)
        if (ch_[x - 1].dma) ch_[x - 1].dma->enable(dier_ & ccde(x));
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
    start_match_ = false;
    std::vector<Dma::RequestLine *> requests;
    if (at_arr && !(cr1_ & UDIS)) update_event(false, &requests);
    // The counter takes 0: matches of channels at 0 (or above ARR).
    for (unsigned x = 1; x <= 4; ++x)
        if (output(x) && match_value(x) == 0) compare_match(x, requests);
    update_outputs();
    update_irq();
    reschedule();
    for (Dma::RequestLine *r : requests) r->raise();
}

void Tim::update_event(bool from_ug, std::vector<Dma::RequestLine *> *requests) {
    // RM0008 15.3.1: the update event loads the prescaler and the auto-reload
    // shadow from their preload registers, 15.3.9 the compare values.
    psc_active_ = psc_;
    arr_shadow_ = arr_;
    for (unsigned x = 1; x <= 4; ++x)
        if (output(x)) ch_[x - 1].active = ch_[x - 1].ccr;
    const bool flag = !(from_ug && (cr1_ & URS));
    if (flag) sr_ |= UIF;
    // With URS = 1 only the overflow raises the update DMA request (15.4.1).
    if (flag && requests) {
        if ((dier_ & UDE) && up_dma_) requests->push_back(up_dma_);
        if (cr2_ & CCDS)  // CCx DMA requests on the update event
            for (unsigned x = 1; x <= 4; ++x)
                if ((dier_ & ccde(x)) && ch_[x - 1].dma) requests->push_back(ch_[x - 1].dma);
    }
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
    std::vector<Dma::RequestLine *> requests;
    if (running_) {
        tick_ = ticks_at(machine().sched.now());
        start_match_ = true;  // the re-initialised counter holds 0 from here
    }
    if (!(cr1_ & UDIS)) update_event(true, &requests);
    update_outputs();
    update_irq();
    reschedule();
    for (Dma::RequestLine *r : requests) r->raise();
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
    case CNT: idle::timed_read(); return cnt();
    case PSC: return psc_;
    case ARR: return arr_;
    case DCR: return dcr_;
    case EGR: return 0;  // write-only
    default: {
        const unsigned x = (off - CCR1) / 4 + 1;
        if (!output(x)) {  // RM0008 15.4.5: reading the captured value clears CCxIF
            sr_ &= ~ccif(x);
            update_irq();
        }
        return ch_[x - 1].ccr;
    }
    }
}

void Tim::write_word(uint32_t off, uint32_t value, uint32_t mask) {
    if (!known(off) || off == DMAR) unmodelled(off, true);
    if (!clocked()) {
        ignore_unclocked(misuse_, kClockOff, reg_write(off), value,
                         strprintf("TIM%uEN is off in RCC_APB1ENR", cfg_.rcc_bit + 2));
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
        if (v & TDE) fatal("%s: DIER 0x%04x: trigger DMA requests are not modelled", name().c_str(), v);
        if ((v & UDE) && !up_dma_)
            fatal("%s: DIER 0x%04x: its DMA requests go to DMA2, which is not modelled", name().c_str(), v);
        for (unsigned x = 1; x <= 4; ++x)
            if ((v & ccde(x)) && !ch_[x - 1].dma) {
                if (cfg_.rcc_bit == 3)
                    fatal("%s: DIER 0x%04x: CC%u's DMA requests go to DMA2, which is not modelled", name().c_str(), v,
                          x);
                misuse_(kNoRequestLine,
                        "%s: DIER 0x%04x: CC%u has no DMA1 request line (RM0008 13.3.7): no request is made",
                        name().c_str(), v, x);
            }
        dier_ = v;
        check_channels();
        update_dma_lines();
        update_irq();
        break;
    }
    case SR:  // rc_w0: a 0 in a written lane clears the flag, a 1 leaves it
        sr_ &= (value | ~mask) & SR_BITS;
        update_irq();
        break;
    case EGR: write_egr(value & mask); break;
    case CCMR1:
    case CCMR2: {
        sync();
        uint32_t &r = off == CCMR1 ? ccmr1_ : ccmr2_;
        uint32_t v = merge(r, value, mask) & 0xFFFF;
        // RM0008 15.4.7: CCxS is writable only while the channel is off in CCER.
        const unsigned first = off == CCMR1 ? 1 : 3;
        for (unsigned k = 0; k < 2; ++k)
            if (enabled(first + k)) v = (v & ~(3u << (8 * k))) | (r & (3u << (8 * k)));
        const uint32_t was_output = (output(first) ? 1 : 0) | (output(first + 1) ? 2 : 0);
        r = v;
        for (unsigned k = 0; k < 2; ++k)  // an output's compare value in force starts from its register
            if (!(was_output >> k & 1) && output(first + k)) ch_[first + k - 1].active = ch_[first + k - 1].ccr;
        check_channels();
        update_outputs();
        next_event();
        break;
    }
    case CCER: {
        sync();
        ccer_ = merge(ccer_, value, mask) & CCER_BITS;
        check_channels();
        update_outputs();
        break;
    }
    case CNT:
        sync();
        cnt_ = uint16_t(merge(cnt_, value, mask));
        update_outputs();
        reschedule();
        break;
    case PSC: psc_ = uint16_t(merge(psc_, value, mask)); break;  // buffered: loaded at the next update
    case ARR:
        sync();
        arr_ = uint16_t(merge(arr_, value, mask));
        reschedule();
        break;
    case DCR: dcr_ = merge(dcr_, value, mask) & DCR_BITS; break;
    default: {  // CCR1..CCR4
        const unsigned x = (off - CCR1) / 4 + 1;
        Channel &c = ch_[x - 1];
        if (!output(x)) break;  // a capture register is read-only
        sync();
        c.ccr = uint16_t(merge(c.ccr, value, mask));
        const bool preload = ((x <= 2 ? ccmr1_ : ccmr2_) >> (8 * ((x - 1) % 2) + 3)) & 1;  // OCxPE
        if (!preload) {
            c.active = c.ccr;
            update_outputs();
            next_event();
        }
    }
    }
}

}  // namespace sim
