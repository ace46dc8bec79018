// The capture/compare channels of TIM2 (RM0008 15.3.4..15.3.10) on the pin the
// 1-wire engine uses: PA3 is CH4's output and TI4, which capture channel 3
// watches. At the reset clock (HSI, all prescalers /1) CK_INT is 8 MHz; PSC 7
// makes one count 1 us, and the counter starts one CK_INT (125 ns) after CEN.
#include <vector>

#include "model_test.h"
#include "probe/edge_recorder.h"

namespace sim::test {
namespace {

constexpr uint32_t TIM2 = 0x40000000;
constexpr uint32_t CR1 = 0x00, CR2 = 0x04, DIER = 0x0C, SR = 0x10, EGR = 0x14, CCMR2 = 0x1C, CCER = 0x20,
                   CNT = 0x24, PSC = 0x28, ARR = 0x2C, CCR3 = 0x3C, CCR4 = 0x40;
constexpr uint32_t CEN = 1, UG = 1, CC3IF = 1u << 3, CC4IF = 1u << 4, CC3OF = 1u << 11, CC3DE = 1u << 11,
                   CC4DE = 1u << 12, CCDS = 1u << 3;
// CH4 PWM mode 1 with preload, CH3 input from TI4; CH4 on and active low, CH3 on, rising edges.
constexpr uint32_t kCcmr2 = 0x6802, kCcer = 0x3100;
constexpr uint32_t DMA = 0x40020000, DMA_ISR = DMA;
constexpr uint32_t dccr(unsigned ch) { return DMA + 0x08 + 0x14 * (ch - 1); }
constexpr uint32_t PA3_AF_PUSHPULL = 0xB, PA3_FLOATING = 0x4;
constexpr Time kStart = 125;  // one CK_INT: the counter runs from here after CEN

uint32_t addr(const volatile void *p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }
uint16_t table[4], captures[4];

class TimChannels : public ChipTest {
protected:
    void SetUp() override {
        wr(RCC_APB1ENR, 1);         // TIM2EN
        wr(RCC_APB2ENR, 4);         // IOPAEN
        wr(RCC_AHBENR, 1);          // DMA1EN
    }
    void set(uint32_t off, uint32_t v) { wr(TIM2 + off, v); }
    uint32_t reg(uint32_t off) { return rd(TIM2 + off); }
    void slots(uint16_t arr) {
        set(PSC, 7);
        set(ARR, arr);
        set(CCMR2, kCcmr2);
    }
    // DMA channel ch between a TIM2 register and a table: 16 bits, memory increment.
    void arm(unsigned ch, uint32_t reg_off, void *mem, uint16_t n, bool to_timer) {
        wr(dccr(ch), 0);
        wr(dccr(ch) + 4, n);
        wr(dccr(ch) + 8, TIM2 + reg_off);
        wr(dccr(ch) + 12, addr(mem));
        wr(dccr(ch), 0x0581 | (to_timer ? 0x10 : 0));  // MSIZE/PSIZE 16, MINC, EN (+ DIR)
    }
    Gpio &pa() { return chip.gpio('A'); }
};

// PWM mode 1, active low: the pin is low while CNT < CCR4. With preload the
// new compare value waits for the update event; UG loads it at once, and the
// level follows the counter even before it runs. Without preload a write acts
// at once.
TEST_F(TimChannels, PwmModeOneWithPreloadActiveLow) {
    pin_mode('A', 3, PA3_AF_PUSHPULL);
    EdgeRecorder rec(pa(), 3);
    slots(79);
    set(CCR4, 9);
    set(EGR, UG);
    set(SR, 0);
    set(CCER, kCcer);
    EXPECT_FALSE(pa().level(3)) << "CNT 0 < CCR4 9: active, and active is low";
    set(CCR4, 69);  // preload: the 9 stays in force for this period
    EXPECT_EQ(chip.tim(2).ccr_active(4), 9u);
    const Time t0 = now();
    set(CR1, CEN);
    run_for(kStart + 150 * kUs);
    EXPECT_EQ(rec.rising(), (std::vector<Time>{t0 + kStart + 9 * kUs, t0 + kStart + 89 * kUs + 60 * kUs}));
    ASSERT_EQ(rec.since(t0 + 1).size(), 3u);
    EXPECT_EQ(rec.since(t0 + 1)[1].t, t0 + kStart + 80 * kUs) << "the update pulls the line again";
    EXPECT_TRUE(reg(SR) & CC4IF);

    // Without preload (OC4PE = 0) a lower compare value ends the low pulse at once.
    run_until(t0 + kStart + 160 * kUs + 30 * kUs);  // 30 us into a 69 us pulse
    ASSERT_FALSE(pa().level(3));
    set(CCMR2, kCcmr2 & ~0x0800u);
    set(CCR4, 20);
    EXPECT_TRUE(pa().level(3));
    EXPECT_EQ(rec.edges().back().t, now());
}

// Input capture on TI4 rising edges: CCR3 takes the counter, CC3IF rises, a
// second capture before CCR3 is read sets CC3OF, and reading CCR3 clears
// CC3IF. Falling edges capture nothing.
TEST_F(TimChannels, CaptureOfRisingEdgesOnTheChannelFourPin) {
    pin_mode('A', 3, PA3_FLOATING);
    pa().drive(3, Drive::High);
    set(PSC, 7);
    set(ARR, 999);
    set(CCMR2, 0x0002);
    set(CCER, 0x0100);
    set(EGR, UG);
    set(SR, 0);
    const Time t0 = now();
    set(CR1, CEN);
    run_until(t0 + kStart + 100 * kUs);
    pa().drive(3, Drive::Low);
    EXPECT_EQ(reg(SR) & CC3IF, 0u) << "a falling edge";
    run_until(t0 + kStart + 237 * kUs + 500);
    pa().drive(3, Drive::High);
    EXPECT_EQ(reg(SR) & (CC3IF | CC3OF), CC3IF);
    EXPECT_EQ(chip.tim(2).ccr(3), 237u);
    run_for(50 * kUs);
    pa().drive(3, Drive::Low);
    pa().drive(3, Drive::High);
    EXPECT_EQ(reg(SR) & (CC3IF | CC3OF), CC3IF | CC3OF) << "the 237 was never read";
    EXPECT_EQ(reg(CCR3), 287u);
    EXPECT_EQ(reg(SR) & CC3IF, 0u) << "reading CCR3 clears CC3IF";
    set(CCR3, 5);
    EXPECT_EQ(reg(CCR3), 287u) << "a capture register is read-only";
}

// DMA on CC4 compare events refills the compare preload from a table and DMA
// on CC3 captures fills another: the open-drain pin, read back through TI4,
// gives one capture per pulse. The first period plays the compare value in
// force (0: no pulse); each table entry plays one period after it is written.
TEST_F(TimChannels, CompareAndCaptureDmaPlayATable) {
    const uint16_t codes[4] = {9, 69, 1, 30};
    std::copy(codes, codes + 4, table);
    pin_mode('A', 3, PA3_AF_PUSHPULL);
    EdgeRecorder rec(pa(), 3);
    slots(79);
    set(CCR4, 0);
    set(EGR, UG);
    arm(7, CCR4, table, 4, true);
    arm(1, CCR3, captures, 4, false);
    set(SR, 0);
    set(DIER, CC3DE | CC4DE);
    set(CCER, kCcer);
    const Time t0 = now() + kStart;
    set(CR1, CEN);
    run_for(6 * 80 * kUs);
    EXPECT_EQ(rd(dccr(7) + 4), 0u);
    EXPECT_EQ(rd(dccr(1) + 4), 0u);
    EXPECT_EQ(rd(DMA_ISR) & 0x02000002u, 0x02000002u) << "TCIF1 and TCIF7";
    std::vector<Time> falls, rises;
    for (const EdgeRecorder::Edge &e : rec.since(t0)) (e.level ? rises : falls).push_back(e.t);
    ASSERT_GE(falls.size(), 4u);
    for (unsigned k = 0; k < 4; ++k) {
        EXPECT_EQ(falls[k], t0 + (k + 1) * 80 * kUs) << k;
        EXPECT_EQ(rises[k], falls[k] + codes[k] * kUs) << k;
        EXPECT_EQ(captures[k], codes[k]) << k;
    }
    // Channel 7 is done: the last value stays in force.
    EXPECT_EQ(rises.size(), falls.size());
    EXPECT_EQ(chip.tim(2).ccr_active(4), 30u);

    // CCDS = 1: the CC4 request comes at the update event instead.
    table[0] = 44;
    set(DIER, 0);
    arm(7, CCR4, table, 1, true);
    set(CR2, CCDS);
    set(DIER, CC4DE);
    const Time u = chip.tim(2).next_overflow();
    run_until(u - 1);
    EXPECT_EQ(rd(dccr(7) + 4), 1u);
    run_until(u);
    EXPECT_EQ(rd(dccr(7) + 4), 0u);
    EXPECT_EQ(chip.tim(2).ccr(4), 44u);
}

// One request per DMA channel (RM0008 13.3.7): with ADC1's request enabled on
// channel 1, a TIM2 capture request there stops the run.
TEST_F(TimChannels, TwoRequestsEnabledOnOneChannelStopTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    pin_mode('A', 3, PA3_FLOATING);
    set(CCMR2, 0x0002);
    set(CCER, 0x0100);
    set(DIER, CC3DE);
    wr(RCC_APB2ENR, rd(RCC_APB2ENR) | (1u << 9));  // ADC1EN
    wr(0x40012400 + 0x08, 1u << 8);                 // ADC1_CR2.DMA
    pa().drive(3, Drive::Low);
    EXPECT_DEATH(pa().drive(3, Drive::High), "a request of TIM2_CH3 while the request of ADC1 is enabled");
}

}  // namespace
}  // namespace sim::test
