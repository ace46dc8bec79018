// The five stepper axes on the simulated motor board: step clocks measured on
// the step lines, moves with their reports byte for byte on USART1, turret
// positions, stage end switches and driver faults, with the mechanics'
// positions in steps.
//
// A move of N steps counts N step ticks. The driver also steps on the tick of
// each arrival at a sensed position (disabled only after that edge) and on the
// tick that finds the count at 0 (stopped after that edge), so the mechanism
// ends N + arrivals + 1 steps away.
#include <functional>
#include <string>
#include <vector>

#include "replies.h"
#include "stepper_fixture.h"
#include "user_proto.h"

using namespace sim;
using sim::test::StepperTest;

namespace {

constexpr Time kStep = 1300 * kUs;  // one step tick at the start-up period

// Intervals between consecutive times.
std::vector<Time> intervals(const std::vector<Time> &t) {
    std::vector<Time> d;
    for (size_t i = 1; i < t.size(); ++i) d.push_back(t[i] - t[i - 1]);
    return d;
}

void expect_intervals(const std::vector<Time> &t, Time expected, size_t at_least, const char *what) {
    SCOPED_TRACE(what);
    ASSERT_GE(t.size(), at_least + 1);
    for (Time d : intervals(t)) {
        EXPECT_GE(d, expected - 2 * kUs);
        EXPECT_LE(d, expected + 2 * kUs);
    }
}

// Turret 0 for these tests: position 1 around step 0..9, 2 at 100..109, 3 at
// 1000..1009 of 2000; the turret starts at step 5 (on position 1).
void small_layout(Turret &t) {
    t.set_layout(2000, {{0, 10, 1}, {100, 10, 2}, {1000, 10, 3}});
    t.set_angle(5);
}

}  // namespace

TEST_F(StepperTest, StartUpConfiguresLinesAndDisablesEveryDriver) {
    Gpio &e = board.gpio('E');
    for (unsigned n = 0; n < 5; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(e.mode_nibble(7 + n), 0x6) << "enable line: open-drain output, 2 MHz";
        EXPECT_FALSE(e.level(7 + n)) << "driver disabled";
        EXPECT_EQ(e.mode_nibble(n), 0x2) << "direction line: push-pull output, 2 MHz";
        EXPECT_EQ(board.motor(int(n)).steps(), 0);
    }
    EXPECT_EQ(board.gpio('C').mode_nibble(6), 0x2);
    EXPECT_EQ(board.gpio('D').mode_nibble(15), 0x2);
    for (unsigned pin = 0; pin < 8; ++pin) EXPECT_TRUE(board.gpio('D').is_input(pin)) << pin;
    for (unsigned pin : {7u, 8u, 9u}) EXPECT_TRUE(board.gpio('C').is_input(pin)) << pin;
    EXPECT_TRUE(board.gpio('B').is_input(6));
    EXPECT_TRUE(board.gpio('B').is_input(7));
    EXPECT_TRUE(board.gpio('A').is_input(8));
    // The step lines toggle from start-up on, but no disabled driver follows.
    EXPECT_GT(board.motor(0).ignored_edges(), 0u);
    EXPECT_GT(board.motor(3).ignored_edges(), 0u);
    EXPECT_EQ(board.turret(0).angle(), 0);
    EXPECT_EQ(board.stage(3).position(), 2000);
}

// 72 MHz / 36 = 2 MHz counts; an update every 1300 counts toggles the step
// line, so a rising edge (a step tick) comes every 1300 us on both groups.
TEST_F(StepperTest, StepTicksEvery1300UsAfterStartUp) {
    board.run_for(30 * kMs);
    expect_intervals(rising_edges('C', 6, 10 * kMs), kStep, 20, "turret step line PC6");
    expect_intervals(rising_edges('D', 15, 10 * kMs), kStep, 20, "stage step line PD15");
    std::vector<Time> all;
    for (const EdgeRecorder::Edge &e : pin('C', 6).edges())
        if (e.t >= 10 * kMs) all.push_back(e.t);
    expect_intervals(all, kStep / 2, 40, "each update toggles the line");
}

