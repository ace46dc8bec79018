// General-purpose timers: the time base (RM0008 15.3.1, 15.4) and the
// capture/compare channels (15.3.4..15.3.10, 15.4.7..15.4.9).

#include <libopencm3/stm32/rcc.h>
#include <libopencm3/stm32/timer.h>

namespace {

// Read-modify-write of CR1: only the bits in `clear` change.
void cr1_update(uint32_t tim, uint32_t clear, uint32_t set)
{
    // Old bits are dropped and new ones ORed in with a single write, so the timer never sees a
    // half-changed CR1.
    TIM_CR1(tim) = (TIM_CR1(tim) & ~clear) | set;
}

// Channel x (0..3): its byte in CCMR1 (x = 0, 1) or CCMR2 (x = 2, 3) and its
// nibble in CCER.
void ccmr_update(uint32_t tim, unsigned x, uint32_t clear, uint32_t set)
{
    // Odd channels sit in the upper byte: x = 3 (TIM_OC4) selects CCMR2 with a shift of 8, which
    // moves OCM from 0x70 to 0x7000.
    const unsigned sh = 8 * (x % 2);
    if (x < 2) TIM_CCMR1(tim) = (TIM_CCMR1(tim) & ~(clear << sh)) | (set << sh);
    else TIM_CCMR2(tim) = (TIM_CCMR2(tim) & ~(clear << sh)) | (set << sh);
}

void ccer_update(uint32_t tim, unsigned x, uint32_t clear, uint32_t set)
{
    // Each channel takes four bits, so for x = 2 the shift is 8 and CCE becomes 0x100.
    TIM_CCER(tim) = (TIM_CCER(tim) & ~(clear << (4 * x))) | (set << (4 * x));
}

// The channel (0..3) of an output compare id; -1 for the N channels.
int oc_channel(enum tim_oc_id oc_id)
{
    switch (oc_id) {
    case TIM_OC1: return 0;
    case TIM_OC2: return 1;
    case TIM_OC3: return 2;
    case TIM_OC4: return 3;
    default: return -1;
    }
}

// Per-channel field values (RM0008 15.4.7): CCxS, OCxPE, OCxM; CCER CCxE, CCxP.
constexpr uint32_t CCS = 0x3, OCPE = 0x8, OCM = 0x70, CCE = 0x1, CCP = 0x2;

}  // namespace

// Resets TIM2 to TIM5 only; any other address is ignored.
void timer_reset(uint32_t timer_peripheral)
{
    switch (timer_peripheral) {
    case TIM2: rcc_periph_reset_pulse(RST_TIM2); break;
    case TIM3: rcc_periph_reset_pulse(RST_TIM3); break;
    case TIM4: rcc_periph_reset_pulse(RST_TIM4); break;
    case TIM5: rcc_periph_reset_pulse(RST_TIM5); break;
    default: break;
    }
}

// The three arguments are ORed in as they are, so they must be CR1 bit patterns. The enable,
// preload and one-shot bits keep their values.
void timer_set_mode(uint32_t timer_peripheral, uint32_t clock_div, uint32_t alignment, uint32_t direction)
{
    cr1_update(timer_peripheral, TIM_CR1_CKD_CK_INT_MASK | TIM_CR1_CMS_MASK | TIM_CR1_DIR_DOWN,
               clock_div | alignment | direction);
}

// The counter clock is divided by value + 1, so 71 turns 72 MHz into 1 MHz. PSC is buffered and
// takes effect at the next update event, which timer_generate_event can force.
void timer_set_prescaler(uint32_t timer_peripheral, uint32_t value) { TIM_PSC(timer_peripheral) = value; }

// Counting up runs from 0 to period inclusive, which is period + 1 ticks: 999 at 1 MHz gives 1 ms.
void timer_set_period(uint32_t timer_peripheral, uint32_t period) { TIM_ARR(timer_peripheral) = period; }

// The hardware clears CEN at the next update event, so each further run needs timer_enable_counter
// again.
void timer_one_shot_mode(uint32_t timer_peripheral) { TIM_CR1(timer_peripheral) |= TIM_CR1_OPM; }

