// General-purpose timer time base (RM0008 15.3.1, 15.4).

#include <libopencm3/stm32/rcc.h>
#include <libopencm3/stm32/timer.h>

namespace {

// Read-modify-write of CR1: only the bits in `clear` change.
void cr1_update(uint32_t tim, uint32_t clear, uint32_t set)
{
    TIM_CR1(tim) = (TIM_CR1(tim) & ~clear) | set;
}

}  // namespace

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

void timer_set_mode(uint32_t timer_peripheral, uint32_t clock_div, uint32_t alignment, uint32_t direction)
{
    cr1_update(timer_peripheral, TIM_CR1_CKD_CK_INT_MASK | TIM_CR1_CMS_MASK | TIM_CR1_DIR_DOWN,
               clock_div | alignment | direction);
}

void timer_set_prescaler(uint32_t timer_peripheral, uint32_t value) { TIM_PSC(timer_peripheral) = value; }

void timer_set_period(uint32_t timer_peripheral, uint32_t period) { TIM_ARR(timer_peripheral) = period; }

void timer_one_shot_mode(uint32_t timer_peripheral) { TIM_CR1(timer_peripheral) |= TIM_CR1_OPM; }

void timer_continuous_mode(uint32_t timer_peripheral) { TIM_CR1(timer_peripheral) &= ~TIM_CR1_OPM; }

void timer_enable_preload(uint32_t timer_peripheral) { TIM_CR1(timer_peripheral) |= TIM_CR1_ARPE; }

void timer_disable_preload(uint32_t timer_peripheral) { TIM_CR1(timer_peripheral) &= ~TIM_CR1_ARPE; }

void timer_update_on_overflow(uint32_t timer_peripheral) { TIM_CR1(timer_peripheral) |= TIM_CR1_URS; }

void timer_update_on_any(uint32_t timer_peripheral) { TIM_CR1(timer_peripheral) &= ~TIM_CR1_URS; }

void timer_enable_update_event(uint32_t timer_peripheral) { TIM_CR1(timer_peripheral) &= ~TIM_CR1_UDIS; }

void timer_disable_update_event(uint32_t timer_peripheral) { TIM_CR1(timer_peripheral) |= TIM_CR1_UDIS; }

void timer_enable_irq(uint32_t timer_peripheral, uint32_t irq) { TIM_DIER(timer_peripheral) |= irq; }

void timer_disable_irq(uint32_t timer_peripheral, uint32_t irq) { TIM_DIER(timer_peripheral) &= ~irq; }

void timer_enable_counter(uint32_t timer_peripheral) { TIM_CR1(timer_peripheral) |= TIM_CR1_CEN; }

void timer_disable_counter(uint32_t timer_peripheral) { TIM_CR1(timer_peripheral) &= ~TIM_CR1_CEN; }

bool timer_get_flag(uint32_t timer_peripheral, uint32_t flag) { return (TIM_SR(timer_peripheral) & flag) != 0; }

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

void timer_generate_event(uint32_t timer_peripheral, uint32_t event) { TIM_EGR(timer_peripheral) = event; }

uint32_t timer_get_counter(uint32_t timer_peripheral) { return TIM_CNT(timer_peripheral); }

void timer_set_counter(uint32_t timer_peripheral, uint32_t count) { TIM_CNT(timer_peripheral) = count; }