// 'x' with 600: Turrets_pause 60000 / 600 + 1 and the timer reloads at 600,
// so the turret group steps every 601 us; the stage group keeps 1300 us.
TEST_F(StepperTest, TurretPeriod600GivesPause101AndAStepEvery601Us) {
    ASSERT_EQ(confirmed('x', 600), confirmed_reply('x', 600, "set period: 600\n"));
    EXPECT_EQ(Turrets_pause, 101u);
    EXPECT_EQ(Motor_period[0], 600u);
    // ARR is not preloaded: a counter already past 600 runs on to 65535 once.
    const Time from = board.now() + 40 * kMs;
    board.run_for(70 * kMs);
    expect_intervals(rising_edges('C', 6, from), 601 * kUs, 40, "turrets");
    expect_intervals(rising_edges('D', 15, from), kStep, 20, "stages");
}

TEST_F(StepperTest, StagePeriodChangesOnlyTheStageGroup) {
    ASSERT_EQ(confirmed('X', 600), confirmed_reply('X', 600, "set period: 600\n"));
    EXPECT_EQ(Turrets_pause, 46u) << "the stage group's period leaves the pause alone";
    EXPECT_EQ(Motor_period[1], 600u);
    const Time from = board.now() + 40 * kMs;
    board.run_for(70 * kMs);
    expect_intervals(rising_edges('D', 15, from), 601 * kUs, 40, "stages");
    expect_intervals(rising_edges('C', 6, from), kStep, 20, "turrets");
}

TEST_F(StepperTest, MoveOfZeroStepsSaysAndChangesNothing) {
    EXPECT_EQ(confirmed('3', 0), confirmed_reply('3', 0, ""));
    uart1_rec.clear();
    EXPECT_EQ(wait_quiet(20 * kMs), "");
    EXPECT_EQ(Motor_active[3], 0);
    EXPECT_FALSE(board.gpio('E').level(10));
    EXPECT_EQ(board.stage(3).position(), 2000);
}

// A turret passing a sensed position: on the arrival tick the driver is
// disabled at once, it pauses Turrets_pause (46) ticks, reports the position
// and goes on; arrival and pause ticks are not counted.
struct TurretMove {
    const char *name;
    int steps;
    std::string reports;  // after the move line
    int final_angle;
    int steps_made;  // by the driver, signed
};

class TurretMoves : public StepperTest, public ::testing::WithParamInterface<TurretMove> {};

TEST_P(TurretMoves, ReportsAndFinalPositionInSteps) {
    const TurretMove &m = GetParam();
    small_layout(board.turret(0));
    const std::string move_line = "move 0 to " + std::to_string(m.steps) + "\n";
    ASSERT_EQ(confirmed('0', m.steps), confirmed_reply('0', m.steps, move_line));
    uart1_rec.clear();
    ASSERT_TRUE(run_until_received("stop motor 0\n", 2 * kSec)) << uart1_rec.received();
    EXPECT_EQ(wait_quiet(10 * kMs), m.reports);
    EXPECT_EQ(board.turret(0).angle(), m.final_angle);
    EXPECT_EQ(board.motor(0).steps(), m.steps_made);
    EXPECT_EQ(Motor_active[0], 0);
    EXPECT_FALSE(board.gpio('E').level(7));
}

