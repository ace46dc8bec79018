// SysTick configuration and readout (PM0056 4.5).

#include <libopencm3/cm3/systick.h>

// Sets up and reads the SysTick down-counter. Choose the clock source before calling
// systick_set_frequency, which reads it back to work out the reload, and enable the counter last.
void systick_set_clocksource(uint8_t clocksource)
{
    STK_CSR = (STK_CSR & ~STK_CSR_CLKSOURCE) | (clocksource & STK_CSR_CLKSOURCE);
}

void systick_set_reload(uint32_t value)
{
    STK_RVR = value & STK_RVR_RELOAD;
}

uint32_t systick_get_reload(void)
{
    return STK_RVR & STK_RVR_RELOAD;
}

bool systick_set_frequency(uint32_t freq, uint32_t ahb)
{
    if (freq == 0) {
        return false;
    }
    // 72 MHz at 1000 Hz gives 72000 ticks and a reload of 71999, or 9000 and 8999 with AHB/8.
    uint32_t ticks = ahb / freq;
    if ((STK_CSR & STK_CSR_CLKSOURCE) == STK_CSR_CLKSOURCE_AHB_DIV8) {
        ticks /= 8;
    }
    // The counter counts reload..0, so the reload is one less than the period.
    if (ticks == 0 || ticks - 1 > STK_RVR_RELOAD) {
        return false;
    }
    systick_set_reload(ticks - 1);
    return true;
}

void systick_interrupt_enable(void)
{
    STK_CSR |= STK_CSR_TICKINT;
}

void systick_interrupt_disable(void)
{
    STK_CSR &= ~STK_CSR_TICKINT;
}

void systick_counter_enable(void)
{
    STK_CSR |= STK_CSR_ENABLE;
}

void systick_counter_disable(void)
{
    STK_CSR &= ~STK_CSR_ENABLE;
}

// Reading STK_CSR clears COUNTFLAG, so a wrap is reported once; the read-modify-write functions
// above clear it too.
uint8_t systick_get_countflag(void)
{
    return (STK_CSR & STK_CSR_COUNTFLAG) != 0 ? 1 : 0;
}

uint32_t systick_get_value(void)
{
    return STK_CVR & STK_CVR_CURRENT;
}

// Any write zeroes the counter and also clears COUNTFLAG.
void systick_clear(void)
{
    STK_CVR = 0;
}
