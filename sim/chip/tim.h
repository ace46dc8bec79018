// General-purpose timers TIM2..TIM5 (RM0008 chapter 15): the time-base unit
// with its update event, the four capture/compare channels, status flags,
// the interrupt line and the DMA request lines.
//
// Time base (RM0008 15.3.1, 15.3.2, 15.4):
//  - CK_INT is machine().clocks.tim_apb1 (72 MHz after the firmware's clock
//    set-up). The counter clock is CK_INT / (active prescaler + 1); counting
//    starts one CK_INT cycle after CEN is set.
//  - Upcounting: the counter counts from 0 to the active auto-reload value,
//    then restarts from 0: that overflow is an update event (UEV) unless UDIS
//    is set. A counter above ARR (ARR lowered without preload) runs up to
//    0xFFFF and wraps to 0 without an update event. The counter is blocked
//    while the active auto-reload value is 0.
//  - PSC is always buffered: a write reaches the prescaler at the next UEV.
//    ARR is buffered only with ARPE = 1; with ARPE = 0 a write acts at once
//    and reaches the shadow too, which stays in force when ARPE is set.
//  - At a UEV the prescaler, the auto-reload shadow and the compare registers
//    are loaded from their preload registers, UIF is set (not for a UEV from
//    UG when URS = 1), and in one-pulse mode (OPM) CEN is cleared. UG resets
//    the counter and the prescaler counter and generates a UEV unless UDIS is
//    set; with UDIS it only resets them.
//  - SR flags are rc_w0. The interrupt line is the level of SR & DIER over the
//    interrupt flags (UIF, CC1IF..CC4IF, TIF), seen by the NVIC.
//
// Capture/compare channels (RM0008 15.3.4..15.3.10, 15.4.7..15.4.9):
//  - Output (CCxS = 00): CCRx is the preload register; with OCxPE = 1 the
//    active compare value is loaded from it at each UEV, with OCxPE = 0 a write
//    acts at once. The counter matches the active value when it takes that
//    value (also when it starts counting or is re-initialised by UG already
//    holding it; a value above ARR matches at the overflow): CCxIF is set, a
//    DMA request goes out with CCxDE (CCDS = 0; with CCDS = 1 at the UEV
//    instead), and OCxREF follows OCxM: frozen, active/inactive/toggle on
//    match, forced, or PWM mode 1 (REF = CNT < CCRx) and 2 (the inverse),
//    which are levels of the counter and so also change at the overflow, at
//    UG and at a compare write without preload, even while the counter stands.
//    The channel's pin carries OCx = REF XOR CCxP while CCxE = 1, and 0 once
//    CCxE is cleared again (RM0008 table 72); a channel whose output was never
//    enabled leaves its pin's alternate-function level alone, as other
//    peripherals share the pins.
//  - Input (CCxS = 01 from TIx, 10 from the paired input: IC1/IC2 and IC3/IC4
//    swap TI1/TI2 and TI3/TI4): TIx is the level of the channel's pin (any
//    mode but analog, RM0008 9.1.8), so a timer sees its own open-drain
//    output. With CCxE = 1, the edge CCxP selects (0 rising, 1 falling) copies
//    the counter into CCRx, sets CCxIF (CCxOF too when CCxIF was still set) and
//    raises the DMA request with CCxDE. Reading CCRx clears CCxIF. CCxS is
//    writable only while CCxE = 0.
//  - Pins: TIM2 CH1..CH4 on PA0..PA3, or PA15/PB3 for CH1/CH2 and PB10/PB11
//    for CH3/CH4 as AFIO_MAPR.TIM2_REMAP says; TIM3 on PA6, PA7, PB0, PB1;
//    TIM4 on PB6..PB9; TIM5 on PA0..PA3.
//  - DMA1 request lines (RM0008 13.3.7 table 78): TIM2 UP 2, CH1 5, CH2 7,
//    CH3 1, CH4 7; TIM3 UP 3, CH1 6, CH3 2, CH4 3; TIM4 UP 7, CH1 1, CH2 4,
//    CH3 5. A line follows its enable bit in DIER.
//
// The model is event-driven: the counter is computed from virtual time when it
// is read or the timer is reprogrammed, and the next overflow or compare match
// is one event on the queue; nothing ticks.
//
// The model is in three parts: the time base (tim.cpp), the capture/compare
// channels (tim_channel.cpp) and the register interface (tim_registers.cpp),
// over the register map of tim_registers.h.
//
// Not modelled, and refused with a fatal error when the firmware turns them
// on: down and centre-aligned counting, the slave-mode controller (SMCR.SMS),
// input filters and capture prescalers, the TRC input (CCxS = 11), OCxCE,
// CCxG/TG event generation, trigger DMA requests (TDE), any DMA request of
// TIM5 (it sits on DMA2), and the TIM3 and TIM4 remaps of an enabled channel.
// CCxDE of a channel with no DMA1 line requests nothing, as on the chip (a
// warning). Their registers are kept as plain
// read/write registers, so set-up code that writes them before enabling them
// runs.
//
// Without its clock enabled in RCC_APB1ENR the timer reads 0 and ignores writes
// (each counted, the first a warning). Gating the clock off while the counter runs is
// seen at the next register access or update.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include <array>

