// The shutter driver on the simulated power stage: the power-up test and
// opening, the commands 'o' 'c' 'r' 't' byte for byte on both links, every
// failure with its report, and the line levels and timings read back from the
// drive and polarity lines' edges.
#include <functional>
#include <string>
#include <vector>

#include "shutter_fixture.h"

namespace sim::test {
namespace {

constexpr Time kStep = 201 * kUs;  // shutter_wait(200): 201 counts of 1 us

// --- Power-up -------------------------------------------------------------

// With the supply charging from power-on and the actuator connected: the
// breakage test 200 us after shutter_init (200 us at test levels), then the
// opening pulse as soon as the supply reads 2000, 12.5 ms low, the checks at
// its end and 200 us later, the breakage test 12.5 ms after that, and the
// shutter open. (The notices go to the USB port, which no host can hold open
// this early: the 'r' tests below read them.)
class ShutterPowerUp : public ShutterBoardTest {
protected:
    void SetUp() override { load_default_record(board); }  // the test runs from power-on
};

TEST_F(ShutterPowerUp, TestsThenOpensOnceTheSupplyIsCharged) {
    Time charged = 0, ready = 0;
    ASSERT_TRUE(board.run_until(
        [&] {
            if (!ready && Shutter_State == SHUTTER_OPENING) ready = board.now();
            if (!charged && supply_units(sh.stage()) >= 2000) charged = board.now();
            return !board.gpio('C').level(2);
        },
        1 * kSec, 10 * kUs));
    ASSERT_TRUE(sh.chain_done());
    board.run_for(100 * kMs);

    const std::vector<EdgeRecorder::Edge> pol = sh.polarity.edges();
    ASSERT_TRUE(sh.polarity.initial()) << "released before start-up (the stage pulls it up)";
    ASSERT_EQ(pol.size(), 5u);
    const Time init = pol[0].t;  // shutter_init: the pin an output at rest levels
    EXPECT_FALSE(pol[0].level);
    EXPECT_TRUE(pol[1].level);
    EXPECT_NEAR(double(pol[1].t - init), double(kStep), double(5 * kUs));
    EXPECT_NEAR(double(pol[2].t - pol[1].t), double(kStep), double(5 * kUs));
    EXPECT_GT(ready, pol[2].t - 10 * kUs);

    const std::vector<Pulse> p = sh.pulses();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_FALSE(p[0].closing);
    EXPECT_GT(p[0].start, pol[2].t);
    // As soon as charged: within two ADC sweeps and a main-loop pass.
    EXPECT_GE(p[0].start, charged);
    EXPECT_LT(p[0].start, std::max(charged, pol[2].t) + 600 * kUs);
    EXPECT_GE(p[0].length(), kPulseMin);
    EXPECT_LE(p[0].length(), kPulseMax);
    // The breakage test after the checks: 200 us + 12.5 ms after the pulse.
    EXPECT_NEAR(double(pol[3].t - p[0].end), double(201 * kUs + 12501 * kUs), double(10 * kUs));
    EXPECT_NEAR(double(pol[4].t - pol[3].t), double(kStep), double(5 * kUs));

    EXPECT_EQ(Shutter_State, SHUTTER_OPENED);
    EXPECT_EQ(sh.stage().position(), ShutterStage::Position::Open);
    EXPECT_EQ(sh.stage().moves(), 1u);
    EXPECT_TRUE(sh.at_rest());
    EXPECT_EQ(board.gpio('C').mode_nibble(0), 0x6) << "open drain, 2 MHz";
    EXPECT_EQ(board.gpio('C').mode_nibble(2), 0x6);
    EXPECT_EQ(board.gpio('C').mode_nibble(1), 0x4) << "floating input";
    EXPECT_EQ(uart1_rec.received(), "") << "nothing on USART1";
}

// A freshly programmed device writes its calibration record at start-up
// (42 ms with the CPU stalled); the shutter's test comes after it, reads the
// supply through the new record and opens the shutter.
TEST(ShutterFreshDevice, RecordIsWrittenFirstThenTheShutterOpens) {
    Rig board;
    ShutterProbe sh(board);
    board.run_for(200 * kMs);
    EXPECT_EQ(flash_status, 0u);
    EXPECT_EQ(board.flash().operations(), 1u + 42u);
    EXPECT_EQ(Shutter_State, SHUTTER_OPENED);
    EXPECT_EQ(sh.stage().position(), ShutterStage::Position::Open);
    const std::vector<Pulse> p = sh.pulses();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_GE(p[0].start, Flash::kEraseTime + 42 * Flash::kProgramTime);
    EXPECT_GE(p[0].length(), kPulseMin);
    EXPECT_LE(p[0].length(), kPulseMax);
}

// No source at power-up: the test finds the supply below 700 (the report
// goes to the USB port, not open yet), nothing is fired, and the state line
// tells the status apart: high "not initialised or broken", low "error". 'r'
// from USART1 reports there, 200 us later.
class NoSourceAtPowerUp : public ShutterBoardTest {
protected:
    void SetUp() override {
        sh.stage().connect_source(false);
        ShutterBoardTest::SetUp();
        board.run_for(50 * kMs);
    }
};

TEST_F(NoSourceAtPowerUp, UndervoltageStopsTheDriverAndTheStateLineShowsTheStatus) {
    EXPECT_EQ(Shutter_State, SHUTTER_NOTREADY);
    EXPECT_TRUE(sh.pulses().empty());
    ASSERT_EQ(sh.polarity.edges().size(), 1u) << "rest levels only: no test levels";
    EXPECT_TRUE(sh.at_rest());
    EXPECT_EQ(exchange("t"), "shutter not initialised or broken\nt");
    sh.stage().overheat(true);
    EXPECT_EQ(exchange("t"), "shutter error\nt");
    sh.stage().overheat(false);

    uart1_rec.clear();
    board.uart1().write("r");
    ASSERT_TRUE(board.run_until([&] { return uart1_rec.received().ends_with("\n"); }, 10 * kMs));
    EXPECT_EQ(uart1_rec.received(), "rError! shutter undervoltage\n");
    // The echo at once, the report from the test 200 us later.
    const std::vector<UartFrame> &f = uart1_rec.frames();
    ASSERT_GE(f.size(), 2u);
    EXPECT_NEAR(double(f[1].start - f[0].start), double(kStep), double(10 * kUs));
    EXPECT_EQ(sh.polarity.edges().size(), 1u);
    EXPECT_TRUE(sh.pulses().empty());
    EXPECT_EQ(Shutter_State, SHUTTER_NOTREADY);
}

// --- Commands in the open state, over both links ------------------------------

// 'r' in the open state runs the test again and, as the saved state is
// NOTREADY, drives the shutter open again: the notices on the USB port
// whatever link asked, the echo on the asking link.
TEST_F(ShutterUsbTest, ResetInTheOpenStateTestsAndOpensAgain) {
    for (Link l : {Usb, Uart}) {
        SCOPED_TRACE(l == Usb ? "USB" : "USART1");
        usb_rec.clear_received();
        uart1_rec.clear();
        const Time t0 = board.now();
        send(l, "r");
        ASSERT_TRUE(board.run_until([&] { return usb_rec.received().ends_with("no errors\n"); }, 200 * kMs));
        until_quiet();
        EXPECT_EQ(usb_rec.received(), std::string(l == Usb ? "r" : "") + "breakage test\nready!\nbreakage test\nno errors\n");
        EXPECT_EQ(uart1_rec.received(), l == Uart ? "r" : "");
        const std::vector<Pulse> p = sh.pulses(t0);
        ASSERT_EQ(p.size(), 1u);
        EXPECT_FALSE(p[0].closing);
        EXPECT_GE(p[0].length(), kPulseMin);
        EXPECT_LE(p[0].length(), kPulseMax);
        EXPECT_EQ(Shutter_State, SHUTTER_OPENED);
        EXPECT_EQ(sh.stage().position(), ShutterStage::Position::Open);
    }
}

// 'o' when open answers "alerady opened" and fires nothing; 'c' when open is
// taken at once ("ct" in one chunk: the state line already says so), the
// closing pulse follows, and after its checks the shutter is closed, where
// 'c' answers "alerady closed" and 'o' opens it again.
TEST_F(ShutterUsbTest, OpenCloseAndTheirRefusals) {
    for (Link l : {Usb, Uart}) {
        SCOPED_TRACE(l == Usb ? "USB" : "USART1");
        const Time t0 = board.now();
        usb_rec.clear_received();
        uart1_rec.clear();
        send(l, "o");
        board.run_for(30 * kMs);
        EXPECT_EQ(received(l), "alerady opened\no");
        EXPECT_TRUE(sh.pulses(t0).empty());

        for (const char *cmd : {"ct", "ot"}) {
            const bool closing = cmd[0] == 'c';
            SCOPED_TRACE(cmd);
            const Time t1 = board.now();
            usb_rec.clear_received();
            uart1_rec.clear();
            send(l, cmd);
            ASSERT_TRUE(board.run_until([&] { return usb_rec.received().ends_with("no errors\n"); }, 200 * kMs));
            until_quiet();
            // On USB both bytes come in one packet, so 't' finds the request
            // stored; at 9600 bit/s the pulse has started before 't' arrives.
            const std::string line = l == Uart ? std::string("shutter in process\n")
                                               : std::string("shutter charged for ") + (closing ? "closing" : "opening") + "\n";
            EXPECT_EQ(received(l), std::string(1, cmd[0]) + line + "t" + (l == Usb ? "breakage test\nno errors\n" : ""));
            if (l == Uart) {
                EXPECT_EQ(usb_rec.received(), "breakage test\nno errors\n");
            }
            const std::vector<Pulse> p = sh.pulses(t1);
            ASSERT_EQ(p.size(), 1u);
            EXPECT_EQ(p[0].closing, closing);
            EXPECT_GE(p[0].length(), kPulseMin);
            EXPECT_LE(p[0].length(), kPulseMax);
            EXPECT_EQ(Shutter_State, closing ? SHUTTER_CLOSED : SHUTTER_OPENED);
            EXPECT_EQ(sh.stage().position(), closing ? ShutterStage::Position::Closed : ShutterStage::Position::Open);
            if (closing) {
                const Time t2 = board.now();
                uart1_rec.clear();
                usb_rec.clear_received();
                send(l, "c");
                board.run_for(30 * kMs);
                EXPECT_EQ(received(l), "alerady closed\nc");
                EXPECT_TRUE(sh.pulses(t2).empty());
            }
        }
    }
}

// A request while the supply is still charging waits in "charged for ...":
// with the source removed the supply drains below 2000; nothing fires until
// the source is back and the supply reads 2000 again.
TEST_F(ShutterUsbTest, RequestWaitsForTheSupplyToCharge) {
    sh.stage().connect_source(false);
    ASSERT_TRUE(board.run_until([&] { return supply_units(sh.stage()) < 1900; }, 2 * kSec));
    const Time t0 = board.now();
    EXPECT_EQ(usb_exchange("c"), "c");
    board.run_for(200 * kMs);
    EXPECT_EQ(usb_exchange("t"), "shutter charged for closing\nt");
    EXPECT_TRUE(sh.pulses(t0).empty());
    sh.stage().connect_source(true);
    Time charged = 0;
    ASSERT_TRUE(board.run_until(
        [&] {
            if (!charged && supply_units(sh.stage()) >= 2000) charged = board.now();
            return !board.gpio('C').level(2);
        },
        1 * kSec, 10 * kUs));
    EXPECT_GE(board.now(), charged);
    EXPECT_LT(board.now(), charged + 600 * kUs);
    ASSERT_TRUE(sh.chain_done());
    EXPECT_EQ(Shutter_State, SHUTTER_CLOSED);
    EXPECT_EQ(sh.stage().position(), ShutterStage::Position::Closed);
}

// 'h' shows the supply dip after a pulse and its recovery.
TEST_F(ShutterUsbTest, SupplyDipsAfterAPulse) {
    const int full = std::stoi(usb_exchange("h"));
    EXPECT_NEAR(full, 2390, 10);
    ASSERT_EQ(usb_exchange("c"), "c");
    ASSERT_TRUE(board.run_until([&] { return sh.pulses().size() == 2 && board.gpio('C').level(2); }, 100 * kMs, 1 * kUs));
    const int dip = std::stoi(usb_exchange("h"));
    EXPECT_LT(dip, full - 300);
    EXPECT_GE(dip, 2000 - 300);
    board.run_for(200 * kMs);
    EXPECT_NEAR(std::stoi(usb_exchange("h")), full, 5);
}

// --- States that only print the state line ------------------------------------

// 'o' and 'c' in NOTREADY, INITIALIZED, OPENING, CLOSING, during either
// pulse, and (this driver's choice) in OPENED during the checks that follow a
// pulse: the state line, the echo, and nothing changes.
TEST_F(ShutterBoardTest, BusyStatesOnlyPrintTheStateLine) {
    ASSERT_TRUE(sh.chain_done());
    struct Case {
        const char *what;
        std::function<void()> reach;
        const char *before;  // what reaching the state wrote on USART1
        shutter_state state;
        const char *line, *line_o;  // the reply to 'c', and to 'o' where it differs
        shutter_state final;        // where the state goes by itself afterwards
        uint64_t fires;             // pulses it fires by itself meanwhile
    };
    auto run_until_state = [&](shutter_state s) {
        ASSERT_TRUE(board.run_until([&] { return Shutter_State == s; }, 2 * kSec, 1 * kUs));
    };
    auto drained = [&] {
        sh.stage().connect_source(false);
        ASSERT_TRUE(board.run_until([&] { return supply_units(sh.stage()) < 1900; }, 2 * kSec));
    };
    auto command_then = [&](const char *cmd, shutter_state s) {
        board.uart1().write(cmd);
        run_until_state(s);
    };
    const char *const in_process = "shutter in process\n";
    const Case cases[] = {
        {"not ready (broken wire)",
         [&] {
             sh.stage().break_wire(true);
             board.uart1().write("r");
             board.run_for(10 * kMs);
         },
         "rError! shutter wire breakage\n", SHUTTER_NOTREADY, "shutter not initialised or broken\n", nullptr,
         SHUTTER_NOTREADY, 0},
        {"testing", [&] { command_then("r", SHUTTER_INITIALIZED); }, "r", SHUTTER_INITIALIZED, "shutter testing\n",
         nullptr, SHUTTER_OPENED, 1},
        {"charged for opening",
         [&] {
             drained();
             command_then("r", SHUTTER_OPENING);
         },
         "r", SHUTTER_OPENING, "shutter charged for opening\n", nullptr, SHUTTER_OPENING, 0},
        {"charged for closing",
         [&] {
             drained();
             command_then("c", SHUTTER_CLOSING);
         },
         "c", SHUTTER_CLOSING, "shutter charged for closing\n", nullptr, SHUTTER_CLOSING, 0},
        {"opening pulse", [&] { command_then("r", SHUTTER_PROC_OPENING); }, "r", SHUTTER_PROC_OPENING, in_process,
         nullptr, SHUTTER_OPENED, 0},
        {"closing pulse", [&] { command_then("c", SHUTTER_PROC_CLOSING); }, "c", SHUTTER_PROC_CLOSING, in_process,
         nullptr, SHUTTER_CLOSED, 0},
        {"open, checks after the pulse pending",
         [&] {
             command_then("r", SHUTTER_PROC_OPENING);
             run_until_state(SHUTTER_OPENED);
         },
         "r", SHUTTER_OPENED, "shutter opened\n", "alerady opened\n", SHUTTER_OPENED, 0},
    };
    for (const Case &c : cases) {
        for (char cmd : {'o', 'c'}) {
            SCOPED_TRACE(std::string(c.what) + " '" + cmd + "'");
            // From the open state at rest with everything healthy.
            sh.stage().break_wire(false);
            sh.stage().connect_source(true);
            board.run_for(100 * kMs);
            if (Shutter_State != SHUTTER_OPENED) {
                board.uart1().write("r");
                ASSERT_TRUE(board.run_until([&] { return Shutter_State == SHUTTER_OPENED; }, 1 * kSec));
            }
            ASSERT_TRUE(sh.chain_done());
            board.run_for(5 * kMs);  // USART1 has sent everything
            uart1_rec.clear();
            c.reach();
            ASSERT_EQ(Shutter_State, c.state);
            const uint64_t pulses = sh.stage().pulses();
            board.uart1().write(std::string(1, cmd));
            const std::string expected =
                c.before + std::string(cmd == 'o' && c.line_o ? c.line_o : c.line) + std::string(1, cmd);
            ASSERT_TRUE(board.run_until([&] { return uart1_rec.received().size() >= expected.size(); }, 5 * kMs,
                                        1 * kUs));
            EXPECT_EQ(uart1_rec.received(), expected);
            // The state goes on as it would have without the request, which
            // fired nothing.
            ASSERT_TRUE(sh.chain_done());
            EXPECT_EQ(Shutter_State, c.final);
            EXPECT_EQ(sh.stage().pulses(), pulses + c.fires);
        }
    }
}

// --- 't' over every state -----------------------------------------------------

// Every value of the state byte prints its line (a value above 8 like 0, with
// the status deciding between the two texts). The source is drained below
// the firing level first, so that 5 and 6 wait instead of firing.
TEST_F(ShutterBoardTest, StateLineOfEveryState) {
    ASSERT_TRUE(sh.chain_done());
    sh.stage().connect_source(false);
    ASSERT_TRUE(board.run_until([&] { return supply_units(sh.stage()) < 1900; }, 2 * kSec));
    const Time t0 = board.now();
    struct Case {
        uint8_t state;
        bool hot;
        const char *line;
    };
    const Case cases[] = {
        {0, false, "shutter not initialised or broken\n"},
        {0, true, "shutter error\n"},
        {1, false, "shutter testing\n"},
        {2, false, "shutter ready\n"},
        {3, false, "shutter opened\n"},
        {4, false, "shutter closed\n"},
        {5, false, "shutter charged for opening\n"},
        {6, false, "shutter charged for closing\n"},
        {7, false, "shutter in process\n"},
        {8, false, "shutter in process\n"},
        {9, false, "shutter not initialised or broken\n"},
        {255, true, "shutter error\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.state));
        sh.stage().overheat(c.hot);
        Shutter_State = shutter_state(c.state);
        EXPECT_EQ(exchange("t"), std::string(c.line) + "t");
        Shutter_State = SHUTTER_OPENED;
    }
    EXPECT_TRUE(sh.pulses(t0).empty());
}

}  // namespace
}  // namespace sim::test
