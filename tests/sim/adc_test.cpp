// ADC1 against RM0008 chapter 11 and the data sheet: power-up and the second
// ADON write, calibration, conversion times from the ADC clock and SMPR, the
// scan sequence with DMA requests, sampling at the sampling moment, and the
// faults the model reports.
#include <algorithm>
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

// DMA buffers: the controller reaches only the program's static data, as on the chip.
uint16_t slots[3], coast_buf[3], other_buf[3];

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
    // A free-running scan of IN4, IN0, IN1 at 21 us a conversion into `buf`
    // through DMA1 channel 1, circular with no interrupt, as the firmware runs it.
    void start_scan(uint16_t *buf) {
        wr(SMPR2, 0x3FFFFFFF);           // 239.5 cycles everywhere: 21 us a conversion
        wr(SQR3, 4 | 0 << 5 | 1 << 10);  // IN4, IN0, IN1
        wr(SQR1, 2u << 20);              // length 3
        wr(CR1, SCAN);
        wr(kDma + 0x10, ADC + 0x4C);  // CPAR1 = ADC_DR
        wr(kDma + 0x14, uint32_t(reinterpret_cast<uintptr_t>(buf)));
        wr(kCndtr1, 3);
        wr(kDma + 0x08, 0x25A1);  // as the firmware arms it
        wr(CR2, ADON | CONT | DMA_BIT);
        run_for(1 * kUs);
        wr(CR2, rd(CR2));  // start
    }
    static constexpr uint32_t kDma = 0x40020000, kCndtr1 = kDma + 0x0C;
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

// A calibration may start two ADC clock cycles after power-on at the
// earliest (RM0008 11.4): sooner stops the run, at 200 ns (2.4 cycles of
// 12 MHz) it runs.
TEST_F(AdcTest, CalibrationTooSoonAfterPowerOnStopsTheRun) {
    wr(CR2, ADON);
    EXPECT_DEATH(wr(CR2, ADON | CAL), "calibration started 0 ns after power-on");
    run_for(200 * kNs);
    wr(CR2, ADON | CAL);
    EXPECT_TRUE(rd(CR2) & CAL);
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
    start_scan(slots);
    run_for(21 * kUs);
    EXPECT_EQ(rd(kCndtr1), 2u);
    EXPECT_EQ(slots[0], 4000);
    EXPECT_EQ(slots[1], 0);
    run_for(42 * kUs);  // the end of the sweep: memory without any register access
    EXPECT_EQ(slots[1], 1);
    EXPECT_EQ(slots[2], 2048);
    in.v[{'A', 4}] = Adc::volts_of(123);
    run_for(21 * kUs);  // the sequence starts again at SQ1, and so does the channel
    EXPECT_EQ(rd(kCndtr1), 2u);
    EXPECT_EQ(slots[0], 123);
    EXPECT_EQ(chip.adc().conversions(), 4u);
    // The DMA read DR and so cleared EOC.
    EXPECT_EQ(rd(SR) & EOC, 0u);
}

// Voltages by pin that stay as they are set; the input tells the ADC when
// one changes, so the ADC may coast on them.
class SettledInputs : public AnalogInput {
public:
    void set(char port, unsigned pin, uint16_t code) {
        v_[{port, pin}] = Adc::volts_of(code);
        since_ = now();
        announce_change();
    }
    double voltage(char port, unsigned pin, Time) override { return v_[{port, pin}]; }
    Time settled_from() const override { return since_; }

private:
    std::map<std::pair<char, unsigned>, double> v_;
    Time since_ = 0;
};

class AdcCoasting : public AdcTest {
protected:
    void SetUp() override {
        AdcTest::SetUp();
        settled.set('A', 4, 4000);
        settled.set('A', 0, 1);
        settled.set('A', 1, 2048);
        chip.adc().connect(&settled);
        start_scan(buf);
        start = now();
        run_for(1 * kSec);
        ASSERT_TRUE(chip.adc().coasting());
    }
    // Everything the firmware could see, as a sweep-by-sweep run gives it at
    // `at` (conversions end every 21 us from `start`; the DMA's count follows).
    void expect_exact(const char *when) {
        SCOPED_TRACE(when);
        const uint64_t done = (now() - start) / (21 * kUs);
        EXPECT_EQ(rd(kCndtr1), 3 - done % 3);  // read first: it brings the model up to now
        EXPECT_EQ(chip.adc().conversions(), done);
        EXPECT_EQ(chip.dma().transfers(), done);
        EXPECT_EQ(rd(SR) & EOC, 0u);
        EXPECT_EQ(rd(DR), done % 3 == 1 ? 4000u : done % 3 == 2 ? 1u : 2048u);
    }
    SettledInputs settled;
    uint16_t *const buf = coast_buf;
    Time start = 0;
};

// Coasting makes the sweeps between its checks without simulating them: the
// counts, the DMA's count and the registers read as a sweep-by-sweep run has
// them, at any moment, and memory holds the codes.
TEST_F(AdcCoasting, RegistersAndCountsReadAsIfEverySweepRan) {
    expect_exact("after 1 s");
    for (Time step : {7 * kUs, 21 * kUs, 1 * kMs + 3 * kUs, 10 * kMs, 333 * kMs + 13 * kUs}) {
        run_for(step);
        expect_exact("later");
    }
    EXPECT_EQ(buf[0], 4000);
    EXPECT_EQ(buf[1], 1);
    EXPECT_EQ(buf[2], 2048);
    EXPECT_TRUE(chip.adc().coasting());
}

