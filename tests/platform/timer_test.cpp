// The platform layer's timer calls against the chip's timer model: each call
// changes the register bits libopencm3 documents for it and nothing else.
// Called from the test side, register accesses go straight to the models.
#include <gtest/gtest.h>

#include <libopencm3/stm32/rcc.h>
#include <libopencm3/stm32/timer.h>

#include "chip/chip.h"
#include "core/machine.h"

namespace {

using namespace sim;

void run_for(Time d) { machine().sched.run_until(machine().sched.now() + d); }

class TimerApi : public ::testing::Test {
protected:
    void SetUp() override { rcc_periph_clock_enable(RCC_TIM2); }
    Chip chip;
};

// Each pair sets and clears its CR1 bit; UDIS is cleared by "enable".
TEST_F(TimerApi, ControlCallsSetAndClearTheirOwnBitOnly) {
    struct Case {
        const char *what;
        void (*set)(uint32_t), (*clear)(uint32_t);
        uint32_t bit;
    };
    const Case cases[] = {
        {"one shot / continuous", timer_one_shot_mode, timer_continuous_mode, TIM_CR1_OPM},
        {"preload", timer_enable_preload, timer_disable_preload, TIM_CR1_ARPE},
        {"update on overflow / any", timer_update_on_overflow, timer_update_on_any, TIM_CR1_URS},
        {"update event disabled / enabled", timer_disable_update_event, timer_enable_update_event, TIM_CR1_UDIS},
        {"counter", timer_enable_counter, timer_disable_counter, TIM_CR1_CEN},
    };
    const uint32_t others = TIM_CR1_OPM | TIM_CR1_ARPE | TIM_CR1_URS | TIM_CR1_UDIS;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TIM_CR1(TIM2) = others & ~c.bit;
        c.set(TIM2);
        EXPECT_EQ(TIM_CR1(TIM2), others | c.bit);
        c.clear(TIM2);
        EXPECT_EQ(TIM_CR1(TIM2), others & ~c.bit);
    }
}

TEST_F(TimerApi, SetModeReplacesClockDivisionAlignmentAndDirectionOnly) {
    TIM_CR1(TIM2) = TIM_CR1_OPM | TIM_CR1_ARPE | TIM_CR1_URS;
    timer_set_mode(TIM2, TIM_CR1_CKD_CK_INT_MUL_4, TIM_CR1_CMS_CENTER_2, TIM_CR1_DIR_DOWN);
    EXPECT_EQ(TIM_CR1(TIM2), TIM_CR1_OPM | TIM_CR1_ARPE | TIM_CR1_URS | 0x200u | 0x40u | 0x10u);
    timer_set_mode(TIM2, TIM_CR1_CKD_CK_INT, TIM_CR1_CMS_EDGE, TIM_CR1_DIR_UP);
    EXPECT_EQ(TIM_CR1(TIM2), TIM_CR1_OPM | TIM_CR1_ARPE | TIM_CR1_URS);
}

// timer_get_flag looks at SR alone, timer_interrupt_source also at DIER;
// timer_clear_flag clears the flag with one rc_w0 write.
TEST_F(TimerApi, FlagsAndInterruptSources) {
    timer_generate_event(TIM2, TIM_EGR_UG);  // URS = 0: UIF set
    EXPECT_TRUE(timer_get_flag(TIM2, TIM_SR_UIF));
    EXPECT_FALSE(timer_interrupt_source(TIM2, TIM_SR_UIF));
    timer_enable_irq(TIM2, TIM_DIER_UIE);
    EXPECT_EQ(TIM_DIER(TIM2), TIM_DIER_UIE);
    EXPECT_TRUE(timer_interrupt_source(TIM2, TIM_SR_UIF));
    timer_clear_flag(TIM2, TIM_SR_UIF);
    EXPECT_FALSE(timer_get_flag(TIM2, TIM_SR_UIF));
    timer_disable_irq(TIM2, TIM_DIER_UIE);
    EXPECT_EQ(TIM_DIER(TIM2), 0u);
}

