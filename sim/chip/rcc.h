// Reset and clock control (RM0008 chapter 7): oscillators with start-up
// delays on the event queue, the PLL, the SYSCLK switch, the bus prescalers and
// the peripheral clock-enable and reset registers. The bus clocks it derives are
// pushed to machine().clocks whenever they change, so the other models time
// themselves from what the firmware programmed.
//
// Delays (STM32F103 datasheet, typical or maximum figures):
//   HSI ready     2 us     tsu(HSI), 1..2 us
//   HSE ready     1 ms     8 MHz crystal start-up, tsu(HSE)
//   HSE bypass    1 us     an external clock needs only a few cycles
//   PLL lock      200 us   tLOCK maximum, counted from the moment its input is ready
//   LSI ready     85 us    tsu(LSI) maximum
//   SWS follows SW 4 SYSCLK cycles after the write (RM0008 7.3.2: the switch is
//                 done by hardware; SWS shows when it has happened), or after
//                 the selected source is ready, if it was not (RM0008 7.2)
// The board has no 32.768 kHz crystal, so LSERDY never sets.
#pragma once
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "chip/register_model.h"
#include "core/machine.h"
#include "core/scheduler.h"

namespace sim {

class Flash;

class Rcc : public RegisterModel {
public:
    static constexpr uint32_t kBase = 0x40021000, kSize = 0x400;
    static constexpr unsigned kIrq = 5;  // RCC global interrupt

    static constexpr Time kHsiStartup = 2 * kUs;
    static constexpr Time kHseStartup = 1 * kMs;
    static constexpr Time kHseBypassStartup = 1 * kUs;
    static constexpr Time kPllLock = 200 * kUs;
    static constexpr Time kLsiStartup = 85 * kUs;
    static constexpr unsigned kSwitchCycles = 4;

    static constexpr uint32_t kHsiHz = 8000000;

    // The three peripheral buses with clock-enable registers.
    enum class Bus { AHB, APB1, APB2 };
    // SYSCLK sources in SW/SWS encoding.
    enum class Source { HSI = 0, HSE = 1, PLL = 2 };

    // flash: its FLASH_ACR LATENCY is checked whenever SYSCLK switches.
    // hse_hz: the board's crystal.
    explicit Rcc(const Flash &flash, uint32_t hse_hz = 8000000);

    // True when the peripheral's clock-enable bit (AHBENR, APB1ENR, APB2ENR) is set.
    bool enabled(Bus bus, unsigned bit) const;
    // True while the firmware holds the peripheral in reset (APBxRSTR bit set).
    bool in_reset(Bus bus, unsigned bit) const;
    // fn runs each time the firmware sets `bit` in APB1RSTR or APB2RSTR (the AHB
    // has no reset register on this chip). Several hooks per bit are allowed.
    void on_reset(Bus bus, unsigned bit, std::function<void()> fn);

    // The clock tree as it is now (the same values machine().clocks holds).
    const Clocks &clocks() const { return clocks_; }
    Source sysclk_source() const { return sws_; }
    uint32_t pll_hz() const;     // PLL output as configured (whether locked or not)
    uint32_t adcclk_hz() const;  // PCLK2 / ADCPRE
    // fn runs after every change of a clock-enable register, of the clock tree
    // or of a peripheral clock (ADCCLK, USBCLK): for models that rest on a
    // state the clocks decide.
    void on_clock_change(std::function<void()> fn) { clock_hooks_.push_back(std::move(fn)); }
    uint32_t usbclk_hz() const;  // PLL / 1.5 or PLL / 1 (USBPRE)

protected:
    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

private:
    void write_cr(uint32_t v);
    void write_cfgr(uint32_t v);
    void write_rstr(Bus bus, uint32_t &reg, uint32_t v);
    bool source_ready(Source s) const;
    bool hsi_in_use() const;
    bool hse_in_use() const;
    void update_pll();
    void ready(unsigned cir_flag);
    void start_switch(Source s);
    void finish_switch(Source s);
    void update_clocks();
    void update_irq();
    static const char *source_name(Source s);

    const Flash &flash_;
    const uint32_t hse_hz_;

    uint32_t cr_ = 0x00000081;  // HSION, HSITRIM = 16; ready flags are kept below
    bool hsi_rdy_ = true, hse_rdy_ = false, pll_rdy_ = false, lsi_rdy_ = false;
    uint32_t cfgr_ = 0;         // without SWS, kept in sws_
    Source sws_ = Source::HSI;
    uint32_t cir_ = 0;
    uint32_t apb2rstr_ = 0, apb1rstr_ = 0;
    uint32_t ahbenr_ = 0x14, apb2enr_ = 0, apb1enr_ = 0;
    uint32_t bdcr_ = 0;
    uint32_t csr_ = 0x0C000000;  // PINRSTF and PORRSTF after power-on

    Scheduler::EventId hsi_ev_{}, hse_ev_{}, pll_ev_{}, lsi_ev_{}, switch_ev_{};
    // SW selected a source that was not ready: the switch waits for it.
    bool switch_waiting_ = false;
    Source waiting_for_ = Source::HSI;
    Clocks clocks_{};

    struct Hook {
        Bus bus;
        unsigned bit;
        std::function<void()> fn;
    };
    std::vector<Hook> hooks_;
    uint32_t adcclk_ = 0, usbclk_ = 0;  // as last announced
    std::vector<std::function<void()>> clock_hooks_;
    void clocks_changed();
    static std::span<const MisuseRule> misuse_rules();  // the model's misuse table
    Misuse misuse_{name(), misuse_rules()};
};

}  // namespace sim
