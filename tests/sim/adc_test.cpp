// ADC1 against RM0008 chapter 11 and the data sheet: power-up and the second
// ADON write, calibration, conversion times from the ADC clock and SMPR, the
// scan sequence with DMA requests, sampling at the sampling moment, and the
// faults the model reports.
#include <map>
#include <utility>

#include "chip/analog_input.h"
#include "model_test.h"

namespace sim::test {
namespace {

constexpr uint32_t ADC = 0x40012400, SR = ADC, CR1 = ADC + 4, CR2 = ADC + 8, SMPR2 = ADC + 0x10, SQR1 = ADC + 0x2C, SQR3 = ADC + 0x34, DR = ADC + 0x4C;
constexpr uint32_t ADON = 1, CONT = 2, CAL = 4, RSTCAL = 8, DMA_BIT = 0x100, SCAN = 0x100, EOC = 2;

// Voltages by pin, changeable at any time.
class Inputs : public AnalogInput {
public:
    std::map<std::pair<char, unsigned>, double> v;
    double voltage(char port, unsigned pin, Time) override { return v[{port, pin}]; }
};

uint16_t slots[3];

class AdcTest : public ChipTest {
protected:
    void SetUp() override {
        clock_hse_72mhz();
        run_for(1 * kUs);  // SYSCLK switches to the PLL
        wr(RCC_CFGR, (rd(RCC_CFGR) & ~(3u << 14)) | (2u << 14));  // ADCPRE /6: 12 MHz
        wr(RCC_APB2ENR, rd(RCC_APB2ENR) | (1u << 9) | 0x1C);     // ADC1, GPIOA..C
        wr(RCC_AHBENR, rd(RCC_AHBENR) | 1);                       // DMA1
        for (unsigned pin : {0u, 1u, 4u}) pin_mode('A', pin, 0x0);  // analog
        chip.adc().connect(&in);
    }
    void power_up() {
        wr(CR2, ADON);
        run_for(1 * kUs);  // tSTAB
    }
    Inputs in;
};

// The second ADON write starts a conversion; a CR2 write that changes any
// other bit at the same time starts nothing (RM0008 11.12.3).
TEST_F(AdcTest, OnlyAnUnchangedAdonWriteStartsAConversion) {
    power_up();
    for (uint32_t other : {CONT, DMA_BIT, 1u << 11 /* ALIGN */}) {
        SCOPED_TRACE(other);
        wr(CR2, rd(CR2) ^ other);
        EXPECT_FALSE(chip.adc().converting());
    }
    wr(CR2, rd(CR2));
    EXPECT_TRUE(chip.adc().converting());
}

// Calibration: RSTCAL and CAL are cleared by hardware, CAL after 83 cycles.
TEST_F(AdcTest, CalibrationBitsClearThemselves) {
    power_up();
    wr(CR2, rd(CR2) | RSTCAL);
    run_for(200 * kNs);  // 2 cycles of 12 MHz
    EXPECT_EQ(rd(CR2) & RSTCAL, 0u);
    const Time t0 = now();
    wr(CR2, rd(CR2) | CAL);
    while (rd(CR2) & CAL) run_for(10 * kNs);
    EXPECT_NEAR(double(now() - t0), 83e3 / 12.0, 10.0);
    EXPECT_FALSE(chip.adc().converting());
}

// Conversion time = sample time + 12.5 cycles at the programmed ADC clock.
TEST_F(AdcTest, ConversionTimeFollowsSampleTimeAndClock) {
    const struct {
        uint32_t smp;
        double cycles;
    } cases[] = {{0, 14}, {1, 20}, {3, 41}, {7, 252}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.smp);
        wr(SMPR2, c.smp);  // channel 0
        EXPECT_EQ(chip.adc().conversion_time(0), Time(c.cycles * 1e9 / 12e6 + 0.5));
    }
    wr(SMPR2, 7);
    wr(RCC_CFGR, rd(RCC_CFGR) | (3u << 14));  // ADCPRE /8: 9 MHz
    EXPECT_EQ(chip.adc().conversion_time(0), 28 * kUs);
}

// Scan + continuous + DMA: SQ1..SQ3 converted in order, each result to the
// next slot through DMA1 channel 1, over and over. Memory gets a sweep's
// results at its end; a read of the DMA's registers brings it up to date at
// once (CNDTR counts exactly).
TEST_F(AdcTest, ScanSequenceWithDma) {
    in.v[{'A', 4}] = Adc::volts_of(4000);
    in.v[{'A', 0}] = Adc::volts_of(1);
    in.v[{'A', 1}] = Adc::volts_of(2048);
    wr(SMPR2, 0x3FFFFFFF);           // 239.5 cycles everywhere: 21 us a conversion
    wr(SQR3, 4 | 0 << 5 | 1 << 10);  // IN4, IN0, IN1
    wr(SQR1, 2u << 20);              // length 3
    wr(CR1, SCAN);
    const uint32_t dma = 0x40020000, cndtr1 = dma + 0x0C;
    wr(dma + 0x10, ADC + 0x4C);  // CPAR1 = ADC_DR
    wr(dma + 0x14, uint32_t(reinterpret_cast<uintptr_t>(slots)));
    wr(cndtr1, 3);
    wr(dma + 0x08, 0x25A1);  // as the firmware arms it
    wr(CR2, ADON | CONT | DMA_BIT);
    run_for(1 * kUs);
    wr(CR2, rd(CR2));  // start
    run_for(21 * kUs);
    EXPECT_EQ(rd(cndtr1), 2u);
    EXPECT_EQ(slots[0], 4000);
    EXPECT_EQ(slots[1], 0);
    run_for(42 * kUs);  // the end of the sweep: memory without any register access
    EXPECT_EQ(slots[1], 1);
    EXPECT_EQ(slots[2], 2048);
    in.v[{'A', 4}] = Adc::volts_of(123);
    run_for(21 * kUs);  // the sequence starts again at SQ1, and so does the channel
    EXPECT_EQ(rd(cndtr1), 2u);
    EXPECT_EQ(slots[0], 123);
    EXPECT_EQ(chip.adc().conversions(), 4u);
    // The DMA read DR and so cleared EOC.
    EXPECT_EQ(rd(SR) & EOC, 0u);
}

TEST_F(AdcTest, EocIsClearedByReadingDr) {
    in.v[{'A', 0}] = Adc::volts_of(777);
    power_up();
    wr(CR2, rd(CR2));
    run_for(2 * kUs);  // 1.5 + 12.5 cycles at 12 MHz
    EXPECT_TRUE(rd(SR) & EOC);
    EXPECT_EQ(rd(DR), 777u);
    EXPECT_FALSE(rd(SR) & EOC);
}

// The sample is taken at the end of the sampling phase: a change after it
// shows only in the next conversion.
class TimedInput : public AnalogInput {
public:
    Time change = 0;
    double voltage(char, unsigned, Time at) override { return at < change ? Adc::volts_of(100) : Adc::volts_of(200); }
};

TEST_F(AdcTest, VoltageIsTakenAtTheSamplingMoment) {
    TimedInput t;
    chip.adc().connect(&t);
    wr(SMPR2, 7);
    power_up();
    const Time start = now();
    t.change = start + 19 * kUs;  // sampling ends at 239.5 / 12 MHz = 19.96 us
    wr(CR2, rd(CR2));
    run_for(21 * kUs);
    EXPECT_EQ(rd(DR), 200u);
    t.change = now() + 20 * kUs;  // after this conversion's sampling moment
    wr(CR2, rd(CR2));
    run_for(21 * kUs);
    EXPECT_EQ(rd(DR), 100u);
}

TEST_F(AdcTest, CodeOfVoltage) {
    EXPECT_EQ(Adc::code_of(-0.1), 0);
    EXPECT_EQ(Adc::code_of(0.0), 0);
    EXPECT_EQ(Adc::code_of(3.3 / 2), 2048);
    EXPECT_EQ(Adc::code_of(3.3), 4095);
    EXPECT_EQ(Adc::code_of(5.0), 4095);
    for (uint16_t c : {0, 1, 1000, 4095}) EXPECT_EQ(Adc::code_of(Adc::volts_of(c)), c);
}

// Misuse the chip does not catch but the model reports.
TEST_F(AdcTest, ClockAboveFourteenMegahertzStopsTheRun) {
    wr(RCC_CFGR, (rd(RCC_CFGR) & ~(3u << 14)) | (1u << 14));  // ADCPRE /4: 18 MHz
    power_up();
    EXPECT_DEATH(wr(CR2, rd(CR2) | RSTCAL), "18000000 Hz is outside");
}

TEST_F(AdcTest, PinNotInAnalogModeStopsTheRun) {
    pin_mode('A', 0, 0x4);  // floating input
    power_up();
    wr(CR2, rd(CR2));
    EXPECT_DEATH(run_for(3 * kUs), "PA0 not in analog mode");
}

TEST_F(AdcTest, ConversionBeforeTheConverterIsStableStopsTheRun) {
    wr(CR2, ADON);
    EXPECT_DEATH(wr(CR2, ADON), "before tSTAB");
}

}  // namespace
}  // namespace sim::test
