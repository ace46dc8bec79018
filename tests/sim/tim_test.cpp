// General-purpose timers TIM2..TIM5 (RM0008 chapter 15): the time-base unit.
// At the reset clock (HSI, all prescalers /1) CK_INT is 8 MHz: one timer
// clock is 125 ns, so the expected times below are whole nanoseconds.
#include <vector>

#include "model_test.h"

namespace sim::test {
namespace {

constexpr uint32_t TIM3 = 0x40000400;
constexpr uint32_t CR1 = 0x00, DIER = 0x0C, SR = 0x10, EGR = 0x14, CCER = 0x20, CNT = 0x24, PSC = 0x28,
                   ARR = 0x2C;
constexpr uint32_t CEN = 1u << 0, UDIS = 1u << 1, URS = 1u << 2, OPM = 1u << 3, ARPE = 1u << 7;
constexpr uint32_t UIE = 1u << 0, UIF = 1u << 0, UG = 1u << 0;
constexpr uint32_t TIM3EN = 1u << 1;  // RCC_APB1ENR and RCC_APB1RSTR
constexpr unsigned kTim3Irq = 29;
constexpr Time kTick = 125;  // one CK_INT cycle at 8 MHz

class TimTest : public ChipTest {
protected:
    void SetUp() override {
        wr(RCC_APB1ENR, TIM3EN);
        tim().on_update([this] { updates.push_back(now()); });
    }
    Tim &tim() { return chip.tim(3); }
    uint32_t reg(uint32_t off) { return rd(TIM3 + off); }
    void set(uint32_t off, uint32_t v) { wr(TIM3 + off, v); }
    // Starts counting; the counter runs from one CK_INT cycle after CEN.
    Time start(uint32_t cr1 = 0) {
        const Time t = now();
        set(CR1, cr1 | CEN);
        return t;
    }
    std::vector<Time> updates;
};

TEST_F(ChipTest, TimerRegistersHoldTheirResetValuesAndNeedTheirClock) {
    const uint32_t offsets[] = {CR1, DIER, SR, CNT, PSC, ARR};
    for (uint32_t off : offsets) EXPECT_EQ(rd(TIM3 + off), 0u) << std::hex << off;
    wr(TIM3 + ARR, 99);  // TIM3EN off: ignored
    EXPECT_EQ(chip.tim(3).ignored_writes(), 1u);
    wr(RCC_APB1ENR, TIM3EN);
    EXPECT_EQ(rd(TIM3 + ARR), 0u);
    wr(TIM3 + ARR, 99);
    EXPECT_EQ(rd(TIM3 + ARR), 99u);
    EXPECT_EQ(rd(TIM3 + EGR), 0u) << "EGR is write-only";
}

// RM0008 15.3.2: upcounting from 0 to ARR, an update event at each overflow;
// CK_CNT = CK_INT / (PSC + 1) and the counter starts one CK_INT after CEN.
TEST_F(TimTest, UpdateEveryArrPlusOneCountsAndCounterFollowsTime) {
    set(ARR, 99);
    const Time t0 = start();
    run_for(50 * kTick + 1);  // the counter started one clock late
    EXPECT_EQ(reg(CNT), 49u);
    run_until(t0 + 101 * kTick - 1);
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(reg(CNT), 99u);
    run_until(t0 + 101 * kTick);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(reg(CNT), 0u);
    EXPECT_EQ(reg(SR) & UIF, UIF) << "UIF is set by the update whether or not UIE is";
    run_for(350 * kTick);
    ASSERT_EQ(updates.size(), 4u);
    for (size_t i = 1; i < updates.size(); ++i) EXPECT_EQ(updates[i] - updates[i - 1], 100 * kTick);
}

// RM0008 15.3.1: PSC is always buffered. The firmware's step-clock set-up
// (PSC 35, ARR 1299, no UG) at 72 MHz: the first period runs undivided
// (1300 clocks, 18 us), every later one at 2 MHz (650 us).
TEST_F(TimTest, PrescalerWriteTakesEffectAtTheNextUpdate) {
    clock_hse_72mhz();
    run_for(1 * kUs);  // SYSCLK switches to the PLL a few cycles after SW
    ASSERT_EQ(machine().clocks.tim_apb1, 72000000u);
    set(PSC, 35);
    set(ARR, 1299);
    EXPECT_EQ(tim().psc_active(), 0u);
    const Time t0 = start();
    run_for(1500 * kUs);
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[0] - t0, 18070u);  // 1301 clocks of 13.9 ns, rounded up to the next ns
    EXPECT_EQ(updates[1] - updates[0], 650 * kUs);
    EXPECT_EQ(updates[2] - updates[1], 650 * kUs);
    EXPECT_EQ(tim().psc_active(), 35u);
}

// RM0008 15.3.1 and 15.4.1 ARPE: without preload a new ARR acts on the running
// period, with preload from the next update on.
TEST_F(TimTest, AutoReloadActsAtOnceWithoutPreloadAndAtTheUpdateWithIt) {
    struct Case {
        bool arpe;
        Time second_period;  // the period in which ARR is changed from 99 to 49
        Time third_period;
    };
    const Case cases[] = {{false, 50 * kTick, 50 * kTick}, {true, 100 * kTick, 50 * kTick}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arpe ? "ARPE = 1" : "ARPE = 0");
        set(CR1, 0);
        set(EGR, UG);  // reload the shadows and restart
        set(ARR, 99);
        set(EGR, UG);
        updates.clear();
        start(c.arpe ? ARPE : 0);
        run_for(101 * kTick);
        ASSERT_EQ(updates.size(), 1u);
        run_for(20 * kTick);
        set(ARR, 49);
        EXPECT_EQ(reg(ARR), 49u) << "ARR reads the preload register";
        EXPECT_EQ(tim().arr_active(), c.arpe ? 99u : 49u);
        run_for(200 * kTick);
        ASSERT_GE(updates.size(), 3u);
        EXPECT_EQ(updates[1] - updates[0], c.second_period);
        EXPECT_EQ(updates[2] - updates[1], c.third_period);
    }
}

