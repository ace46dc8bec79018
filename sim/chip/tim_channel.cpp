// The Tim model's four capture/compare channels: their modes as CCMRx and
// CCER set them, the compare matches and OCxREF, the pins they drive and
// watch, input capture and their DMA request lines.
#include "chip/afio.h"
#include "chip/gpio.h"
#include "chip/tim.h"
#include "chip/tim_registers.h"
#include "core/log.h"

namespace sim {

using namespace timx;

namespace {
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
}  // namespace

void Tim::wire_channels(Dma &dma) {
    const unsigned t = cfg_.rcc_bit;  // 0..3 for TIM2..TIM5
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

Tim::PinRef Tim::pin_of(unsigned x) const {
    const unsigned t = cfg_.rcc_bit;
    DefaultPin p = kPins[t][x - 1];
    if (t == 0 && afio_) {
        const unsigned remap = afio_->mapr() >> kTim2RemapShift & 3;
        if ((x <= 2 && (remap & 1)) || (x >= 3 && (remap & 2))) p = kTim2Remapped[x - 1];
    }
    return {ports_[unsigned(p.port - 'A')], p.pin};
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
        const uint32_t ccmr = ccmr_byte(x);
        const bool on = enabled(x) || (dier_ & (ccif(x) | ccde(x)));
        if (!on) continue;
        if (ccs(x) == 3) fatal("%s: CC%uS = 11 (TRC input) is not modelled", name().c_str(), x);
        if (ccs(x) != 0 && (ccmr >> 2) != 0)
            fatal("%s: CC%u input filter/prescaler (CCMR 0x%02x) are not modelled", name().c_str(), x, ccmr);
        if (ccs(x) == 0 && (ccmr & CCMR_OCCE)) fatal("%s: OC%uCE (clear on ETRF) is not modelled", name().c_str(), x);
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

}  // namespace sim