#include "chip/dma.h"
#include "chip/register_model.h"
#include "core/scheduler.h"

namespace sim {

class Rcc;
class Gpio;
class Afio;

class Tim : public RegisterModel {
public:
    static constexpr uint32_t kSize = 0x400;

    struct Config {
        const char *name;
        uint32_t base;
        unsigned irq;
        unsigned rcc_bit;  // in RCC_APB1ENR and RCC_APB1RSTR
    };
    // TIM2 (n = 2) .. TIM5 of the STM32F103.
    static const Config &config(int n);

    // ports: GPIOA..GPIOE, for the channels' pins; afio for TIM2's remap (may
    // be null: no remap).
    Tim(const Config &cfg, Rcc &rcc, Dma &dma, std::array<Gpio *, 5> ports, const Afio *afio);

    // Test side: the registers as the firmware would read them, and the
    // hidden active (shadow) values.
    uint16_t cnt();
    uint32_t cr1() const { return cr1_; }
    uint32_t sr() const { return sr_; }
    uint16_t psc_active() const { return psc_active_; }
    uint16_t arr() const { return arr_; }  // the preload register
    // The value the counter compares with: the shadow register with ARPE (CR1 bit 7).
    uint16_t arr_active() const { return (cr1_ >> 7 & 1) ? arr_shadow_ : arr_; }
    // True while the counter advances (CEN, clock on, ARR not 0).
    bool counting() const;
    // Update events so far, and the time of the next overflow (0: none due).
    uint64_t updates() const { return updates_; }
    Time next_overflow() const { return running_ ? ck_.time_of_tick(overflow_tick_) : 0; }
    // fn runs after every update event (overflow or UG), with SR already updated.
    void on_update(std::function<void()> fn) { update_listeners_.push_back(std::move(fn)); }
    // Channel x (1..4): the compare value in force, and the capture/compare register.
    uint16_t ccr_active(unsigned x) const { return chan(x).active; }
    uint16_t ccr(unsigned x) const { return chan(x).ccr; }
    const Config &cfg() const { return cfg_; }

protected:
    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

private:
    // The time base (tim.cpp): CK_INT, the counter and the prescaler counter,
    // the update event and the interrupt line.
    struct CkInt {
        uint32_t hz = 0;
        Time origin = 0;                  // the time edge 0 counts from
        uint64_t ticks_at(Time t) const;  // rising edges in (origin, t]
        Time time_of_tick(uint64_t k) const;
    };
    bool clocked() const;
    void reset();
    // Brings the counter and the prescaler counter up to now.
    void sync();
    // Re-anchors after a change of the clock or the counting conditions and
    // schedules the next event.
    void reschedule(uint64_t start_delay = 0);
    void next_event();
    void timer_event();
    void overflow();
    // UG or overflow; the DMA requests it raises are appended to `requests`.
    void update_event(bool from_ug, std::vector<Dma::RequestLine *> *requests = nullptr);
    void update_irq();

