#include "chip/adc.h"

#include <cmath>
#include <iterator>

#include "chip/analog_input.h"
#include "chip/dma.h"
#include "chip/gpio.h"
#include "chip/rcc.h"
#include "core/idle.h"
#include "core/log.h"
#include "core/machine.h"

namespace sim {

namespace {
constexpr uint32_t SR = 0x00, CR1 = 0x04, CR2 = 0x08, SMPR1 = 0x0C, SMPR2 = 0x10, JOFR1 = 0x14, HTR = 0x24,
                   LTR = 0x28, SQR1 = 0x2C, SQR2 = 0x30, SQR3 = 0x34, JSQR = 0x38, JDR1 = 0x3C, DR = 0x4C;
// SR
constexpr uint32_t AWD = 1u << 0, EOC = 1u << 1, JEOC = 1u << 2, JSTRT = 1u << 3, STRT = 1u << 4;
// CR1
constexpr uint32_t EOCIE = 1u << 5, AWDIE = 1u << 6, JEOCIE = 1u << 7, SCAN = 1u << 8, DISCEN = 1u << 11,
                   JDISCEN = 1u << 12, JAWDEN = 1u << 22, AWDEN = 1u << 23, DUALMOD = 0xFu << 16;
// CR2
constexpr uint32_t ADON = 1u << 0, CONT = 1u << 1, CAL = 1u << 2, RSTCAL = 1u << 3, DMA = 1u << 8,
                   ALIGN = 1u << 11, JEXTTRIG = 1u << 15, EXTSEL = 7u << 17, EXTTRIG = 1u << 20,
                   JSWSTART = 1u << 21, SWSTART = 1u << 22, TSVREFE = 1u << 23;
constexpr uint32_t kCr2Bits = 0x00FEF90F;  // the defined bits of CR2
constexpr unsigned kAdc1EnBit = 9;         // RCC_APB2ENR

// SMP codes 0..7 in half cycles: 1.5, 7.5, 13.5, 28.5, 41.5, 55.5, 71.5, 239.5.
constexpr unsigned kSampleHalfCycles[8] = {3, 15, 27, 57, 83, 111, 143, 479};

// The internal channels' voltages: VREFINT 1.20 V, the temperature sensor
// at 25 degrees C 1.43 V (STM32F103 data sheet typical values).
constexpr double kVrefint = 1.20, kV25 = 1.43;

// Misuse of ADC1.
enum : unsigned {
    kClockOff,
    kClockRange,
    kCalTooEarly,
    kDuringCalibration,
    kBeforeStable,
    kNoChannel,
    kNoTsvrefe,
    kPinLoaded,
    kPinFloating,
    kRuleCount
};
constexpr MisuseRule kRules[] = {
    {MisuseRule::Warn, "a write while the peripheral's clock is off is ignored"},
    {MisuseRule::Stop, "the ADC clock is 0.6..14 MHz (data sheet): outside it conversions are not accurate"},
    {MisuseRule::Stop, "calibration needs 2 ADC clock cycles of power-on first (RM0008 11.4): an early one is wrong"},
    {MisuseRule::Stop, "a conversion during calibration spoils the calibration (RM0008 11.4)"},
    {MisuseRule::Stop, "a conversion before tSTAB (1 us after power-on) is not accurate"},
    {MisuseRule::Stop, "SQx names channels 0..17"},
    {MisuseRule::Stop, "channels 16 and 17 need TSVREFE (RM0008 11.10): without it they convert nothing defined"},
    {MisuseRule::Stop, "a pull resistor or an output on a channel's pin loads the input: the result is garbled"},
    {MisuseRule::Warn, "a floating input converts as in analog mode; only its Schmitt trigger draws current"},
};
static_assert(std::size(kRules) == kRuleCount);
}  // namespace

std::span<const MisuseRule> Adc::misuse_rules() { return kRules; }

Adc::Adc(Rcc &rcc, Dma &dma, Gpio *const ports[5])
    : RegisterModel("ADC1"), rcc_(rcc), dma_(dma), dma_line_(dma.request_line(kDmaChannel, "ADC1")) {
    for (int i = 0; i < 5; ++i) ports_[i] = ports[i];
    // RM0008 7.3.4: ADC1RST resets the converter's registers.
    rcc_.on_reset(Rcc::Bus::APB2, kAdc1EnBit, [this] { reset(); });
    // What coasting cannot see coming: a new conversion time (a clock
    // change), a channel's pin leaving analog mode (channels are on A..C).
    rcc_.on_clock_change([this] { stop_coasting(); });
    for (int i = 0; i < 3; ++i) ports_[i]->on_config_change([this] { stop_coasting(); });
}

void Adc::connect(AnalogInput *input) {
    stop_coasting();
    input_ = input;
    if (input_) input_->listen([this] { stop_coasting(); });
}

void Adc::reset() {
    stop();
    sr_ = cr1_ = cr2_ = smpr1_ = smpr2_ = ltr_ = sqr1_ = sqr2_ = sqr3_ = jsqr_ = dr_ = 0;
    for (uint32_t &j : jofr_) j = 0;
    htr_ = 0xFFF;
    dma_line_.enable(false);
    update_irq();
}

uint16_t Adc::code_of(double volts) {
    const double c = std::floor(volts / kVref * 4096.0);
    return c < 0 ? 0 : c > 4095 ? 4095 : uint16_t(c);
}

bool Adc::clocked() const { return rcc_.enabled(Rcc::Bus::APB2, kAdc1EnBit); }

uint32_t Adc::adc_hz() const {
    const uint32_t hz = rcc_.adcclk_hz();
    if (hz > kMaxHz || hz < kMinHz)
        misuse_(kClockRange,
                "ADC1: ADC clock %u Hz is outside the 0.6..14 MHz the STM32F103 data sheet allows (PCLK2 %u Hz / "
                "ADCPRE)",
                hz, rcc_.clocks().pclk2);
    return hz;
}

Time Adc::cycles(double n) const { return half_cycles(unsigned(std::lround(2 * n))); }

// Nanoseconds of n half cycles of the ADC clock, rounded to the nearest.
Time Adc::half_cycles(unsigned n) const {
    const uint64_t hz2 = 2ull * adc_hz();
    return Time((uint64_t(n) * 1000000000ull + hz2 / 2) / hz2);
}

Time Adc::conversion_time(unsigned ch) const {
    const uint32_t smp = (ch < 10 ? smpr2_ >> (3 * ch) : smpr1_ >> (3 * (ch - 10))) & 7;
    return half_cycles(kSampleHalfCycles[smp] + 25);
}

unsigned Adc::sequence_length() const { return (cr1_ & SCAN) ? (sqr1_ >> 20 & 0xF) + 1 : 1; }

unsigned Adc::channel_at(unsigned rank) const {
    const uint32_t reg = rank < 6 ? sqr3_ : rank < 12 ? sqr2_ : sqr1_;
    return reg >> (5 * (rank % 6)) & 0x1F;
}

uint32_t Adc::read_word(uint32_t off) {
    if (!clocked()) return 0;
    catch_up();
    switch (off) {
    case SR: return sr_;
    case CR1: return cr1_;
    case CR2: return cr2_;
    case SMPR1: return smpr1_;
    case SMPR2: return smpr2_;
    case JOFR1: case JOFR1 + 4: case JOFR1 + 8: case JOFR1 + 12: return jofr_[(off - JOFR1) / 4];
    case HTR: return htr_;
    case LTR: return ltr_;
    case SQR1: return sqr1_;
    case SQR2: return sqr2_;
    case SQR3: return sqr3_;
    case JSQR: return jsqr_;
    case JDR1: case JDR1 + 4: case JDR1 + 8: case JDR1 + 12: return 0;
    case DR: {
        // Reading DR clears EOC (RM0008 11.12.1); a DMA read does the same.
        const uint32_t v = dr_;
        if (sr_ & EOC) {
            sr_ &= ~EOC;
            update_irq();
        }
        return v;
    }
    default: unmodelled(off, false);
    }
}

void Adc::write_word(uint32_t off, uint32_t value, uint32_t mask) {
    if (!clocked()) {
        ignore_unclocked(misuse_, kClockOff, reg_write(off), value, "ADC1EN is off in RCC_APB2ENR");
        return;
    }
    catch_up();
    coasting_ = false;
    write_register(off, value, mask);
    if (running_) schedule();  // the write may end batching (EOCIE, CONT, DMA)
}

void Adc::write_register(uint32_t off, uint32_t value, uint32_t mask) {
    switch (off) {
    case SR:  // rc_w0
        sr_ &= value | ~mask | ~(AWD | EOC | JEOC | JSTRT | STRT);
        update_irq();
        return;
    case CR1: {
        const uint32_t v = merge(cr1_, value, mask);
        if (v & (DISCEN | JDISCEN | AWDEN | JAWDEN | AWDIE | JEOCIE))
            fatal("ADC1_CR1 = 0x%08x: discontinuous mode, the analog watchdog and injected interrupts are not "
                  "modelled",
                  v);
        if (v & DUALMOD) fatal("ADC1_CR1 = 0x%08x: dual modes are not modelled", v);
        cr1_ = v;
        update_irq();
        return;
    }
    case CR2: write_cr2(value, mask); return;
    case SMPR1: smpr1_ = merge(smpr1_, value, mask) & 0x00FFFFFF; return;
    case SMPR2: smpr2_ = merge(smpr2_, value, mask) & 0x3FFFFFFF; return;
    case JOFR1: case JOFR1 + 4: case JOFR1 + 8: case JOFR1 + 12:
        jofr_[(off - JOFR1) / 4] = merge(jofr_[(off - JOFR1) / 4], value, mask) & 0xFFF;
        return;
    case HTR: htr_ = merge(htr_, value, mask) & 0xFFF; return;
    case LTR: ltr_ = merge(ltr_, value, mask) & 0xFFF; return;
    case SQR1: sqr1_ = merge(sqr1_, value, mask) & 0x00FFFFFF; return;
    case SQR2: sqr2_ = merge(sqr2_, value, mask) & 0x3FFFFFFF; return;
    case SQR3: sqr3_ = merge(sqr3_, value, mask) & 0x3FFFFFFF; return;
    case JSQR: jsqr_ = merge(jsqr_, value, mask) & 0x003FFFFF; return;
    case DR: return;  // read-only
    default: unmodelled(off, true);
    }
}

void Adc::write_cr2(uint32_t value, uint32_t mask) {
    Scheduler &s = machine().sched;
    const uint32_t old = cr2_;
    const uint32_t v = merge(old, value, mask) & kCr2Bits;
    dma_line_.enable(v & DMA);
    if (v & (JEXTTRIG | JSWSTART)) fatal("ADC1_CR2 = 0x%08x: injected conversions are not modelled", v);
    if ((v & EXTTRIG) && (v & EXTSEL) != EXTSEL)
        fatal("ADC1_CR2 = 0x%08x: external triggers other than SWSTART are not modelled", v);

    if (!(v & ADON)) {
        if (old & ADON) stop();
        // RM0008 11.12.3: CAL, RSTCAL and SWSTART act only with the converter on;
        // they stay as written until then.
        cr2_ = v;
        return;
    }
    if (!(old & ADON)) {  // wake-up from power-down: nothing else happens on this write
        cr2_ = v;
        powered_at_ = s.now();
        return;
    }
    // ADON was 1 and is written 1 again: a start only when nothing else changed.
    const bool start = (value & mask & ADON) && v == old;
    cr2_ = v;
    if ((v & RSTCAL) && !(old & RSTCAL) && !rstcal_ev_)
        rstcal_ev_ = s.after(cycles(kRstCalCycles), [this] {
            rstcal_ev_ = {};
            cr2_ &= ~RSTCAL;
        });
    if ((v & CAL) && !(old & CAL) && !cal_ev_) {
        if (s.now() - powered_at_ < cycles(2))
            misuse_(kCalTooEarly,
                    "ADC1: calibration started %llu ns after power-on; RM0008 11.4 asks for at least 2 ADC clock "
                    "cycles (%llu ns)",
                    (unsigned long long)(s.now() - powered_at_), (unsigned long long)cycles(2));
        cal_ev_ = s.after(cycles(kCalCycles), [this] {
            cal_ev_ = {};
            cr2_ &= ~CAL;
        });
    }
    if ((v & SWSTART) && !(old & SWSTART) && !swstart_ev_)
        swstart_ev_ = s.after(cycles(1), [this] {
            swstart_ev_ = {};
            cr2_ &= ~SWSTART;
            if ((cr2_ & EXTTRIG) && (cr2_ & EXTSEL) == EXTSEL) start_group();
        });
    if (start) start_group();
}

void Adc::start_group() {
    Scheduler &s = machine().sched;
    if (running_) return;  // a conversion is under way: the trigger is ignored
    if (cr2_ & (CAL | RSTCAL)) misuse_(kDuringCalibration, "ADC1: conversion started during calibration (RM0008 11.4)");
    if (s.now() - powered_at_ < kStabilisation)
        misuse_(kBeforeStable, "ADC1: conversion started %llu ns after power-on, before tSTAB (1 us)",
                (unsigned long long)(s.now() - powered_at_));
    rank_ = 0;
    running_ = true;
    begin_conversion(s.now());
    schedule();
}

void Adc::begin_conversion(Time at) {
    const unsigned ch = channel_at(rank_);
    if (ch > 17) misuse_(kNoChannel, "ADC1: SQ%u = %u is no channel (0..17)", rank_ + 1, ch);
    const uint32_t smp = (ch < 10 ? smpr2_ >> (3 * ch) : smpr1_ >> (3 * (ch - 10))) & 7;
    if (const uint32_t hz = adc_hz(); hz != times_hz_) {
        for (unsigned c = 0; c < 8; ++c) {
            sample_time_[c] = half_cycles(kSampleHalfCycles[c]);
            conv_time_[c] = half_cycles(kSampleHalfCycles[c] + 25);
        }
        times_hz_ = hz;
    }
    if (rank_ == 0) sweep_began_ = at;
    sample_at_ = at + sample_time_[smp];
    conv_end_ = at + conv_time_[smp];
    sr_ |= STRT;
}

// Free-running scan into a quiet circular DMA channel: the results reach
// memory once per sweep instead of once per conversion.
bool Adc::batching() const {
    return (cr2_ & CONT) && (cr2_ & DMA) && !(cr1_ & EOCIE) && dma_.quiet_circular(kDmaChannel);
}

void Adc::schedule() {
    Scheduler &s = machine().sched;
    s.cancel(conv_ev_);
    if (!running_) return;
    Time at = conv_end_;
    if (batching()) {  // the end of the sweep's last conversion
        for (unsigned r = rank_ + 1; r < sequence_length(); ++r) at += conversion_time(channel_at(r));
        // Coasting: the end of the first sweep kCoastCheck or more from now.
        if (const Time due = s.now() + kCoastCheck; coasting_ && at < due)
            at += (due - at + sweep_time_ - 1) / sweep_time_ * sweep_time_;
    }
    conv_ev_ = s.at(at, [this] { sweep_done(); });
}

void Adc::sweep_done() {
    conv_ev_ = {};
    const Visible before = visible();
    const bool whole = rank_ == 0;  // no access has caught up on part of this sweep
    const Time began = sweep_began_;
    catch_up();
    // A sweep of unchanged inputs into a circular buffer stores what the
    // buffer held and leaves the registers as they were: nothing for the
    // firmware to see, so its idle loop stays idle.
    const bool unchanged = visible() == before;
    if (!unchanged) {
        coasting_ = false;
    } else if (!coasting_ && whole && batching() && !dma_.observed() && input_settled_since(began)) {
        coasting_ = true;
        sweep_time_ = 0;
        for (unsigned r = 0; r < sequence_length(); ++r) sweep_time_ += conversion_time(channel_at(r));
    }
    schedule();
    if (unchanged) idle::unchanged_event();
}

Adc::Visible Adc::visible() const {
    return {sr_, dr_, rank_, running_, dma_.isr(), dma_.cndtr(kDmaChannel), dma_.memory_changes()};
}

bool Adc::input_settled_since(Time t) const { return !input_ || input_->settled_from() <= t; }

void Adc::sync(bool dma_written) {
    catch_up();
    if (dma_written) coasting_ = false;
    // A read changes nothing: a coasting check keeps its time, so reads more
    // often than kCoastCheck do not put it off for ever.
    if (running_ && !coasting_) schedule();
}

void Adc::stop_coasting() {
    if (!coasting_) return;
    catch_up();  // the sweeps until now saw the settled inputs
    coasting_ = false;
    schedule();
}

void Adc::catch_up() {
    // The DMA's read of DR while a conversion ends comes back here: the
    // conversion being finished is already accounted for.
    if (catching_up_) return;
    catching_up_ = true;
    const Time now = machine().sched.now();
    while (running_ && conv_end_ <= now) {
        if (coasting_ && rank_ == 0 && skip_sweeps(now)) continue;
        end_conversion();
    }
    catching_up_ = false;
}

// While coasting, the whole sweeps that end before `now` repeat the settled
// one: only time and the counts move. The sweep that ends at or after `now`
// is left to be simulated.
bool Adc::skip_sweeps(Time now) {
    if (sweep_began_ + sweep_time_ >= now) return false;
    const uint64_t n = (now - sweep_began_ - 1) / sweep_time_;
    const uint64_t transfers = n * sequence_length();
    conversions_ += transfers;
    if (cr2_ & DMA) dma_.repeated_transfers(transfers);
    begin_conversion(sweep_began_ + n * sweep_time_);
    return true;
}

double Adc::sample(unsigned ch, Time at) {
    if (ch >= 16) {
        if (!(cr2_ & TSVREFE)) misuse_(kNoTsvrefe, "ADC1: channel %u converted with TSVREFE clear (RM0008 11.10)", ch);
        return ch == 16 ? kV25 : kVrefint;
    }
    const char port = ch < 8 ? 'A' : ch < 10 ? 'B' : 'C';
    const unsigned pin = ch < 8 ? ch : ch < 10 ? ch - 8 : ch - 10;
    Gpio &g = *ports_[port - 'A'];
    // RM0008 9.1.11: the channel reaches the pin in every mode. A floating
    // input only leaves its Schmitt trigger on; a pull resistor or an output
    // driver loads the divider the channel measures.
    if (!g.is_analog(pin)) {
        if (g.mode_nibble(pin) != 0x4)
            misuse_(kPinLoaded,
                    "ADC1: channel %u sampled with P%c%u not in analog mode (CNF/MODE = 0x%x; RM0008 9.1.11)", ch, port,
                    pin, g.mode_nibble(pin));
        misuse_(kPinFloating,
                "ADC1: channel %u sampled with P%c%u a floating input, not in analog mode (RM0008 9.1.11)", ch, port,
                pin);
    }
    return input_ ? input_->voltage(port, pin, at) : 0.0;
}

void Adc::end_conversion() {
    const unsigned ch = channel_at(rank_);
    const uint16_t code = code_of(sample(ch, sample_at_));
    dr_ = (cr2_ & ALIGN) ? uint32_t(code) << 4 : code;
    sr_ |= EOC;
    ++conversions_;
    update_irq();
    if (cr2_ & DMA) dma_line_.raise();
    const Time end = conv_end_;
    if (!(cr2_ & ADON)) return;  // powered down meanwhile
    if (++rank_ < sequence_length()) {
        begin_conversion(end);
    } else if (cr2_ & CONT) {
        rank_ = 0;
        begin_conversion(end);
    } else {
        running_ = false;
    }
}

void Adc::stop() {
    Scheduler &s = machine().sched;
    running_ = false;
    coasting_ = false;
    s.cancel(conv_ev_);
    s.cancel(cal_ev_);
    s.cancel(rstcal_ev_);
    s.cancel(swstart_ev_);
    conv_ev_ = cal_ev_ = rstcal_ev_ = swstart_ev_ = {};
}

void Adc::update_irq() {
    const bool line = (sr_ & EOC) && (cr1_ & EOCIE);
    if (line != irq_line_) {
        irq_line_ = line;
        machine().nvic.set_line(kIrq, line);
    }
}

}  // namespace sim