// RM0008 15.3.1: with ARPE = 0 the preload register's content goes to the
// shadow register permanently, so turning ARPE on afterwards, with no update
// event between, keeps the last ARR written in force: from reset (where the
// shadow's 0 would block the counter) and over a value an earlier UG loaded.
TEST_F(TimTest, AutoReloadWrittenWithoutPreloadStaysInForceWhenPreloadIsTurnedOn) {
    for (const bool earlier_ug : {false, true}) {
        SCOPED_TRACE(earlier_ug ? "shadow loaded by UG before" : "from reset");
        if (earlier_ug) {
            set(ARR, 49);
            set(EGR, UG);
        }
        set(ARR, 99);
        set(CR1, ARPE);
        EXPECT_EQ(tim().arr_active(), 99u);
        updates.clear();
        const Time t0 = start(ARPE);
        run_for(400 * kTick);
        ASSERT_EQ(updates.size(), 3u);
        EXPECT_EQ(updates[0], t0 + 101 * kTick);
        EXPECT_EQ(updates[2] - updates[1], 100 * kTick);
        wr(RCC_APB1RSTR, TIM3EN);  // back to the reset state for the next case
        wr(RCC_APB1RSTR, 0);
    }
}

// ARR lowered below the counter without preload: the counter runs on to
// 0xFFFF and wraps to 0 without an update, then counts to the new ARR.
TEST_F(TimTest, CounterAboveNewArrWrapsAtSixteenBitsWithoutUpdate) {
    set(ARR, 999);
    const Time t0 = start();
    run_until(t0 + 501 * kTick);
    ASSERT_EQ(reg(CNT), 500u);
    set(ARR, 100);
    run_until(t0 + 501 * kTick + (0x10000 - 500) * kTick - 1);
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(reg(CNT), 0xFFFFu);
    run_for(1);
    EXPECT_EQ(reg(CNT), 0u);
    EXPECT_TRUE(updates.empty()) << "the 16-bit wrap is not an overflow of ARR";
    run_for(101 * kTick);
    EXPECT_EQ(updates.size(), 1u);
}

