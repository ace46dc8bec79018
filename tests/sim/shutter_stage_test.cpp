// The shutter's power stage on its own, driven through GPIOC's registers as
// the firmware would: the supply capacitor, the actuator, the status line
// under each fault, the undervoltage lock-out and the burnt coil.
#include <cmath>

#include "board/shutter_stage.h"
#include "model_test.h"

namespace sim::test {
namespace {

constexpr uint32_t GPIOC = gpio_base('C');
constexpr uint32_t IOPCEN = 1u << 4;
constexpr uint32_t POL = 1u << 0, DRIVE = 1u << 2;

class ShutterStageTest : public ChipTest {
protected:
    void SetUp() override {
        wr(RCC_APB2ENR, IOPCEN);
        wr(GPIOC + GPIO_BSRR, DRIVE);  // released before the pins become outputs
        pin_mode('C', 0, 0x6);         // open drain, 2 MHz
        pin_mode('C', 2, 0x6);
        pin_mode('C', 1, 0x4);  // floating input
    }
    void rest() { wr(GPIOC + GPIO_BSRR, DRIVE | POL << 16); }
    void test_levels() { wr(GPIOC + GPIO_BSRR, DRIVE | POL); }
    void open_pulse() { wr(GPIOC + GPIO_BRR, DRIVE | POL); }
    void close_pulse() { wr(GPIOC + GPIO_BSRR, POL | DRIVE << 16); }
    bool status() { return rd(GPIOC + GPIO_IDR) & (1u << 1); }
    // The supply as the firmware's calibrated value of a 12-bit conversion
    // (code * 26 / 25): the units of its thresholds 700 and 2000.
    int units() {
        return int(Adc::code_of(stage.sense_volts(now()))) * 26 / 25;
    }

