// The Tim model's time base: CK_INT's edges, the counter and the prescaler
// counter, the overflow and compare-match event, the update event and the
// interrupt line. The channels are in tim_channel.cpp, the registers in
// tim_registers.cpp.
#include "chip/tim.h"

#include "chip/rcc.h"
#include "chip/tim_registers.h"
#include "core/log.h"
#include "core/machine.h"

namespace sim {

using namespace timx;

namespace {
constexpr uint64_t kNsPerSec = 1000000000ull;

const Tim::Config kConfigs[4] = {
    {"TIM2", 0x40000000, 28, 0},
    {"TIM3", 0x40000400, 29, 1},
    {"TIM4", 0x40000800, 30, 2},
    {"TIM5", 0x40000C00, 50, 3},
};
}  // namespace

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
    wire_channels(dma);
}

bool Tim::clocked() const { return rcc_.enabled(Rcc::Bus::APB1, cfg_.rcc_bit); }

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

uint64_t Tim::CkInt::ticks_at(Time t) const {
    if (t <= origin) return 0;
    const uint64_t d = t - origin;
    // Split so that neither product overflows 64 bits.
    return (d / kNsPerSec) * hz + (d % kNsPerSec) * hz / kNsPerSec;
}

Time Tim::CkInt::time_of_tick(uint64_t k) const {
    // The first time at which ticks_at() reaches k.
    const uint64_t rem = k % hz;
    return origin + (k / hz) * kNsPerSec + (rem * kNsPerSec + hz - 1) / hz;
}

void Tim::sync() {
    if (!running_) return;
    const uint64_t now_tick = ck_.ticks_at(machine().sched.now());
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
    if (hz != ck_.hz) {  // a new CK_INT: count its edges from now
        ck_.hz = hz;
        ck_.origin = now;
        tick_ = 0;
    }
    const bool run = counting();
    if (run && !running_) {
        tick_ = ck_.ticks_at(now) + start_delay;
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
    overflow_ev_ = s.at(ck_.time_of_tick(event_tick_), [this] { timer_event(); });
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

}  // namespace sim