    // The capture/compare channels (tim_channel.cpp).
    struct Channel {
        uint16_t ccr = 0;     // preload register (output) or captured value (input)
        uint16_t active = 0;  // compare value in force
        bool ref = false;     // OCxREF
        int8_t pin_level = -1;  // OCx as last put on the pin; -1: never driven
        Dma::RequestLine *dma = nullptr;
    };
    struct PinRef {
        Gpio *port;
        unsigned pin;
    };
    // The channels' DMA request lines and their inputs' pin watches.
    void wire_channels(Dma &dma);
    const Channel &chan(unsigned x) const;
    // Channel x's byte of CCMR1 or CCMR2, its CCxS and OCxM (RM0008 15.4.7).
    uint32_t ccmr_byte(unsigned x) const { return ((x <= 2 ? ccmr1_ : ccmr2_) >> (8 * ((x - 1) % 2))) & 0xFF; }
    unsigned ccs(unsigned x) const { return ccmr_byte(x) & 3; }
    unsigned ocm(unsigned x) const { return (ccmr_byte(x) >> 4) & 7; }
    bool output(unsigned x) const { return ccs(x) == 0; }
    bool enabled(unsigned x) const { return ccer_ >> (4 * (x - 1)) & 1; }
    bool polarity(unsigned x) const { return ccer_ >> (4 * (x - 1) + 1) & 1; }
    // The value the counter must take for a match of output channel x. RM0008
    // 15.4.5: with CCRx above the auto-reload value the flag rises at the overflow.
    uint16_t match_value(unsigned x) const {
        const uint16_t v = ch_[x - 1].active;
        return v > arr_active() ? 0 : v;
    }
    // Recomputes the level modes' OCxREF from the counter and drives the pins.
    void update_outputs();
    void compare_match(unsigned x, std::vector<Dma::RequestLine *> &requests);
    void ti_edge(unsigned ti, bool level);
    void capture(unsigned x, std::vector<Dma::RequestLine *> &requests);
    void check_channels() const;
    void update_dma_lines();
    PinRef pin_of(unsigned x) const;

    // The register interface (tim_registers.cpp): a handler per register.
    void write_cr1(uint32_t value, uint32_t mask);
    void write_smcr(uint32_t value, uint32_t mask);
    void write_dier(uint32_t value, uint32_t mask);
    void write_sr(uint32_t value, uint32_t mask);
    void write_egr(uint32_t value);
    void write_ccmr(unsigned first, uint32_t value, uint32_t mask);  // first: 1 (CCMR1) or 3 (CCMR2)
    void write_ccer(uint32_t value, uint32_t mask);
    void write_cnt(uint32_t value, uint32_t mask);
    void write_arr(uint32_t value, uint32_t mask);
    void write_ccr(unsigned x, uint32_t value, uint32_t mask);
    uint16_t read_ccr(unsigned x);
    void check_supported() const;

    const Config &cfg_;
    Rcc &rcc_;
    std::array<Gpio *, 5> ports_;
    const Afio *afio_;
    Channel ch_[4];
    Dma::RequestLine *up_dma_ = nullptr;
    bool start_match_ = false;  // the counter has just taken its value by starting or by UG
    enum class Next { Overflow, Match } next_kind_ = Next::Overflow;

    uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0;
    uint32_t ccmr1_ = 0, ccmr2_ = 0, ccer_ = 0, dcr_ = 0, dmar_ = 0;
    uint16_t psc_ = 0, psc_active_ = 0, arr_ = 0, arr_shadow_ = 0;

    // Counter state, valid at CK_INT edge number tick_ while counting.
    uint16_t cnt_ = 0;
    uint32_t psc_cnt_ = 0;
    uint64_t tick_ = 0;
    bool running_ = false;  // counting() as of the last sync

    CkInt ck_;

    Scheduler::EventId overflow_ev_{};  // the next overflow or compare match
    uint64_t overflow_tick_ = 0;        // CK_INT edge of the next overflow
    uint64_t event_tick_ = 0;           // CK_INT edge of the scheduled event
    uint16_t event_match_ = 0;          // the compare value it matches

    uint64_t updates_ = 0;
    static std::span<const MisuseRule> misuse_rules();  // the model's misuse table
    Misuse misuse_{name(), misuse_rules()};
    std::vector<std::function<void()>> update_listeners_;
};

}  // namespace sim
