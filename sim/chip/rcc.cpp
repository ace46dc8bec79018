/*
 * Models the clock tree: register writes start and stop the oscillators, the PLL and SYSCLK
 * switches, whose delays run as scheduled events. An event that makes a source ready calls
 * ready(), which raises the interrupt flag and releases a switch waiting for that source; HSI and
 * HSE then call update_pll(), as the PLL may be waiting for its input. CFGR writes and completed
 * switches end in update_clocks(), which recomputes the frequencies, checks the limits, publishes
 * the result and runs the clock hooks. Ready bits and SWS are kept apart from the register values
 * and added on reading.
 */
#include "chip/rcc.h"

#include <algorithm>
#include <iterator>

#include "chip/flash.h"
#include "core/log.h"

namespace sim {

namespace {
constexpr uint32_t
    CR = 0x00, CFGR = 0x04, CIR = 0x08, APB2RSTR = 0x0C, APB1RSTR = 0x10,
    AHBENR = 0x14, APB2ENR = 0x18, APB1ENR = 0x1C, BDCR = 0x20, CSR = 0x24;
// RCC_CR (RM0008 7.3.1)
constexpr uint32_t
    HSION = 1u << 0, HSIRDY = 1u << 1, HSITRIM = 0x1Fu << 3, HSEON = 1u << 16, HSERDY = 1u << 17,
    HSEBYP = 1u << 18, CSSON = 1u << 19, PLLON = 1u << 24, PLLRDY = 1u << 25;
// RCC_CFGR (RM0008 7.3.2)
constexpr uint32_t
    SW = 0x3, HPRE_SHIFT = 4, PPRE1_SHIFT = 8, PPRE2_SHIFT = 11, ADCPRE_SHIFT = 14,
    PLLSRC = 1u << 16, PLLXTPRE = 1u << 17, PLLMUL_SHIFT = 18, USBPRE = 1u << 22,
    PLL_CONFIG = PLLSRC | PLLXTPRE | (0xFu << PLLMUL_SHIFT),
    CFGR_WRITABLE = 0x077FFFF3;  // all but SWS and the reserved bit 23
// RCC_CIR (RM0008 7.3.3): ready flags in bits 4:0, their enables 8 bits higher,
// their clear bits 16 bits higher.
constexpr uint32_t LSIRDYF = 1u << 0, LSERDYF = 1u << 1, HSIRDYF = 1u << 2, HSERDYF = 1u << 3, PLLRDYF = 1u << 4,
                   CSSF = 1u << 7, CIR_FLAGS = 0x9F, CIR_ENABLES = 0x1F00, CSSC = 1u << 23;
// RCC_BDCR (RM0008 7.3.9) and RCC_CSR (7.3.10)
constexpr uint32_t LSEON = 1u << 0, LSEBYP = 1u << 2, RTCSEL = 3u << 8, RTCEN = 1u << 15, BDRST = 1u << 16;
constexpr uint32_t LSION = 1u << 0, LSIRDY = 1u << 1, RMVF = 1u << 24, RESET_FLAGS = 0xFCu << 24;

// Implemented bits of the enable and reset registers of the high-density
// STM32F103 (RM0008 7.3.4 - 7.3.8); the others are reserved and read 0.
constexpr uint32_t kApb2Bits = 0x0000FFFD;
constexpr uint32_t kApb1Bits = 0x3AFEC9FF;
constexpr uint32_t kAhbBits = 0x00000557;

constexpr uint32_t kPclk1Max = 36000000, kPllMax = 72000000;

// Fields below 8 do not divide. 8 to 11 give 2 to 16 and 12 to 15 give 64 to 512: the series skips
// 32, hence the two ranges.
unsigned hpre_div(uint32_t f) { return f < 8 ? 1 : (f < 12 ? 2u << (f - 8) : 64u << (f - 12)); }
unsigned ppre_div(uint32_t f) { return f < 4 ? 1 : 2u << (f - 4); }

// A field added to Clocks must be compared here too, or a change in it alone would not be
// published by update_clocks().
bool same(const Clocks &a, const Clocks &b) {
    return a.sysclk == b.sysclk && a.hclk == b.hclk && a.pclk1 == b.pclk1 && a.pclk2 == b.pclk2 &&
           a.tim_apb1 == b.tim_apb1;
}

// Misuse of the RCC.
enum : unsigned {
    kPllTooFast,
    kSwReserved,
    kSwitchToUnready,
    kSourceLost,
    kTooFewWaitStates,
    kPclk1TooFast,
    kPllConfigWhileOn,
    kRuleCount
};
constexpr MisuseRule kRules[] = {
    {MisuseRule::Stop, "the PLL output is at most 72 MHz"},
    {MisuseRule::Stop, "SW = 11 is not allowed (RM0008 7.3.2)"},
    {MisuseRule::Warn, "a switch to a source that is not ready waits for it (RM0008 7.2)"},
    {MisuseRule::Stop, "the selected source stopped during the switch"},
    {MisuseRule::Stop, "SYSCLK above what FLASH_ACR's wait states allow: reads of the flash return garbage"},
    {MisuseRule::Stop, "PCLK1 is at most 36 MHz"},
    {MisuseRule::Warn, "PLLSRC, PLLXTPRE and PLLMUL are written only with the PLL off (RM0008 7.3.2): ignored"},
};
static_assert(std::size(kRules) == kRuleCount);
}  // namespace

std::span<const MisuseRule> Rcc::misuse_rules() { return kRules; }

Rcc::Rcc(const Flash &flash, uint32_t hse_hz) : RegisterModel("RCC"), flash_(flash), hse_hz_(hse_hz) {
    machine().set_clocks(clocks_);
}

const char *Rcc::source_name(Source s) {
    switch (s) {
    case Source::HSI: return "HSI";
    case Source::HSE: return "HSE";
    default: return "PLL";
    }
}

bool Rcc::enabled(Bus bus, unsigned bit) const {
    const uint32_t reg = bus == Bus::AHB ? ahbenr_ : bus == Bus::APB1 ? apb1enr_ : apb2enr_;
    return bit < 32 && (reg >> bit & 1);
}

// AHB has no reset register, so its peripherals are reported as out of reset. The bound on bit
// keeps the shift within the register's 32 bits.
bool Rcc::in_reset(Bus bus, unsigned bit) const {
    const uint32_t reg = bus == Bus::APB1 ? apb1rstr_ : bus == Bus::APB2 ? apb2rstr_ : 0;
    return bit < 32 && (reg >> bit & 1);
}

void Rcc::on_reset(Bus bus, unsigned bit, std::function<void()> fn) {
    if (bus == Bus::AHB) fatal("RCC: the STM32F103 has no AHB peripheral reset register");
    hooks_.push_back({bus, bit, std::move(fn)});
}

// Worked out from CFGR whether or not the PLL is running, so callers test readiness themselves. An
// 8 MHz HSE with PLLXTPRE clear and PLLMUL = 7 gives 8 x 9 = 72 MHz.
uint32_t Rcc::pll_hz() const {
    const uint32_t in = (cfgr_ & PLLSRC) ? hse_hz_ / ((cfgr_ & PLLXTPRE) ? 2 : 1) : kHsiHz / 2;
    const unsigned mul = std::min(((cfgr_ >> PLLMUL_SHIFT) & 0xF) + 2, 16u);  // 1110 and 1111 are both x16
    return in * mul;
}

// ADCPRE 0 to 3 divides PCLK2 by 2, 4, 6 or 8: 72 MHz with ADCPRE = 2 gives 12 MHz.
uint32_t Rcc::adcclk_hz() const { return clocks_.pclk2 / (2 * (((cfgr_ >> ADCPRE_SHIFT) & 3) + 1)); }

// With USBPRE clear the PLL is divided by 1.5, so 72 MHz gives 48 MHz; multiplying in 64 bits
// first keeps the product from overflowing.
uint32_t Rcc::usbclk_hz() const { return (cfgr_ & USBPRE) ? pll_hz() : uint32_t(uint64_t(pll_hz()) * 2 / 3); }

bool Rcc::source_ready(Source s) const {
    switch (s) {
    case Source::HSI: return hsi_rdy_;
    case Source::HSE: return hse_rdy_;
    default: return pll_rdy_;
    }
}

// RM0008 7.3.1: HSION and HSEON cannot be cleared while that oscillator feeds
// SYSCLK directly or through the PLL; PLLON cannot while the PLL feeds SYSCLK.
bool Rcc::hsi_in_use() const { return sws_ == Source::HSI || (sws_ == Source::PLL && !(cfgr_ & PLLSRC)); }
bool Rcc::hse_in_use() const { return sws_ == Source::HSE || (sws_ == Source::PLL && (cfgr_ & PLLSRC)); }

uint32_t Rcc::read_word(uint32_t off) {
    switch (off) {
    case CR:
        return cr_ | (hsi_rdy_ ? HSIRDY : 0) | (hse_rdy_ ? HSERDY : 0) | (pll_rdy_ ? PLLRDY : 0);
    case CFGR: return cfgr_ | uint32_t(sws_) << 2;
    case CIR: return cir_;
    case APB2RSTR: return apb2rstr_;
    case APB1RSTR: return apb1rstr_;
    case AHBENR: return ahbenr_;
    case APB2ENR: return apb2enr_;
    case APB1ENR: return apb1enr_;
    case BDCR: return bdcr_;
    case CSR: return csr_ | (lsi_rdy_ ? LSIRDY : 0);
    default: unmodelled(off, false);
    }
}

void Rcc::write_word(uint32_t off, uint32_t value, uint32_t mask) {
    // Bytes outside a narrow write keep their present reading, which includes status bits such as
    // HSIRDY and SWS. write_cr() and write_cfgr() mask those out again, so software cannot set
    // them.
    const uint32_t v = merge(read_word(off), value, mask);
    switch (off) {
    case CR: write_cr(v); break;
    case CFGR: write_cfgr(v); break;
    case CIR: {
        // Writing 0x00101000 clears PLLRDYF through bit 20 and leaves its enable, bit 12, set. The
        // clear bits themselves are not stored.
        const uint32_t clear = ((v >> 16) & 0x1F) | ((v & CSSC) ? CSSF : 0);
        cir_ = (cir_ & CIR_FLAGS & ~clear) | (v & CIR_ENABLES);
        update_irq();
        break;
    }
    case APB2RSTR: write_rstr(Bus::APB2, apb2rstr_, v & kApb2Bits); break;
    case APB1RSTR: write_rstr(Bus::APB1, apb1rstr_, v & kApb1Bits); break;
    case AHBENR:
    case APB2ENR:
    case APB1ENR: {
        uint32_t &reg = off == AHBENR ? ahbenr_ : off == APB2ENR ? apb2enr_ : apb1enr_;
        const uint32_t next = v & (off == AHBENR ? kAhbBits : off == APB2ENR ? kApb2Bits : kApb1Bits);
        // An unchanged value runs no hooks. A changed one runs them although the frequencies stay
        // the same, since a peripheral has gained or lost its clock.
        if (next == reg) break;
        reg = next;
        clocks_changed();
        break;
    }
    case BDCR:
        if (v & BDRST) {  // RM0008 7.3.9: resets the whole backup domain
            bdcr_ = BDRST;
            break;
        }
        {
            // BDRST is not in the kept set, so a later write with BDRST at 0 ends the reset that
            // the branch above holds.
            uint32_t next = v & (LSEON | LSEBYP | RTCSEL | RTCEN);
            if (bdcr_ & LSEON) next = (next & ~LSEBYP) | (bdcr_ & LSEBYP);  // LSEBYP only with LSE off
            if (bdcr_ & RTCSEL) next = (next & ~RTCSEL) | (bdcr_ & RTCSEL);  // fixed until BDRST
            if ((next & LSEON) && !(bdcr_ & LSEON)) trace("RCC: LSEON set, but the board has no LSE crystal");
            bdcr_ = next;
        }
        break;
    case CSR:
        if (v & RMVF) csr_ &= ~RESET_FLAGS;
        // Acts on the edge, so writing LSION again during startup does not begin a second delay.
        if ((v & LSION) && !(csr_ & LSION)) {
            lsi_ev_ = machine().sched.after(kLsiStartup, [this] {
                lsi_ev_ = {};
                lsi_rdy_ = true;
                ready(LSIRDYF);
            });
        } else if (!(v & LSION) && (csr_ & LSION)) {
            machine().sched.cancel(lsi_ev_);
            lsi_rdy_ = false;
        }
        // Stored last, because the tests above compare the write with the previous LSION.
        csr_ = (csr_ & RESET_FLAGS) | (v & LSION);
        break;
    default: unmodelled(off, true);
    }
}

void Rcc::write_cr(uint32_t v) {
    Scheduler &s = machine().sched;
    const uint32_t old = cr_;
    uint32_t next = v & (HSION | HSITRIM | HSEON | HSEBYP | CSSON | PLLON);
    // These guards go by the source in use, sws_, not by the target of a pending switch. A target
    // can therefore still be turned off, which finish_switch() reports.
    if (!(next & HSION) && hsi_in_use()) next |= HSION;
    if (!(next & HSEON) && hse_in_use()) next |= HSEON;
    if (!(next & PLLON) && sws_ == Source::PLL) next |= PLLON;
    if (old & HSEON) next = (next & ~HSEBYP) | (old & HSEBYP);  // HSEBYP is writable only with HSE off
    // Testing the rising edge is enough for the CFGR settings, because write_cfgr() refuses to
    // change them while PLLON is set.
    if ((next & PLLON) && !(old & PLLON) && pll_hz() > kPllMax)
        misuse_(kPllTooFast, "RCC: PLLON with the PLL set to %u Hz, above the %u Hz maximum (CFGR 0x%08x)", pll_hz(),
                kPllMax, cfgr_);
    // Stored before update_pll() runs below, which reads PLLON from cr_.
    cr_ = next;

    if ((next & HSION) && !(old & HSION)) {
        hsi_ev_ = s.after(kHsiStartup, [this] {
            hsi_ev_ = {};
            hsi_rdy_ = true;
            ready(HSIRDYF);
            update_pll();
        });
    } else if (!(next & HSION) && (old & HSION)) {
        // Without this, a startup still under way would later mark a stopped oscillator as ready.
        s.cancel(hsi_ev_);
        hsi_rdy_ = false;
    }
    if ((next & HSEON) && !(old & HSEON)) {
        hse_ev_ = s.after((next & HSEBYP) ? kHseBypassStartup : kHseStartup, [this] {
            hse_ev_ = {};
            hse_rdy_ = true;
            ready(HSERDYF);
            update_pll();
        });
    } else if (!(next & HSEON) && (old & HSEON)) {
        s.cancel(hse_ev_);
        hse_rdy_ = false;
    }
    // Covers both a change of PLLON and an oscillator just turned off that was feeding the PLL.
    update_pll();
}

// The PLL locks kPllLock after it is on and its input clock is ready, and
// loses lock as soon as either goes away.
void Rcc::update_pll() {
    const bool input = (cfgr_ & PLLSRC) ? hse_rdy_ : hsi_rdy_;
    if ((cr_ & PLLON) && input) {
        // Every CR write comes through here, so a PLL that is locked or already locking must be
        // left alone, or each write would schedule another lock.
        if (!pll_rdy_ && !pll_ev_)
            pll_ev_ = machine().sched.after(kPllLock, [this] {
                pll_ev_ = {};
                pll_rdy_ = true;
                ready(PLLRDYF);
            });
    } else {
        machine().sched.cancel(pll_ev_);
        pll_rdy_ = false;
    }
}

void Rcc::ready(unsigned flag) {
    // RM0008 7.3.3: a ready flag is set only while its interrupt is enabled.
    if (cir_ & (flag << 8)) cir_ |= flag;
    update_irq();
    // The ready state is set before ready() is called, so source_ready() sees it here. A source
    // other than the awaited one leaves the switch waiting.
    if (switch_waiting_ && source_ready(waiting_for_)) {
        switch_waiting_ = false;
        start_switch(waiting_for_);
    }
}

// The line follows the flags as a level: it stays up until the last ready flag is cleared through
// CIR. CSSF is left out of it.
void Rcc::update_irq() { machine().nvic.set_line(kIrq, (cir_ & (LSIRDYF | LSERDYF | HSIRDYF | HSERDYF | PLLRDYF)) != 0); }

void Rcc::write_cfgr(uint32_t v) {
    v &= CFGR_WRITABLE;
    if ((cr_ & PLLON) && ((v ^ cfgr_) & PLL_CONFIG)) {
        // RM0008 7.3.2: PLLSRC, PLLXTPRE and PLLMUL can be written only with the PLL off.
        misuse_(kPllConfigWhileOn, "RCC_CFGR: PLLSRC/PLLXTPRE/PLLMUL change (0x%08x) ignored while PLLON is set",
                (v ^ cfgr_) & PLL_CONFIG);
        // Just the PLL fields fall back to their old values; SW and the prescalers of the same
        // write still take effect.
        v = (v & ~PLL_CONFIG) | (cfgr_ & PLL_CONFIG);
    }
    const uint32_t old_sw = cfgr_ & SW, sw = v & SW;
    if (sw == 3) misuse_(kSwReserved, "RCC_CFGR: SW=11 is not allowed (RM0008 7.3.2)");
    cfgr_ = v;
    // Rewriting the same SW, as a prescaler change does, leaves a running or waiting switch
    // undisturbed.
    if (sw != old_sw) {
        const Source target = Source(sw);
        switch_waiting_ = false;
        if (!source_ready(target)) {
            misuse_(kSwitchToUnready,
                    "RCC_CFGR: SW selects %s as SYSCLK, but %s is not ready (its RDY flag in RCC_CR is 0): the switch "
                    "waits until it is",
                    source_name(target), source_name(target));
            // An earlier switch may still be counting down to another source; it must not complete
            // while this one waits.
            machine().sched.cancel(switch_ev_);
            switch_ev_ = {};
            switch_waiting_ = true;
            waiting_for_ = target;
        } else {
            start_switch(target);
        }
    }
    // New prescalers act at once on the source still in use. The event of a switch started above
    // holds back the PCLK1 check until that switch is done.
    update_clocks();
}

void Rcc::start_switch(Source target) {
    machine().sched.cancel(switch_ev_);
    switch_ev_ = {};
    // Selecting the running source again amounts to cancelling the switch that was on its way.
    if (target == sws_) return;
    // Counted in cycles of the clock being left and rounded up to whole nanoseconds: one cycle at
    // 72 MHz is 13.9 ns and becomes 14.
    const Time delay = (kSwitchCycles * 1000000000ull + clocks_.sysclk - 1) / clocks_.sysclk;
    switch_ev_ = machine().sched.after(delay, [this, target] {
        // Must be cleared before finish_switch(), whose update_clocks() skips the PCLK1 check
        // while an event is pending.
        switch_ev_ = {};
        finish_switch(target);
    });
}

void Rcc::finish_switch(Source target) {
    if (!source_ready(target))
        misuse_(kSourceLost, "RCC: SYSCLK switch to %s, but %s stopped before the switch completed",
                source_name(target), source_name(target));
    // Firmware that polls SWS sees the new source from here on, not from its write of SW.
    sws_ = target;
    trace("RCC: SYSCLK is now %s", source_name(target));
    update_clocks();
}

void Rcc::update_clocks() {
    Clocks c;
    c.sysclk = sws_ == Source::HSI ? kHsiHz : sws_ == Source::HSE ? hse_hz_ : pll_hz();
    // With SYSCLK at 72 MHz, HPRE = 0, PPRE1 = 4 and PPRE2 = 0, HCLK and PCLK2 are 72 MHz, PCLK1
    // is 36 MHz and the APB1 timers get 72 MHz.
    c.hclk = c.sysclk / hpre_div((cfgr_ >> HPRE_SHIFT) & 0xF);
    const unsigned p1 = ppre_div((cfgr_ >> PPRE1_SHIFT) & 7), p2 = ppre_div((cfgr_ >> PPRE2_SHIFT) & 7);
    c.pclk1 = c.hclk / p1;
    c.pclk2 = c.hclk / p2;
    // RM0008 7.2: the TIM2..7 clock is PCLK1 x2 unless the APB1 prescaler is 1.
    c.tim_apb1 = p1 == 1 ? c.pclk1 : 2 * c.pclk1;
    // Tested only when SYSCLK changes, as the flash model checks later writes of LATENCY itself.
    if (c.sysclk != clocks_.sysclk && Flash::wait_states_for(c.sysclk) > flash_.latency())
        misuse_(kTooFewWaitStates,
                "RCC: SYSCLK switched to %s at %u Hz with FLASH_ACR LATENCY=%u; %u Hz needs %u wait states "
                "(RM0008 3.3.3)",
                source_name(sws_), c.sysclk, flash_.latency(), c.sysclk, Flash::wait_states_for(c.sysclk));
    // Checked once a pending SYSCLK switch is done: a reset sequence that writes
    // CFGR = 0 at 72 MHz overclocks APB1 only for the few cycles of the switch.
    if (c.pclk1 > kPclk1Max && !switch_ev_)
        misuse_(kPclk1TooFast, "RCC: PCLK1 would be %u Hz, above the %u Hz maximum of APB1 (HCLK %u Hz, PPRE1 /%u)",
                c.pclk1, kPclk1Max, c.hclk, p1);
    bool changed = false;
    if (!same(c, clocks_)) {
        clocks_ = c;
        trace("RCC: SYSCLK %u HCLK %u PCLK1 %u PCLK2 %u TIM2-5 %u", c.sysclk, c.hclk, c.pclk1, c.pclk2, c.tim_apb1);
        machine().set_clocks(c);
        changed = true;
    }
    // These two clocks are not part of Clocks, so a write that changes just ADCPRE or USBPRE is
    // noticed here and still runs the hooks.
    if (adcclk_hz() != adcclk_ || usbclk_hz() != usbclk_) {
        adcclk_ = adcclk_hz();
        usbclk_ = usbclk_hz();
        changed = true;
    }
    // One call covers both kinds of change, after the new values are stored, so hooks that query
    // the RCC get current figures.
    if (changed) clocks_changed();
}

void Rcc::clocks_changed() {
    for (const auto &fn : clock_hooks_) fn();
}

void Rcc::write_rstr(Bus bus, uint32_t &reg, uint32_t v) {
    // Hooks run for bits going from 0 to 1: with 0x4 stored, writing 0xC resets the peripheral of
    // bit 3 alone. Holding or releasing a bit runs nothing. The register is stored first, so
    // in_reset() is already true inside a hook.
    const uint32_t rising = v & ~reg;
    reg = v;
    if (!rising) return;
    for (const Hook &h : hooks_)
        if (h.bus == bus && h.bit < 32 && (rising >> h.bit & 1)) h.fn();
}

}  // namespace sim