// Prescaler, period and counter: at the reset clock (8 MHz) PSC 7 gives
// 1 MHz counts once an update has loaded it.
TEST_F(TimerApi, PeriodPrescalerAndCounter) {
    timer_set_prescaler(TIM2, 7);
    timer_set_period(TIM2, 999);
    timer_generate_event(TIM2, TIM_EGR_UG);  // loads the prescaler
    timer_set_counter(TIM2, 100);
    timer_enable_counter(TIM2);
    run_for(250 * kUs + 125);  // the counter starts one clock after CEN
    EXPECT_EQ(timer_get_counter(TIM2), 350u);
    EXPECT_EQ(TIM_ARR(TIM2), 999u);
    EXPECT_EQ(TIM_PSC(TIM2), 7u);
}

// The old name timer_reset is the RCC reset pulse of the timer given.
TEST_F(TimerApi, ResetReturnsEachTimerToItsResetState) {
    struct Case {
        uint32_t base;
        enum rcc_periph_clken clock;
        int n;
    };
    const Case cases[] = {{TIM2, RCC_TIM2, 2}, {TIM3, RCC_TIM3, 3}, {TIM4, RCC_TIM4, 4}, {TIM5, RCC_TIM5, 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        rcc_periph_clock_enable(c.clock);
        timer_set_period(c.base, 500);
        timer_enable_irq(c.base, TIM_DIER_UIE);
        timer_enable_counter(c.base);
        ASSERT_TRUE(chip.tim(c.n).counting());
        timer_reset(c.base);
        EXPECT_FALSE(chip.tim(c.n).counting());
        EXPECT_EQ(TIM_CR1(c.base), 0u);
        EXPECT_EQ(TIM_DIER(c.base), 0u);
        EXPECT_EQ(TIM_ARR(c.base), 0u);
        EXPECT_EQ(RCC_APB1RSTR, 0u) << "the reset bit is released again";
    }
    timer_set_period(TIM2, 77);
    timer_reset(USART2_BASE);  // not a timer: nothing happens
    EXPECT_EQ(TIM_ARR(TIM2), 77u);
}

// One-shot delays as the shutter driver makes them on TIM5: one-pulse mode,
// preload off, the update flag only on overflow. A software update loads the
// buffered prescaler without setting the flag; each delay of N counts then
// ends with one update after N + 1 counts and the counter stopped. At the
// reset clock (8 MHz) a prescaler of 7 gives 1 us counts.
TEST_F(TimerApi, OneShotDelaysOnTim5) {
    rcc_periph_clock_enable(RCC_TIM5);
    timer_reset(TIM5);
    timer_set_mode(TIM5, TIM_CR1_CKD_CK_INT, TIM_CR1_CMS_EDGE, TIM_CR1_DIR_UP);
    timer_set_prescaler(TIM5, 7);
    timer_one_shot_mode(TIM5);
    timer_disable_preload(TIM5);
    timer_update_on_overflow(TIM5);
    timer_enable_update_event(TIM5);
    EXPECT_EQ(chip.tim(5).psc_active(), 0u) << "the prescaler waits for an update event";
    timer_generate_event(TIM5, TIM_EGR_UG);
    EXPECT_EQ(chip.tim(5).psc_active(), 7u);
    EXPECT_FALSE(timer_get_flag(TIM5, TIM_SR_UIF)) << "URS: no flag for a software update";
    timer_enable_irq(TIM5, TIM_DIER_UIE);
    uint64_t updates = chip.tim(5).updates();
    for (uint32_t us : {200u, 12500u, 1u, 65535u}) {
        SCOPED_TRACE(us);
        timer_set_period(TIM5, us);
        EXPECT_EQ(chip.tim(5).arr_active(), us) << "preload off: the period acts at once";
        timer_enable_counter(TIM5);
        // The counter starts one CK_INT cycle (125 ns) after CEN, at the
        // latest on the next clock edge.
        run_for((us + 1) * kUs);
        EXPECT_FALSE(timer_get_flag(TIM5, TIM_SR_UIF));
        run_for(125);
        EXPECT_TRUE(timer_get_flag(TIM5, TIM_SR_UIF));
        EXPECT_EQ(TIM_CR1(TIM5) & TIM_CR1_CEN, 0u) << "one-pulse mode stops the counter";
        EXPECT_EQ(timer_get_counter(TIM5), 0u);
        timer_clear_flag(TIM5, TIM_SR_UIF);
        run_for(100 * kMs);
        EXPECT_FALSE(timer_get_flag(TIM5, TIM_SR_UIF)) << "no second update";
        EXPECT_EQ(chip.tim(5).updates(), ++updates);
    }
}

// The channel calls build the 1-wire engine's words from reset: CCMR2 0x6802
// (CH3 input from TI4, CH4 PWM mode 1 with preload) and CCER 0x3100 (CH3
// capture on rising edges, CH4 output active low), each call touching only
// its own channel's bits.
TEST_F(TimerApi, ChannelCallsBuildTheirFieldsOnly) {
    timer_ic_set_input(TIM2, TIM_IC3, TIM_IC_IN_TI4);
    EXPECT_EQ(TIM_CCMR2(TIM2), 0x0002u);
    timer_set_oc_mode(TIM2, TIM_OC4, TIM_OCM_PWM1);
    timer_enable_oc_preload(TIM2, TIM_OC4);
    EXPECT_EQ(TIM_CCMR2(TIM2), 0x6802u);
    timer_set_oc_polarity_low(TIM2, TIM_OC4);
    timer_enable_oc_output(TIM2, TIM_OC4);
    timer_ic_set_polarity(TIM2, TIM_IC3, TIM_IC_RISING);
    timer_ic_enable(TIM2, TIM_IC3);
    EXPECT_EQ(TIM_CCER(TIM2), 0x3100u);
    EXPECT_EQ(TIM_CCMR1(TIM2), 0u);

    struct Case {
        const char *what;
        void (*call)();
        uint32_t ccmr1, ccmr2, ccer;
    };
    const Case cases[] = {
        {"OC1 PWM2 (and output)", [] { timer_set_oc_mode(TIM2, TIM_OC1, TIM_OCM_PWM2); }, 0x0070, 0x6802, 0x3100},
        {"OC2 preload", [] { timer_enable_oc_preload(TIM2, TIM_OC2); }, 0x0800, 0x6802, 0x3100},
        {"OC4 preload off", [] { timer_disable_oc_preload(TIM2, TIM_OC4); }, 0, 0x6002, 0x3100},
        {"OC3N is ignored", [] { timer_set_oc_mode(TIM2, TIM_OC3N, TIM_OCM_TOGGLE); }, 0, 0x6802, 0x3100},
        {"OC4 polarity high", [] { timer_set_oc_polarity_high(TIM2, TIM_OC4); }, 0, 0x6802, 0x1100},
        {"OC4 output off", [] { timer_disable_oc_output(TIM2, TIM_OC4); }, 0, 0x6802, 0x2100},
        {"IC3 falling", [] { timer_ic_set_polarity(TIM2, TIM_IC3, TIM_IC_FALLING); }, 0, 0x6802, 0x3300},
        {"IC3 off", [] { timer_ic_disable(TIM2, TIM_IC3); }, 0, 0x6802, 0x3000},
        {"IC1 from TI1", [] { timer_ic_set_input(TIM2, TIM_IC1, TIM_IC_IN_TI1); }, 0x0001, 0x6802, 0x3100},
        {"IC2 from TI1", [] { timer_ic_set_input(TIM2, TIM_IC2, TIM_IC_IN_TI1); }, 0x0200, 0x6802, 0x3100},
        {"IC1 from TI3: not its input", [] { timer_ic_set_input(TIM2, TIM_IC1, TIM_IC_IN_TI3); }, 0, 0x6802, 0x3100},
        {"IC2 from TRC", [] { timer_ic_set_input(TIM2, TIM_IC2, TIM_IC_IN_TRC); }, 0x0300, 0x6802, 0x3100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TIM_CCER(TIM2) = 0;  // CCxS is writable only with the channel off
        TIM_CCMR1(TIM2) = 0;
        TIM_CCMR2(TIM2) = 0x6802;
        TIM_CCER(TIM2) = 0x3100;
        c.call();
        EXPECT_EQ(TIM_CCMR1(TIM2), c.ccmr1);
        EXPECT_EQ(TIM_CCMR2(TIM2), c.ccmr2);
        EXPECT_EQ(TIM_CCER(TIM2), c.ccer);
    }

    timer_set_oc_value(TIM2, TIM_OC4, 499);
    timer_set_oc_value(TIM2, TIM_OC3N, 7);  // ignored
    EXPECT_EQ(TIM_CCR4(TIM2), 499u);
    EXPECT_EQ(TIM_CCR3(TIM2), 0u);
    timer_set_dma_on_update_event(TIM2);
    EXPECT_EQ(TIM_CR2(TIM2), TIM_CR2_CCDS);
    timer_set_dma_on_compare_event(TIM2);
    EXPECT_EQ(TIM_CR2(TIM2), 0u);
}

}  // namespace
