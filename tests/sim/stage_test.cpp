// A stage on its own, stepped through its driver's pins as the firmware's
// step clock does: the end switches at their positions and the steps lost
// against each hard stop.
#include "board/stage.h"
#include "board/stepper_driver.h"
#include "model_test.h"

namespace sim::test {
namespace {

constexpr uint32_t GPIOC = gpio_base('C');
constexpr unsigned kStep = 6, kDir = 7;

class StageTest : public ChipTest {
protected:
    void SetUp() override {
        wr(RCC_APB2ENR, 1u << 4);  // GPIOC
        pin_mode('C', kStep, 0x3);  // push-pull, 50 MHz
        pin_mode('C', kDir, 0x3);
        pin_mode('C', 9, 0x4);  // the switches: floating inputs
        pin_mode('C', 10, 0x4);
    }
    // n rising edges on STEP; DIR high steps towards -.
    void steps(int n, bool towards_minus) {
        wr(GPIOC + GPIO_BSRR, towards_minus ? 1u << kDir : 1u << (kDir + 16));
        for (int i = 0; i < n; ++i) {
            wr(GPIOC + GPIO_BSRR, 1u << kStep);
            run_for(5 * kUs);
            wr(GPIOC + GPIO_BSRR, 1u << (kStep + 16));
            run_for(5 * kUs);
        }
    }
    bool line(unsigned pin) { return rd(GPIOC + GPIO_IDR) & (1u << pin); }

    StepperDriver driver{"motor", {&chip.gpio('C'), kStep}, {&chip.gpio('C'), kDir}, {&chip.gpio('C'), 8}};
    // 100 steps between the switches, 5 past each to the hard stops at -5 and 105.
    Stage stage{"stage", driver, {&chip.gpio('C'), 9}, {&chip.gpio('C'), 10}, 100, 5};
};

// Each row starts where the stage was put by hand and steps towards one end.
TEST_F(StageTest, SwitchesCloseAtTheEndsAndStepsAgainstAHardStopAreLost) {
    const struct {
        const char *what;
        int32_t from;
        bool towards_minus;
        int n;
        int32_t to;
        uint64_t lost;
        bool minus_closed, plus_closed;
    } cases[] = {
        {"onto the + switch", 99, false, 1, 100, 0, false, true},
        {"off the + switch", 100, true, 1, 99, 0, false, false},
        {"onto the - switch", 1, true, 1, 0, 0, true, false},
        {"off the - switch", 0, false, 1, 1, 0, false, false},
        {"up to the + hard stop", 102, false, 3, 105, 0, false, true},
        {"into the + hard stop", 103, false, 4, 105, 2, false, true},
        {"into the - hard stop", -3, true, 4, -5, 2, true, false},
        {"away from the - hard stop", -5, false, 2, -3, 0, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        stage.set_position(c.from);
        const uint64_t lost = stage.stalled_steps();
        steps(c.n, c.towards_minus);
        EXPECT_EQ(stage.position(), c.to);
        EXPECT_EQ(stage.stalled_steps() - lost, c.lost);
        // Closed switches pull their line to ground.
        EXPECT_EQ(!line(9), c.minus_closed);
        EXPECT_EQ(!line(10), c.plus_closed);
    }
}

}  // namespace
}  // namespace sim::test