void timer_continuous_mode(uint32_t timer_peripheral) { TIM_CR1(timer_peripheral) &= ~TIM_CR1_OPM; }

// With ARPE set, a new period waits for the next update event. Without it ARR changes at once, and
// an upcounter already past the new value misses it and runs on to the end of its range.
void timer_enable_preload(uint32_t timer_peripheral) { TIM_CR1(timer_peripheral) |= TIM_CR1_ARPE; }

void timer_disable_preload(uint32_t timer_peripheral) { TIM_CR1(timer_peripheral) &= ~TIM_CR1_ARPE; }

// URS limits the update interrupt and DMA request to overflow and underflow, so an update forced
// by timer_generate_event loads the buffered registers without raising either.
void timer_update_on_overflow(uint32_t timer_peripheral) { TIM_CR1(timer_peripheral) |= TIM_CR1_URS; }

void timer_update_on_any(uint32_t timer_peripheral) { TIM_CR1(timer_peripheral) &= ~TIM_CR1_URS; }

void timer_enable_update_event(uint32_t timer_peripheral) { TIM_CR1(timer_peripheral) &= ~TIM_CR1_UDIS; }

// While UDIS is set, buffered values are not transferred, so several registers can be changed and
// then take effect together.
void timer_disable_update_event(uint32_t timer_peripheral) { TIM_CR1(timer_peripheral) |= TIM_CR1_UDIS; }

void timer_enable_irq(uint32_t timer_peripheral, uint32_t irq) { TIM_DIER(timer_peripheral) |= irq; }

void timer_disable_irq(uint32_t timer_peripheral, uint32_t irq) { TIM_DIER(timer_peripheral) &= ~irq; }

void timer_enable_counter(uint32_t timer_peripheral) { TIM_CR1(timer_peripheral) |= TIM_CR1_CEN; }

void timer_disable_counter(uint32_t timer_peripheral) { TIM_CR1(timer_peripheral) &= ~TIM_CR1_CEN; }

bool timer_get_flag(uint32_t timer_peripheral, uint32_t flag) { return (TIM_SR(timer_peripheral) & flag) != 0; }

// The interrupt flags in SR and their enables in DIER share bit positions, so the AND leaves only
// enabled sources. A handler serving several sources can thus ignore a flag that is set but not
// enabled.
bool timer_interrupt_source(uint32_t timer_peripheral, uint32_t flag)
{
    return (TIM_SR(timer_peripheral) & TIM_DIER(timer_peripheral) & flag) != 0;
}

void timer_clear_flag(uint32_t timer_peripheral, uint32_t flag)
{
    // RM0008 15.4.5: SR bits are rc_w0. A read-modify-write could clear a
    // flag set between the read and the write; writing ones elsewhere cannot.
    TIM_SR(timer_peripheral) = ~flag;
}

// The hardware clears EGR bits by itself, so a plain write is enough.
void timer_generate_event(uint32_t timer_peripheral, uint32_t event) { TIM_EGR(timer_peripheral) = event; }

uint32_t timer_get_counter(uint32_t timer_peripheral) { return TIM_CNT(timer_peripheral); }

void timer_set_counter(uint32_t timer_peripheral, uint32_t count) { TIM_CNT(timer_peripheral) = count; }

// Clearing CCS makes the channel an output. CCxS accepts writes only while CCxE is 0, so set the
// mode before timer_enable_oc_output. The preload bit is not touched.
void timer_set_oc_mode(uint32_t timer_peripheral, enum tim_oc_id oc_id, enum tim_oc_mode oc_mode)
{
    const int x = oc_channel(oc_id);
    if (x < 0) return;
    ccmr_update(timer_peripheral, unsigned(x), CCS | OCM, (uint32_t(oc_mode) & 7) << 4);
}

// With OCPE set, a value from timer_set_oc_value takes effect at the next update event, which
// keeps a PWM pulse from changing in the middle of a period.
void timer_enable_oc_preload(uint32_t timer_peripheral, enum tim_oc_id oc_id)
{
    const int x = oc_channel(oc_id);
    if (x >= 0) ccmr_update(timer_peripheral, unsigned(x), 0, OCPE);
}