// RM0008 15.4.6 UG and 15.4.1 URS/UDIS: what a software update does.
TEST_F(TimTest, UpdateGenerationAccordingToUrsAndUdis) {
    struct Case {
        const char *what;
        uint32_t cr1;
        bool update, uif;
    };
    const Case cases[] = {
        {"URS = 0: update event with UIF", 0, true, true},
        {"URS = 1: update event without UIF", URS, true, false},
        {"UDIS = 1: counter and prescaler reset only", UDIS, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        set(CR1, 0);
        set(PSC, 0);
        set(EGR, UG);
        set(SR, 0);
        set(ARR, 999);
        set(PSC, 3);
        start(c.cr1);
        run_for(501 * kTick);  // 500 counts: the prescaler is still /1
        ASSERT_EQ(reg(CNT), 500u);
        updates.clear();
        set(EGR, UG);
        EXPECT_EQ(reg(CNT), 0u) << "UG restarts the counter in every case";
        EXPECT_EQ(updates.size(), c.update ? 1u : 0u);
        EXPECT_EQ((reg(SR) & UIF) != 0, c.uif);
        EXPECT_EQ(tim().psc_active(), c.update ? 3u : 0u) << "the prescaler loads only on an update event";
    }
}

TEST_F(TimTest, UpdateDisabledOverflowWrapsWithoutFlagOrShadowLoad) {
    set(ARR, 99);
    set(PSC, 1);
    start(UDIS);
    run_for(1000 * kTick);
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(reg(SR) & UIF, 0u);
    EXPECT_EQ(tim().psc_active(), 0u);
    EXPECT_LT(reg(CNT), 100u) << "the counter still restarts from 0 at ARR";
    set(CR1, CEN);  // UDIS cleared: the next overflow updates
    run_for(101 * kTick);
    EXPECT_EQ(updates.size(), 1u);
    EXPECT_EQ(tim().psc_active(), 1u);
}

// RM0008 15.4.1 OPM: the counter stops at the next update event.
TEST_F(TimTest, OnePulseModeStopsAtTheUpdate) {
    set(ARR, 49);
    start(OPM);
    run_for(1000 * kTick);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(reg(CR1) & CEN, 0u);
    EXPECT_EQ(reg(CNT), 0u);
    EXPECT_FALSE(tim().counting());
    EXPECT_EQ(tim().next_overflow(), 0u);
}

// RM0008 15.4.12: "The counter is blocked while the auto-reload value is null."
TEST_F(TimTest, ZeroAutoReloadBlocksTheCounter) {
    set(ARR, 0);
    start();
    run_for(100 * kUs);
    EXPECT_EQ(reg(CNT), 0u);
    EXPECT_TRUE(updates.empty());
    EXPECT_FALSE(tim().counting());
    set(ARR, 9);  // counting resumes from where it stood
    run_for(11 * kTick);
    EXPECT_EQ(updates.size(), 1u);
}

// SR is rc_w0; the interrupt line is SR & DIER, a level the NVIC sees.
TEST_F(TimTest, UpdateFlagClearsByWritingZeroAndDrivesTheInterruptLine) {
    set(ARR, 9);
    start();
    run_for(11 * kTick);
    ASSERT_EQ(reg(SR) & UIF, UIF);
    EXPECT_FALSE(irq_line(kTim3Irq)) << "UIE is off";
    set(DIER, UIE);
    EXPECT_TRUE(irq_line(kTim3Irq));
    set(SR, UIF);  // writing 1 has no effect
    EXPECT_EQ(reg(SR) & UIF, UIF);
    EXPECT_TRUE(irq_line(kTim3Irq));
    set(SR, ~UIF);
    EXPECT_EQ(reg(SR) & UIF, 0u);
    EXPECT_FALSE(irq_line(kTim3Irq));
    run_for(10 * kTick);  // the next update raises it again
    EXPECT_TRUE(irq_line(kTim3Irq));
}

// RM0008 7.3.5: TIM3RST returns every register to its reset value and stops
// the counter.
TEST_F(TimTest, RccResetPulseStopsAndClearsTheTimer) {
    set(ARR, 99);
    set(PSC, 7);
    set(DIER, UIE);
    start();
    run_for(1000 * kTick);
    ASSERT_FALSE(updates.empty());
    wr(RCC_APB1RSTR, TIM3EN);
    wr(RCC_APB1RSTR, 0);
    const uint32_t offsets[] = {CR1, DIER, SR, CNT, PSC, ARR};
    for (uint32_t off : offsets) EXPECT_EQ(reg(off), 0u) << std::hex << off;
    EXPECT_FALSE(tim().counting());
    EXPECT_FALSE(irq_line(kTim3Irq));
    const size_t seen = updates.size();
    run_for(10 * kMs);
    EXPECT_EQ(updates.size(), seen);
}

// Features the model does not have yet stop the run instead of doing nothing.
TEST_F(TimTest, UnmodelledFeaturesStopTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(set(DIER, 1u << 14), "trigger DMA requests are not modelled");
    EXPECT_DEATH((set(0x18, 0x00F1), set(CCER, 1)), "input filter/prescaler");
    EXPECT_DEATH(start(1u << 4), "down and centre-aligned counting are not modelled");
}

// TIM3's CC2 has no DMA1 request line (RM0008 13.3.7): CC2DE requests
// nothing, and the chip takes the bit as written.
TEST_F(TimTest, DmaEnableOfAChannelWithoutARequestLineIsAWarning) {
    set(DIER, 1u << 10);
    EXPECT_EQ(reg(DIER), 1u << 10);
    set(DIER, 0);
    set(DIER, 1u << 10);
    EXPECT_EQ(warnings_logged("TIM3", "CC2 has no DMA1 request line"), 1u);
}

}  // namespace
}  // namespace sim::test