// An input that cannot tell when it settles keeps every sweep simulated.
TEST_F(AdcTest, InputThatCannotTellKeepsEverySweep) {
    in.v[{'A', 0}] = Adc::volts_of(5);
    start_scan(other_buf);
    run_for(100 * kMs);
    EXPECT_EQ(other_buf[1], 5);
    EXPECT_FALSE(chip.adc().coasting());
}

// What ends coasting shows as soon as on the chip: a changed input in the
// next sweep's store, a software write into the buffer within one check.
TEST_F(AdcCoasting, ChangedInputShowsInTheNextSweep) {
    run_for(10 * kUs);  // into a sweep
    settled.set('A', 0, 3000);
    EXPECT_FALSE(chip.adc().coasting());
    run_for(2 * 63 * kUs);
    EXPECT_EQ(buf[1], 3000);
    expect_exact("after the change");
    run_for(10 * kMs);
    EXPECT_TRUE(chip.adc().coasting());
}

// Also while the firmware reads the DMA's count more often than the check:
// reads do not put the check off. (The reads come 1 us into a sweep, every
// 16 sweeps: the sweeps they bring the model through are all skipped ones.)
TEST_F(AdcCoasting, BufferOverwrittenBySoftwareIsStoredAgain) {
    ASSERT_EQ((now() - start) % (63 * kUs), 1 * kUs);
    for (Time read_every : {16 * 63 * kUs, Time(0)}) {
        SCOPED_TRACE(read_every);
        buf[2] = 0xBEEF;
        const Time until = now() + Adc::kCoastCheck + 63 * kUs;
        while (now() < until) {
            run_for(read_every ? std::min(read_every, until - now()) : until - now());
            if (read_every) rd(kCndtr1);
        }
        EXPECT_EQ(buf[2], 2048);
        run_for(Adc::kCoastCheck + 63 * kUs);
        EXPECT_TRUE(chip.adc().coasting());
    }
}

// A clock change ends coasting at once: the sweeps go on at the new
// conversion time (28 us at 9 MHz).
TEST_F(AdcCoasting, ClockChangeTakesEffectAtOnce) {
    wr(RCC_CFGR, rd(RCC_CFGR) | (3u << 14));  // ADCPRE /8: 9 MHz
    const uint64_t before = chip.adc().conversions();
    run_for(1 * kSec);
    rd(kCndtr1);
    EXPECT_NEAR(double(chip.adc().conversions() - before), 1e9 / 28e3, 2);
}

// A channel's pin taken out of analog mode stops the run at its next sample,
// not at the next check.
TEST_F(AdcCoasting, PinLeavingAnalogModeStopsTheRunAtItsNextSample) {
    pin_mode('A', 0, 0x8);  // input with pull-up/pull-down
    EXPECT_DEATH(run_for(100 * kUs), "PA0 not in analog mode");
}

// Data alignment (RM0008 11.5, figure 31): a regular result sits in DR[11:0],
// or with ALIGN set in DR[15:4] with the low four bits 0.
TEST_F(AdcTest, AlignmentPlacesTheTwelveBitsInDr) {
    constexpr uint32_t ALIGN = 1u << 11;
    const struct {
        uint16_t code;
        bool left;
        uint32_t dr;
    } cases[] = {{0xFFF, false, 0x0FFF}, {0x801, false, 0x0801}, {0xFFF, true, 0xFFF0},
                 {0x801, true, 0x8010},  {0x001, true, 0x0010}};
    power_up();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        SCOPED_TRACE(c.left);
        in.v[{'A', 0}] = Adc::volts_of(c.code);
        wr(CR2, ADON | (c.left ? ALIGN : 0));
        wr(CR2, rd(CR2));
        run_for(2 * kUs);  // 1.5 + 12.5 cycles at 12 MHz
        EXPECT_EQ(rd(DR), c.dr);
    }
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

// A pull resistor or an output driver on the pin loads the input: the
// result would be garbled. A floating input converts as in analog mode
// (RM0008 9.1.11: the channel reaches the pin in every mode), with a warning.
TEST_F(AdcTest, PinNotInAnalogModeStopsTheRunUnlessFloating) {
    for (uint8_t nibble : {0x8, 0x1, 0x9}) {  // pull-up/down input, push-pull output, alternate function
        SCOPED_TRACE(nibble);
        EXPECT_DEATH(
            {
                pin_mode('A', 0, nibble);
                power_up();
                wr(CR2, rd(CR2));
                run_for(3 * kUs);
            },
            "PA0 not in analog mode");
    }
    in.v[{'A', 0}] = Adc::volts_of(1234);
    pin_mode('A', 0, 0x4);
    power_up();
    for (int i = 0; i < 2; ++i) {
        wr(CR2, rd(CR2));
        run_for(3 * kUs);
        EXPECT_EQ(rd(DR), 1234u);
    }
    EXPECT_EQ(warnings_logged("ADC1", "PA0 a floating input"), 1u) << "logged once";
}

TEST_F(AdcTest, ConversionBeforeTheConverterIsStableStopsTheRun) {
    wr(CR2, ADON);
    EXPECT_DEATH(wr(CR2, ADON), "before tSTAB");
}

}  // namespace
}  // namespace sim::test