void timer_disable_oc_preload(uint32_t timer_peripheral, enum tim_oc_id oc_id)
{
    const int x = oc_channel(oc_id);
    if (x >= 0) ccmr_update(timer_peripheral, unsigned(x), OCPE, 0);
}

void timer_set_oc_polarity_high(uint32_t timer_peripheral, enum tim_oc_id oc_id)
{
    const int x = oc_channel(oc_id);
    if (x >= 0) ccer_update(timer_peripheral, unsigned(x), CCP, 0);
}

void timer_set_oc_polarity_low(uint32_t timer_peripheral, enum tim_oc_id oc_id)
{
    const int x = oc_channel(oc_id);
    if (x >= 0) ccer_update(timer_peripheral, unsigned(x), 0, CCP);
}

void timer_enable_oc_output(uint32_t timer_peripheral, enum tim_oc_id oc_id)
{
    const int x = oc_channel(oc_id);
    if (x >= 0) ccer_update(timer_peripheral, unsigned(x), 0, CCE);
}

void timer_disable_oc_output(uint32_t timer_peripheral, enum tim_oc_id oc_id)
{
    const int x = oc_channel(oc_id);
    if (x >= 0) ccer_update(timer_peripheral, unsigned(x), CCE, 0);
}

void timer_set_oc_value(uint32_t timer_peripheral, enum tim_oc_id oc_id, uint32_t value)
{
    switch (oc_id) {
    case TIM_OC1: TIM_CCR1(timer_peripheral) = value; break;
    case TIM_OC2: TIM_CCR2(timer_peripheral) = value; break;
    case TIM_OC3: TIM_CCR3(timer_peripheral) = value; break;
    case TIM_OC4: TIM_CCR4(timer_peripheral) = value; break;
    // The ids of the N channels end here and write nothing, matching the -1 from oc_channel.
    default: break;
    }
}

// CCxS accepts writes only while the channel is off, so call this before timer_ic_enable.
void timer_ic_set_input(uint32_t timer_peripheral, enum tim_ic_id ic, enum tim_ic_input in)
{
    const unsigned x = unsigned(ic) & 3;
    // Channel x's own input is TI(x+1); the pairs are TI1/TI2 and TI3/TI4.
    const unsigned own = x + 1, paired = x % 2 ? x : x + 2;
    uint32_t ccs;
    switch (in) {
    case TIM_IC_OUT: ccs = 0; break;
    case TIM_IC_IN_TRC: ccs = 3; break;
    default: {
        // For x = 1, own is 2 and paired is 1, so TIM_IC_IN_TI1 gives ccs = 2. TIM_IC_IN_TI3
        // matches neither and returns before any register is written.
        const unsigned ti = in == TIM_IC_IN_TI1 ? 1 : in == TIM_IC_IN_TI2 ? 2 : in == TIM_IC_IN_TI3 ? 3 : 4;
        if (ti == own) ccs = 1;
        else if (ti == paired) ccs = 2;
        else return;  // not an input of this channel
    }
    }
    ccmr_update(timer_peripheral, x, CCS, ccs);
}

// Any value other than TIM_IC_FALLING clears CCP and so selects the rising edge.
void timer_ic_set_polarity(uint32_t timer_peripheral, enum tim_ic_id ic, enum tim_ic_pol pol)
{
    ccer_update(timer_peripheral, unsigned(ic) & 3, CCP, pol == TIM_IC_FALLING ? CCP : 0);
}

void timer_ic_enable(uint32_t timer_peripheral, enum tim_ic_id ic) { ccer_update(timer_peripheral, unsigned(ic) & 3, 0, CCE); }

void timer_ic_disable(uint32_t timer_peripheral, enum tim_ic_id ic) { ccer_update(timer_peripheral, unsigned(ic) & 3, CCE, 0); }

// CCDS is one bit for the whole timer, so the choice applies to the compare DMA requests of all
// its channels.
void timer_set_dma_on_compare_event(uint32_t timer_peripheral) { TIM_CR2(timer_peripheral) &= ~TIM_CR2_CCDS; }

void timer_set_dma_on_update_event(uint32_t timer_peripheral) { TIM_CR2(timer_peripheral) |= TIM_CR2_CCDS; }