    ShutterStage stage{{&chip.gpio('C'), 2}, {&chip.gpio('C'), 0}, {&chip.gpio('C'), 1}};
};

constexpr double tau_charge() {
    return ShutterStage::kCap / (1.0 / ShutterStage::kRsource + 1.0 / ShutterStage::kRbleed);
}

// From empty at power-on the supply charges towards the source (less the
// bleeder's share) with one time constant: 700 units (7 V) is passed after a
// ms, 2000 units (20 V) after tau * ln(6) or so, and it settles near 2400.
TEST_F(ShutterStageTest, SupplyChargesFromEmptyAndSenseDividerGivesTheFirmwareUnits) {
    EXPECT_EQ(stage.supply_volts(), 0.0);
    const double vinf = ShutterStage::kSourceVolts * ShutterStage::kRbleed / (ShutterStage::kRbleed + ShutterStage::kRsource);
    const Time t20 = Time(-tau_charge() * std::log(1 - 20.0 / vinf) * 1e9);
    run_until(t20 - 100 * kUs);
    EXPECT_LT(stage.supply_volts(), 20.0);
    run_until(t20 + 100 * kUs);
    EXPECT_GT(stage.supply_volts(), 20.0);
    EXPECT_NEAR(double(t20), double(6 * kMs), double(500 * kUs));
    run_for(200 * kMs);
    EXPECT_NEAR(stage.supply_volts(), vinf, 1e-3);
    EXPECT_NEAR(units(), 2390, 5);
    EXPECT_NEAR(stage.sense_volts(now()), vinf * 10 / 129, 1e-6);
}

// A pulse drains the capacitor through the coil; it recharges afterwards.
// Removing the source leaves the bleeder to empty it, slowly.
TEST_F(ShutterStageTest, PulseDipsTheSupplyAndNoSourceDrainsIt) {
    run_for(200 * kMs);
    const double full = stage.supply_volts();
    open_pulse();
    run_for(12500 * kUs);
    const double dip = stage.supply_volts();
    rest();
    EXPECT_LT(dip, full - 4.0);
    EXPECT_GT(dip, 16.0) << "a healthy source keeps the stage above its lock-out";
    run_for(100 * kMs);
    EXPECT_NEAR(stage.supply_volts(), full, 0.01);
    stage.connect_source(false);
    run_for(1 * kSec);
    const double after = stage.supply_volts();
    const double tau_bleed = ShutterStage::kCap * ShutterStage::kRbleed;
    EXPECT_NEAR(after, full * std::exp(-1.0 / tau_bleed), 0.01);
    stage.connect_source(true);
    run_for(100 * kMs);
    EXPECT_NEAR(stage.supply_volts(), full, 0.01);
}

// The actuator moves only for a pulse of kMovePulse or more, in the direction
// of the polarity; a broken wire or a short moves nothing.
TEST_F(ShutterStageTest, ActuatorMovesOnlyForALongEnoughPulseOfItsPolarity) {
    run_for(200 * kMs);
    struct Case {
        const char *what;
        bool open;
        Time len;
        void (ShutterStage::*fault)(bool);
        ShutterStage::Position after;
        double source = ShutterStage::kSourceVolts;
    };
    using P = ShutterStage::Position;
    const Case cases[] = {
        {"9.9 ms opening: too short", true, 9900 * kUs, nullptr, P::Closed},
        // The coil's share of 15 V is 11.8 V at 10 ms: short of the 12 V the
        // actuator needs.
        {"opening on a 15 V source", true, 12500 * kUs, nullptr, P::Closed, 15.0},
        {"10 ms opening", true, 10 * kMs, nullptr, P::Open},
        {"opening again", true, 12500 * kUs, nullptr, P::Open},
        {"closing with a broken wire", false, 12500 * kUs, &ShutterStage::break_wire, P::Open},
        {"closing with a short", false, 12500 * kUs, &ShutterStage::short_circuit, P::Open},
        {"closing", false, 12500 * kUs, nullptr, P::Closed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        stage.set_source_volts(c.source);
        run_for(100 * kMs);  // the supply settles at the source's voltage
        if (c.fault) (stage.*c.fault)(true);
        const uint64_t pulses = stage.pulses();
        c.open ? open_pulse() : close_pulse();
        run_for(c.len);
        rest();
        EXPECT_EQ(stage.position(), c.after);
        EXPECT_EQ(stage.pulses(), pulses + 1);
        if (c.fault) (stage.*c.fault)(false);
        stage.set_source_volts(ShutterStage::kSourceVolts);
        run_for(100 * kMs);
    }
    EXPECT_EQ(stage.moves(), 3u);
}

// The status line for each fault at rest, test and pulse levels.
TEST_F(ShutterStageTest, StatusLineReportsEachFaultAtItsLevels) {
    run_for(200 * kMs);
    struct Case {
        const char *what;
        void (ShutterStage::*fault)(bool);
        bool at_rest, at_test, in_pulse, lockout_after;
    };
    const Case cases[] = {
        {"no fault", nullptr, true, true, true, false},
        {"broken wire", &ShutterStage::break_wire, true, false, true, false},
        // 1 ms into a short the capacitor is nearly empty: the lock-out trips.
        {"short", &ShutterStage::short_circuit, true, true, false, true},
        {"overtemperature", &ShutterStage::overheat, false, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fault) (stage.*c.fault)(true);
        rest();
        EXPECT_EQ(status(), c.at_rest);
        test_levels();
        EXPECT_EQ(status(), c.at_test);
        open_pulse();
        run_for(1 * kMs);
        EXPECT_EQ(status(), c.in_pulse);
        rest();
        if (c.fault) (stage.*c.fault)(false);
        EXPECT_EQ(stage.uvlo(), c.lockout_after);
        EXPECT_EQ(status(), !c.lockout_after);
        run_for(100 * kMs);
        EXPECT_TRUE(status());
    }
}

// A sagging source: the supply settles below the firing level (the firmware
// then waits), and a pulse that leaves it below the lock-out's trip level
// trips it: the status stays low after the pulse until the supply is back
// above the release level.
TEST_F(ShutterStageTest, UndervoltageLockOutTripsAfterAPulseAndReleasesOnRecovery) {
    run_for(200 * kMs);
    stage.set_source_volts(17.0);
    run_for(100 * kMs);
    EXPECT_NEAR(units(), 1690, 10);
    EXPECT_TRUE(status());
    open_pulse();
    run_for(12500 * kUs);
    EXPECT_TRUE(status()) << "a pulse's status tells only of a short";
    rest();
    EXPECT_LT(stage.supply_volts(), ShutterStage::kUvloTrip);
    EXPECT_TRUE(stage.uvlo());
    EXPECT_FALSE(status());
    run_for(100 * kMs);
    EXPECT_FALSE(status()) << "17 V never reaches the release level";
    stage.set_source_volts(ShutterStage::kSourceVolts);
    run_for(1 * kMs);
    EXPECT_FALSE(status());
    run_for(50 * kMs);
    EXPECT_TRUE(status());
    EXPECT_FALSE(stage.uvlo());
}

// The drive line held low burns the coil open, loudly; the stage then reports
// a broken wire.
TEST_F(ShutterStageTest, DriveHeldLowBurnsTheCoilOpen) {
    run_for(200 * kMs);
    open_pulse();
    run_for(ShutterStage::kBurnTime - 1 * kUs);
    EXPECT_FALSE(stage.burnt());
    testing::internal::CaptureStderr();
    run_for(1 * kUs);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("coil burnt open"), std::string::npos);
    EXPECT_TRUE(stage.burnt());
    rest();
    test_levels();
    EXPECT_FALSE(status());
}

}  // namespace
}  // namespace sim::test