INSTANTIATE_TEST_SUITE_P(
    Turret0, TurretMoves,
    ::testing::Values(
        // 94 counted to step 99, arrival at 100, pause, 3 more counted, stop
        // tick: 5 + 97 + 1 + 1 = 104, inside position 2.
        TurretMove{"ends_on_position_2", 97, "position: 2\nstop motor 0\n", 104, 99},
        // The count ends between positions 2 and 3: 5 + 150 + 1 + 1.
        TurretMove{"ends_between_positions", 150,
                   "position: 2\nstop motor 0\nError! stop out of position\n", 157, 152},
        // Backwards: from 5 over the wrap to 1999 and down; no new position.
        TurretMove{"backwards_between_positions", -20, "stop motor 0\nError! stop out of position\n", 1984, -21}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(StepperTest, TurretPausesWithItsDriverDisabledForTurretsPauseTicks) {
    small_layout(board.turret(0));
    ASSERT_EQ(confirmed('0', 97), confirmed_reply('0', 97, "move 0 to 97\n"));
    const Time start = board.now();
    ASSERT_TRUE(run_until_received("stop motor 0\n", 2 * kSec));
    // PE7: set at the move, cleared on the arrival tick, set again 46 ticks
    // later with the report, cleared at the stop.
    const std::vector<EdgeRecorder::Edge> en = edges_since('E', 7, start - 10 * kMs);
    ASSERT_EQ(en.size(), 4u);
    EXPECT_TRUE(en[0].level);
    EXPECT_FALSE(en[1].level);
    EXPECT_TRUE(en[2].level);
    EXPECT_FALSE(en[3].level);
    const std::vector<Time> ticks = rising_edges('C', 6, en[1].t);
    size_t in_pause = 0;
    for (Time t : ticks) in_pause += t > en[1].t && t < en[2].t;
    EXPECT_EQ(in_pause, 46u);
    // Re-enabled on the 46th tick, after its report has gone out.
    EXPECT_GE(en[2].t - en[1].t, 46 * kStep - 5 * kUs);
    EXPECT_LT(en[2].t - en[1].t, 46 * kStep + 1 * kMs);
    // The arrival step itself was made: the driver was disabled after it.
    EXPECT_EQ(board.turret(0).code_at(board.turret(0).angle()), 2);
}

// Decision: `waits` holds all of Turrets_pause. With the turret period at 200
// counts the pause is 60000 / 200 + 1 = 301 ticks (60.5 ms), not its low
// 8 bits (45).
TEST_F(StepperTest, PauseLongerThan255TicksLastsTurretsPause) {
    ASSERT_EQ(confirmed('x', 200), confirmed_reply('x', 200, "set period: 200\n"));
    ASSERT_EQ(Turrets_pause, 301u);
    small_layout(board.turret(0));
    board.run_for(40 * kMs);  // past the one-off run of the counter to 65535
    ASSERT_EQ(confirmed('0', 97), confirmed_reply('0', 97, "move 0 to 97\n"));
    const Time start = board.now();
    ASSERT_TRUE(run_until_received("stop motor 0\n", 2 * kSec));
    const std::vector<EdgeRecorder::Edge> en = edges_since('E', 7, start - 10 * kMs);
    ASSERT_EQ(en.size(), 4u);
    size_t in_pause = 0;
    for (Time t : rising_edges('C', 6, en[1].t)) in_pause += t > en[1].t && t < en[2].t;
    EXPECT_EQ(in_pause, 301u);
    EXPECT_EQ(board.turret(0).angle(), 104);
}

TEST_F(StepperTest, MoveRequestForARunningMotorIsRefusedAndTheMoveGoesOn) {
    small_layout(board.turret(0));
    ASSERT_EQ(confirmed('0', 150), confirmed_reply('0', 150, "move 0 to 150\n"));
    board.run_for(30 * kMs);
    EXPECT_EQ(confirmed('0', 5), confirmed_reply('0', 5, "Error! moving\n"));
    uart1_rec.clear();
    ASSERT_TRUE(run_until_received("Error! stop out of position\n", 2 * kSec));
    EXPECT_EQ(uart1_rec.received(), "position: 2\nstop motor 0\nError! stop out of position\n");
    EXPECT_EQ(board.turret(0).angle(), 157) << "the first move, unchanged";
}

// Stage 3 resting on its + switch (PC8 low): a + move writes its move line
// and is refused; a - move leaves the switch and runs.
TEST_F(StepperTest, StageOnItsPlusSwitchRefusesPlusAndRunsMinus) {
    board.stage(3).set_position(4000);
    board.run_for(1 * kMs);
    ASSERT_FALSE(board.gpio('C').level(8));
    EXPECT_EQ(confirmed('3', 10), confirmed_reply('3', 10, "move 3 to 10\nError! End-switch +\n"));
    uart1_rec.clear();
    EXPECT_EQ(wait_quiet(20 * kMs), "");
    EXPECT_EQ(Motor_active[3], 0);
    EXPECT_FALSE(board.gpio('E').level(10));
    EXPECT_FALSE(board.gpio('E').level(3)) << "direction line cleared for the + move";
    EXPECT_EQ(board.stage(3).position(), 4000);

    EXPECT_EQ(confirmed('3', -100), confirmed_reply('3', -100, "move 3 to -100\n"));
    EXPECT_TRUE(board.gpio('E').level(3));
    uart1_rec.clear();
    ASSERT_TRUE(run_until_received("stop motor 3\n", 1 * kSec));
    EXPECT_EQ(wait_quiet(10 * kMs), "stop motor 3\n");
    EXPECT_EQ(board.stage(3).position(), 4000 - 101);
    EXPECT_TRUE(board.gpio('C').level(8));
}

// A stage running into an end switch: disabled at the arrival tick, then the
// pause, "position: ", the switch's code, the end-switch error and the stop.
// Decision: stage 4's - switch is on PC9 and its + switch on PA8.
struct SwitchRun {
    const char *name;
    int motor, start, steps;
    std::string reports;
    int final_position;
    char port;
    unsigned pin;  // the switch's input
};

class StageRuns : public StepperTest, public ::testing::WithParamInterface<SwitchRun> {};

TEST_P(StageRuns, StopAtTheSwitchAfterThePause) {
    const SwitchRun &r = GetParam();
    Stage &stage = board.stage(r.motor);
    stage.set_position(r.start);
    const unsigned en_pin = 7 + unsigned(r.motor);
    const std::string move_line = "move " + std::to_string(r.motor) + " to " + std::to_string(r.steps) + "\n";
    ASSERT_EQ(confirmed(char('0' + r.motor), r.steps), confirmed_reply(char('0' + r.motor), r.steps, move_line));
    const Time started = board.now();
    uart1_rec.clear();
    const std::string stop = "stop motor " + std::to_string(r.motor) + "\n";
    ASSERT_TRUE(run_until_received(stop, 2 * kSec)) << uart1_rec.received();
    EXPECT_EQ(wait_quiet(10 * kMs), r.reports);
    EXPECT_EQ(stage.position(), r.final_position);
    EXPECT_EQ(stage.stalled_steps(), 0u);
    EXPECT_FALSE(board.gpio(r.port).level(r.pin)) << "the switch is closed";

    // The driver was disabled on the tick that reached the switch.
    const std::vector<EdgeRecorder::Edge> sw = edges_since(r.port, r.pin, started);
    ASSERT_EQ(sw.size(), 1u);
    const std::vector<EdgeRecorder::Edge> en = edges_since('E', en_pin, started);
    ASSERT_GE(en.size(), 1u);
    EXPECT_FALSE(en[0].level);
    EXPECT_GE(en[0].t, sw[0].t);
    EXPECT_LT(en[0].t - sw[0].t, 20 * kUs);
    // The pause of 46 ticks before the report re-enables it, then the stop.
    ASSERT_EQ(en.size(), 3u);
    EXPECT_GE(en[1].t - en[0].t, 46 * kStep - 5 * kUs);
    EXPECT_LT(en[1].t - en[0].t, 46 * kStep + 1 * kMs);
    EXPECT_FALSE(en[2].level);
}

INSTANTIATE_TEST_SUITE_P(
    EndSwitches, StageRuns,
    ::testing::Values(
        SwitchRun{"stage3_minus", 3, 50, -200, "position: 1\nError! End-switch -\nstop motor 3\n", 0, 'C', 7},
        SwitchRun{"stage3_plus", 3, 3950, 200, "position: 2\nError! End-switch +\nstop motor 3\n", 4000, 'C', 8},
        SwitchRun{"stage4_minus", 4, 50, -200, "position: 1\nError! End-switch -\nstop motor 4\n", 0, 'C', 9},
        SwitchRun{"stage4_plus", 4, 3950, 200, "position: 2\nError! End-switch +\nstop motor 4\n", 4000, 'A', 8}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(StepperTest, StageWithBothSwitchesClosedIsNotStarted) {
    board.stage(4).force_minus(true);
    board.stage(4).force_plus(true);
    EXPECT_EQ(confirmed('4', 10), confirmed_reply('4', 10, "move 4 to 10\nError! Wrong current position: 3\n"));
    EXPECT_EQ(Motor_active[4], 0);
    EXPECT_FALSE(board.gpio('E').level(11));
}

// Decision: the enable lines are open drain. A driver fault pulls the released
// line low without fighting the chip's output, and the read-back on the next
// step tick reports it.
TEST_F(StepperTest, DriverFaultIsReportedAsOvercurrentAndStopsTheMotor) {
    Turret &t = board.turret(1);
    t.set_layout(2000, {{0, 10, 1}});
    t.set_angle(5);
    ASSERT_EQ(confirmed('1', 500), confirmed_reply('1', 500, "move 1 to 500\n"));
    board.run_for(40 * kMs);
    ASSERT_TRUE(board.gpio('E').level(8));
    const int angle_at_fault = t.angle();
    ASSERT_GT(angle_at_fault, 5);
    uart1_rec.clear();
    board.motor(1).set_fault(true);
    ASSERT_TRUE(run_until_received("Error! stop out of position\n", 10 * kMs));
    EXPECT_EQ(uart1_rec.received(), "Error! overcurrent\nstop motor 1\nError! stop out of position\n");
    EXPECT_EQ(t.angle(), angle_at_fault) << "no step while the fault holds the line low";
    EXPECT_EQ(Motor_active[1], 0);
    EXPECT_EQ(board.gpio('E').contentions(), 0u);
    EXPECT_EQ(board.gpio('E').mode_nibble(8), 0x6);

    board.motor(1).set_fault(false);
    EXPECT_EQ(confirmed('1', -10), confirmed_reply('1', -10, "move 1 to -10\n"));
    uart1_rec.clear();
    ASSERT_TRUE(run_until_received("stop motor 1\n", 1 * kSec));
    EXPECT_EQ(t.angle(), angle_at_fault - 11);
}

TEST_F(StepperTest, StopAllWithNothingRunningPrintsOnlyTheEcho) { EXPECT_EQ(exchange("B"), "B"); }

TEST_F(StepperTest, StopAllStopsEveryRunningMotorInOrder) {
    small_layout(board.turret(0));
    ASSERT_EQ(confirmed('3', 500), confirmed_reply('3', 500, "move 3 to 500\n"));
    ASSERT_EQ(confirmed('0', 500), confirmed_reply('0', 500, "move 0 to 500\n"));
    board.run_for(20 * kMs);
    EXPECT_EQ(exchange("B"), "stop motor 0\nError! stop out of position\nstop motor 3\nB");
    const int angle = board.turret(0).angle(), position = board.stage(3).position();
    board.run_for(20 * kMs);
    EXPECT_EQ(board.turret(0).angle(), angle);
    EXPECT_EQ(board.stage(3).position(), position);
    EXPECT_EQ(exchange("B"), "B");
}

// set_motor_period counts motors from 1; 0 and 6 name no group. The commands
// never pass such a number, so the call is made directly on the firmware.
TEST_F(StepperTest, PeriodForNoGroupSaysBadMotorAndChangesNothing) {
    ASSERT_EQ(exchange("B"), "B");  // reports now go to USART1
    for (uint8_t num : {uint8_t(0), uint8_t(6)}) {
        SCOPED_TRACE(int(num));
        uart1_rec.clear();
        board.inject_interrupt([num] { set_motor_period(num, 100); });
        EXPECT_EQ(wait_quiet(), "err: bad motor");
        EXPECT_EQ(Turrets_pause, 46u);
        EXPECT_EQ(board.chip().tim(3).arr(), 1299u);
        EXPECT_EQ(board.chip().tim(4).arr(), 1299u);
    }
}

// The start-up reports of the step clocks go to lastsendfun before any link
// is up; set up again after a command on USART1, they appear on its line.
TEST_F(StepperTest, StepClockSetUpReportsBothTimers) {
    ASSERT_EQ(exchange("B"), "B");
    uart1_rec.clear();
    board.inject_interrupt([] { steppers_init(); });
    EXPECT_EQ(wait_quiet(), "3 timer\n4 timer\n");
    board.run_for(10 * kMs);
    expect_intervals(rising_edges('C', 6, board.now() - 8 * kMs), kStep, 4, "turrets after the new set-up");
}

// Periods below MOTOR_PERIOD_MIN are refused: 0 would give the timer a
// reload value of 0, which blocks its counter, and a period of 1 makes an
// update every microsecond, more often than the chip can take the interrupt
// and still run the main loop. The step clocks keep their period, and the
// board goes on answering. MOTOR_PERIOD_MIN itself is taken.
TEST_F(StepperTest, PeriodsBelowTheFloorAreRefusedAndTheStepClocksRun) {
    ASSERT_EQ(MOTOR_PERIOD_MIN, 25u) << "the table below names the floor's neighbours";
    const struct {
        char command;
        long period;
    } refused[] = {{'x', 0}, {'X', 0}, {'x', 1}, {'X', 1}, {'x', 2}, {'x', 24}, {'X', 24}};
    for (const auto &c : refused) {
        SCOPED_TRACE(testing::Message() << c.command << c.period);
        EXPECT_EQ(confirmed(c.command, c.period), confirmed_reply(c.command, c.period, "Bad period!\n"));
    }
    EXPECT_EQ(Motor_period[0], 1300u);
    EXPECT_EQ(Motor_period[1], 1300u);
    EXPECT_EQ(Turrets_pause, 46u);
    EXPECT_EQ(board.chip().tim(3).arr(), 1299u);
    EXPECT_EQ(board.chip().tim(4).arr(), 1299u);
    const Time from = board.now();
    board.run_for(20 * kMs);
    expect_intervals(rising_edges('C', 6, from), kStep, 10, "turrets");
    expect_intervals(rising_edges('D', 15, from), kStep, 10, "stages");
    EXPECT_EQ(exchange("B"), "B");
    // The same refusal in set_motor_period itself, for callers other than 'x'.
    for (uint16_t period : {uint16_t(0), uint16_t(1), uint16_t(MOTOR_PERIOD_MIN - 1)}) {
        board.inject_interrupt([period] { set_motor_period(1, period); });
        board.run_for(1 * kMs);
        EXPECT_EQ(board.chip().tim(3).arr(), 1299u) << period;
        EXPECT_EQ(Turrets_pause, 46u) << period;
    }
    // The floor itself is a period like any other: 26 counts between updates.
    EXPECT_EQ(confirmed('X', 25), confirmed_reply('X', 25, "set period: 25\n"));
    EXPECT_EQ(confirmed('x', 25), confirmed_reply('x', 25, "set period: 25\n"));
    EXPECT_EQ(board.chip().tim(3).arr(), 25u);
    EXPECT_EQ(board.chip().tim(4).arr(), 25u);
    EXPECT_EQ(Turrets_pause, 60000u / 25 + 1);
    EXPECT_EQ(exchange("B"), "B");
}

// Every turret's code lines and both stages' switches as check_ep reads them.
TEST_F(StepperTest, PositionCodesOfEveryAxis) {
    struct Case {
        const char *what;
        std::function<void()> set;
        int motor;
        uint8_t code;
    };
    const Case cases[] = {
        {"turret 0 code 13", [&] { board.turret(0).set_layout(2000, {{0, 10, 13}}); board.turret(0).set_angle(3); }, 0, 13},
        {"turret 1 code 6", [&] { board.turret(1).set_layout(2000, {{0, 10, 6}}); board.turret(1).set_angle(3); }, 1, 6},
        {"turret 2 code 3", [&] { board.turret(2).set_layout(2000, {{0, 10, 3}}); board.turret(2).set_angle(3); }, 2, 3},
        {"turret 2 bit 0 from PD7 alone",
         [&] { board.turret(2).set_angle(500); board.gpio('D').drive(7, Drive::Low); }, 2, 1},
        {"stage 3 - switch", [&] { board.stage(3).set_position(0); }, 3, 1},
        {"stage 4 + switch", [&] { board.stage(4).set_position(4000); }, 4, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.set();
        uint8_t code = 0xFF;
        board.inject_interrupt([&] { code = check_ep(uint8_t(c.motor)); });
        board.run_for(1 * kMs);
        EXPECT_EQ(code, c.code);
    }
    uint8_t none = 0xFF;
    board.inject_interrupt([&] { none = check_ep(5); });
    board.run_for(1 * kMs);
    EXPECT_EQ(none, 0);
}

// A report at 9600 bit/s takes about 1 ms a byte on the line; it is queued
// and sent by the interrupt, so the main loop keeps stepping at its period
// while the report goes out, and the report arrives whole and in order.
TEST_F(StepperTest, StepPeriodHoldsWhileALongReportGoesOutAt9600) {
    ASSERT_EQ(confirmed('0', 1500), confirmed_reply('0', 1500, "move 0 to 1500\n"));
    // The USB host's cdc-acm probe sets 9600 8N1, as Linux does at plug-in.
    board.usb_host().plug();
    ASSERT_TRUE(board.run_until([&] { return board.usb_host().bound(); }, 2 * kSec));
    board.uart1().set_format(9600);
    wait_quiet(5 * kMs);  // the traces of enumeration

    const Time from = board.now();
    uart1_rec.clear();
    board.uart1().write("TTTTTTTTTT");  // ten time lines: about 80 bytes, 80 ms on the line
    const std::string reply = wait_quiet(10 * kMs);
    EXPECT_TRUE(sim::test::time_replies_in_order(reply, 10));
    EXPECT_GE(board.now() - from, reply.size() * 1041 * kUs) << "each byte took its 10 bits at 9600 bit/s";
    expect_intervals(rising_edges('C', 6, from), kStep, 60, "turret step line PC6 during the report");
    EXPECT_GT(board.motor(0).steps(), 60);
}
