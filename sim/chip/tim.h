// General-purpose timers TIM2..TIM5 (RM0008 chapter 15): the time-base unit
// with its update event, status flags and interrupt line.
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
//    ARR is buffered only with ARPE = 1; with ARPE = 0 a write acts at once.
//  - At a UEV the prescaler and the auto-reload shadow are loaded, UIF is set
//    (not for a UEV from UG when URS = 1), and in one-pulse mode (OPM) CEN is
//    cleared. UG resets the counter and the prescaler counter and generates a
//    UEV unless UDIS is set; with UDIS it only resets them.
//  - SR flags are rc_w0. The interrupt line is the level of SR & DIER over the
//    interrupt flags (UIF, CC1IF..CC4IF, TIF), seen by the NVIC.
//
// The model is event-driven: the counter is computed from virtual time when it
// is read or the timer is reprogrammed, and the next overflow is one event on
// the queue; nothing ticks.
//
// Not modelled yet, and refused with a fatal error when the firmware turns
// them on: down and centre-aligned counting, the slave-mode controller
// (SMCR.SMS), capture/compare channels (CCER.CCxE), CCxG/TG event generation,
// DMA requests (DIER UDE/CCxDE/TDE). The registers of these features are kept
// as plain read/write registers, so set-up code that writes them before
// enabling them runs. Where each feature goes is marked "Extension:" in
// tim.cpp: compare matches are further candidates for the next event next to
// the overflow (next_event()), capture copies the counter of sync() into
// CCRx, and the update and compare points raise the DMA requests.
//
// Without its clock enabled in RCC_APB1ENR the timer reads 0 and ignores writes
// (each traced and counted). Gating the clock off while the counter runs is
// seen at the next register access or update.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "chip/register_model.h"
#include "core/scheduler.h"

namespace sim {

class Rcc;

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

    Tim(const Config &cfg, Rcc &rcc);

    // Test side: the registers as the firmware would read them, and the
    // hidden active (shadow) values.
    uint16_t cnt();
    uint32_t cr1() const { return cr1_; }
    uint32_t dier() const { return dier_; }
    uint32_t sr() const { return sr_; }
    uint16_t psc() const { return psc_; }         // the preload register
    uint16_t psc_active() const { return psc_active_; }
    uint16_t arr() const { return arr_; }         // the preload register
    uint16_t arr_active() const;                  // the value the counter compares with
    // True while the counter advances (CEN, clock on, ARR not 0).
    bool counting() const;
    // Update events so far, and the time of the next overflow (0: none due).
    uint64_t updates() const { return updates_; }
    Time next_overflow() const { return overflow_ev_ ? overflow_ev_.at : 0; }
    // fn runs after every update event (overflow or UG), with SR already updated.
    void on_update(std::function<void()> fn) { update_listeners_.push_back(std::move(fn)); }
    const Config &cfg() const { return cfg_; }
    uint64_t ignored_writes() const { return ignored_writes_; }

protected:
    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

private:
    bool clocked() const;
    void reset();
    // Brings the counter and the prescaler counter up to now.
    void sync();
    // Re-anchors after a change of the clock or the counting conditions and
    // schedules the next event.
    void reschedule(uint64_t start_delay = 0);
    void next_event();
    void overflow();
    void update_event(bool from_ug);
    void update_irq();
    void write_cr1(uint32_t v);
    void write_egr(uint32_t v);
    void check_supported() const;

    uint64_t ticks_at(Time t) const;  // CK_INT rising edges in (origin_, t]
    Time time_of_tick(uint64_t k) const;

    const Config &cfg_;
    Rcc &rcc_;

    uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0;
    uint32_t ccmr1_ = 0, ccmr2_ = 0, ccer_ = 0, ccr_[4] = {}, dcr_ = 0, dmar_ = 0;
    uint16_t psc_ = 0, psc_active_ = 0, arr_ = 0, arr_shadow_ = 0;

    // Counter state, valid at CK_INT edge number tick_ while counting.
    uint16_t cnt_ = 0;
    uint32_t psc_cnt_ = 0;
    uint64_t tick_ = 0;
    bool running_ = false;  // counting() as of the last sync

    // CK_INT: its frequency and the time edge 0 counts from.
    uint32_t hz_ = 0;
    Time origin_ = 0;

    Scheduler::EventId overflow_ev_{};
    uint64_t overflow_tick_ = 0;  // CK_INT edge of the scheduled overflow

    uint64_t updates_ = 0, ignored_writes_ = 0;
    std::vector<std::function<void()>> update_listeners_;
};

}  // namespace sim
