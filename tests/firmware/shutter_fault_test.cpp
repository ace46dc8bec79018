// The shutter's failures, one per row of its failure table, each with its
// "Error! " line on the link of the latest command (USART1 here) while the
// test's notices go to the USB port; the two requests the single callback
// slot cannot take at once; and a seeded storm of commands and faults judged
// from the drive line's edges.
#include <functional>
#include <string>
#include <vector>

#include "shutter_fixture.h"
#include "shutter_storm.h"

namespace sim::test {
namespace {

// Each failure leaves NOTREADY with the lines at rest and nothing further
// scheduled: no edge on either line for the next 100 ms.
TEST_F(ShutterUsbTest, EveryFailureReportsOnTheLatestLinkAndStops) {
    ShutterStage &st = sh.stage();
    auto drain_below = [&](int units) {
        st.connect_source(false);
        ASSERT_TRUE(board.run_until([&] { return supply_units(st) < units; }, 5 * kSec));
    };
    struct Row {
        const char *message;
        std::function<void()> arrange;  // before the command
        const char *cmd;
        std::function<void()> in_pulse;  // once the drive line is low, if set
        const char *usb;                 // the notices meanwhile
    };
    const Row rows[] = {
        {"shutter undervoltage\n", [&] { drain_below(650); }, "r", nullptr, ""},
        {"shutter wire breakage\n", [&] { st.break_wire(true); }, "r", nullptr, "breakage test\n"},
        {"no shutter power source\n", [&] { drain_below(1900); }, "c", nullptr, ""},
        {"some shutter error\n", [&] { st.overheat(true); }, "c", nullptr, ""},
        {"shutter short-circuit\n", nullptr, "c", [&] { st.short_circuit(true); }, ""},
        {"shutter overtemperature or undervoltage\n", nullptr, "c", [&] { st.overheat(true); }, ""},
        // A source sagging to 12 V during the pulse leaves the supply below
        // the stage's lock-out.
        {"shutter overtemperature or undervoltage\n", nullptr, "c", [&] { st.set_source_volts(12); }, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.message);
        // Healthy and open again, from the USB port.
        st.connect_source(true);
        st.set_source_volts(ShutterStage::kSourceVolts);
        st.break_wire(false);
        st.short_circuit(false);
        st.overheat(false);
        board.run_for(100 * kMs);
        if (Shutter_State != SHUTTER_OPENED) {
            ASSERT_TRUE(host().write("r"));
            ASSERT_TRUE(board.run_until([&] { return Shutter_State == SHUTTER_OPENED; }, 1 * kSec));
        }
        ASSERT_TRUE(sh.chain_done());
        board.run_for(50 * kMs);
        if (row.arrange) row.arrange();
        usb_rec.clear_received();
        uart1_rec.clear();
        const Time t0 = board.now();
        board.uart1().write(row.cmd);
        if (row.in_pulse) {
            ASSERT_TRUE(sh.until_pulse(100 * kMs));
            board.run_for(1 * kMs);
            row.in_pulse();
        }
        const std::string expected = std::string(row.cmd) + "Error! " + row.message;
        ASSERT_TRUE(board.run_until([&] { return uart1_rec.received().size() >= expected.size(); }, 5 * kSec))
            << uart1_rec.received();
        const Time reported = board.now();
        EXPECT_EQ(uart1_rec.received(), expected);
        EXPECT_EQ(Shutter_State, SHUTTER_NOTREADY);
        EXPECT_TRUE(sh.at_rest());
        board.run_for(100 * kMs);
        EXPECT_EQ(usb_rec.received(), row.usb);
        EXPECT_TRUE(sh.polarity.since(reported).empty());
        EXPECT_TRUE(sh.drive.since(reported).empty());
        for (const Pulse &p : sh.pulses(t0)) {
            EXPECT_GE(p.length(), kPulseMin);
            EXPECT_LE(p.length(), kPulseMax);
        }
        EXPECT_EQ(sh.pulses(t0).size(), row.in_pulse ? 1u : 0u);
    }
}

// 'r' while a step is pending (during the pulse, during the 200 us check
// after it, while the breakage test waits): the pulse runs its full length,
// the chain ends with its test ("no errors"), and then the re-initialisation
// runs its own test and opens the shutter again. Nothing is lost, nothing
// runs twice.
TEST_F(ShutterUsbTest, ResetWhileAStepIsPendingWaitsForTheChainToEnd) {
    const struct {
        const char *when;
        Time after_pulse_start;
    } cases[] = {
        {"during the pulse", 2 * kMs},
        {"during the check 200 us after the pulse", 12501 * kUs + 100 * kUs},
        {"while the breakage test waits", 20 * kMs},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.when);
        ASSERT_TRUE(sh.chain_done());
        board.run_for(20 * kMs);
        usb_rec.clear_received();
        const Time t0 = board.now();
        ASSERT_TRUE(host().write("c"));
        ASSERT_TRUE(sh.until_pulse(50 * kMs));
        const Time start = board.now();
        // The host sends 'r' so that the firmware takes it at about the
        // moment wanted (a bulk OUT packet waits up to a frame).
        board.run_until([&] { return board.now() >= start + c.after_pulse_start - 1 * kMs; }, 50 * kMs, 1 * kUs);
        ASSERT_TRUE(host().write("r"));
        ASSERT_TRUE(board.run_until([&] { return usb_rec.received().size() >= 2; }, 10 * kMs, 1 * kUs));
        ASSERT_TRUE(board.run_until(
            [&] { return usb_rec.received().ends_with("ready!\nbreakage test\nno errors\n"); }, 500 * kMs));
        EXPECT_EQ(usb_rec.received(), "cr" "breakage test\nno errors\n" "breakage test\nready!\n" "breakage test\nno errors\n");
        const std::vector<Pulse> p = sh.pulses(t0);
        ASSERT_EQ(p.size(), 2u);
        EXPECT_TRUE(p[0].closing);
        EXPECT_FALSE(p[1].closing);
        for (const Pulse &q : p) {
            EXPECT_GE(q.length(), kPulseMin);
            EXPECT_LE(q.length(), kPulseMax);
        }
        EXPECT_EQ(Shutter_State, SHUTTER_OPENED);
        EXPECT_EQ(sh.stage().position(), ShutterStage::Position::Open);
    }
}

// A step that finds a state it was not scheduled for (the test overwrites the
// state byte during a pulse, as a corrupted byte would) ends the pulse on
// time, reports it with the state line on the latest link, keeps the state
// and tests the stage 12.5 ms later; READY then takes a request.
TEST_F(ShutterUsbTest, StepInAnUnexpectedStateReportsItAndTestsAgain) {
    const Time t0 = board.now();
    ASSERT_TRUE(host().write("c"));
    ASSERT_TRUE(sh.until_pulse(50 * kMs));
    Shutter_State = SHUTTER_READY;
    ASSERT_TRUE(board.run_until([&] { return usb_rec.received().ends_with("no errors\n"); }, 200 * kMs));
    until_quiet();
    EXPECT_EQ(usb_rec.received(), "cError! wrong shutter state\nshutter ready\nbreakage test\nno errors\n");
    EXPECT_EQ(Shutter_State, SHUTTER_READY);
    const std::vector<Pulse> p = sh.pulses(t0);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_GE(p[0].length(), kPulseMin);
    EXPECT_LE(p[0].length(), kPulseMax);
    const std::vector<EdgeRecorder::Edge> test = sh.polarity.since(p[0].end);
    // The closing polarity back to rest as the pulse ends, then the test
    // levels 12.5 ms later for 200 us.
    ASSERT_EQ(test.size(), 3u);
    EXPECT_FALSE(test[0].level);
    EXPECT_LT(test[0].t - p[0].end, 1 * kUs);
    EXPECT_NEAR(double(test[1].t - p[0].end), double(12501 * kUs), double(10 * kUs));
    EXPECT_NEAR(double(test[2].t - test[1].t), double(201 * kUs), double(5 * kUs));

    EXPECT_EQ(usb_exchange("o"), "o");
    ASSERT_TRUE(sh.chain_done());
    EXPECT_EQ(Shutter_State, SHUTTER_OPENED);
    EXPECT_EQ(sh.pulses(t0).size(), 2u);
}

// The safety invariant under a seeded storm: 'o', 'c', 'r', 't' at random
// moments on both links, the stage's five faults set and cleared at random
// times. No drive-low stretch is longer than Shutter_delay + 50 us, none is
// cut short, and no step ever finds a state it was not scheduled for.
// (bench/shutter-storm runs the same for thousands of virtual seconds.)
TEST_F(ShutterUsbTest, StormNeverLeavesTheDriveLowTooLong) {
    {
        ShutterStorm storm(board, usb_rec, uart1_rec, 1);
        const StormResult r = storm.run(10 * kSec);
        EXPECT_GT(r.commands, 250u);
        EXPECT_GT(r.faults, 80u);
        EXPECT_GT(r.pulses, 20u);
        EXPECT_EQ(r.too_long, 0u) << "longest " << r.longest;
        EXPECT_EQ(r.too_short, 0u) << "shortest " << r.shortest;
        EXPECT_LE(r.longest, kPulseMax);
        EXPECT_EQ(r.wrong_state, 0u);
        EXPECT_FALSE(sh.stage().burnt());
    }
}

}  // namespace
}  // namespace sim::test
