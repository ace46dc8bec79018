// The shutter on the simulated power stage: recorders on its drive (PC2) and
// polarity (PC0) lines from power-on, the pulses read back from their edges,
// and the supply in the firmware's units.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "powerhw.h"
#include "probe/edge_recorder.h"
#include "usb_fixture.h"

namespace sim::test {

// One stretch of the drive line low; `closing` is the polarity 1 us in.
struct Pulse {
    Time start, end;
    bool closing;
    Time length() const { return end - start; }
};

// The drive-low stretches recorded since `from`; one still running ends at `now`.
inline std::vector<Pulse> pulses_of(const EdgeRecorder &drive, const EdgeRecorder &polarity, Time now,
                                    Time from = 0) {
    std::vector<Pulse> p;
    bool low = !drive.level_at(from);
    Time start = from;
    for (const EdgeRecorder::Edge &e : drive.since(from)) {
        if (!e.level && !low) {
            low = true;
            start = e.t;
        } else if (e.level && low) {
            low = false;
            p.push_back({start, e.t, polarity.level_at(start + kUs)});
        }
    }
    if (low) p.push_back({start, now, polarity.level_at(start + kUs)});
    return p;
}

// The supply as shutter_voltage() gives it from a conversion of the sense
// pin now (default record: code * 26 / 25).
inline int supply_units(ShutterStage &stage) {
    return int(Adc::code_of(stage.sense_volts(machine().sched.now()))) * 26 / 25;
}

// The pulse length the driver makes: shutter_wait loads Shutter_delay into the
// auto-reload register, and the update comes one count later; the interrupt's
// entry and the rest-level write follow within the safety margin of 50 us.
constexpr Time kPulseMin = 12501 * kUs, kPulseMax = 12550 * kUs;

// Recorders on the shutter lines from the moment the board is built, and
// what the tests read off them.
class ShutterProbe {
public:
    explicit ShutterProbe(Rig &b) : board_(b), drive(b.gpio('C'), 2), polarity(b.gpio('C'), 0) {}

    ShutterStage &stage() { return board_.shutter_stage(); }
    std::vector<Pulse> pulses(Time from = 0) const { return pulses_of(drive, polarity, board_.now(), from); }
    bool at_rest() { return board_.gpio('C').level(2) && !board_.gpio('C').level(0); }
    // A timed step is pending while TIM5 counts or its update is not yet taken.
    bool step_pending() { return board_.chip().tim(5).counting() || (board_.chip().tim(5).sr() & 1); }
    // Runs until the timed chain has ended: no step pending and the lines at
    // rest (a state that waits for the supply counts as ended).
    bool chain_done(Time timeout = 1 * kSec) {
        return board_.run_until([&] { return !step_pending() && at_rest(); }, timeout, 10 * kUs);
    }
    // Runs until the drive line is low (a pulse has started).
    bool until_pulse(Time timeout = 1 * kSec) {
        return board_.run_until([&] { return !board_.gpio('C').level(2); }, timeout, 1 * kUs);
    }

private:
    Rig &board_;

public:
    EdgeRecorder drive, polarity;
};

// A board as BoardTest boots it (USART1 at 115200, no USB host), the shutter
// lines recorded from power-on.
class ShutterBoardTest : public BoardTest {
protected:
    ShutterProbe sh{board};
};

// The USB port enumerated and open, the power-up sequence over (the shutter
// open), USART1 at 9600 as the host left it; the recorders emptied.
class ShutterUsbTest : public UsbTest {
protected:
    void SetUp() override {
        UsbTest::SetUp();
        open_port();
        ASSERT_TRUE(sh.chain_done());
        ASSERT_EQ(Shutter_State, SHUTTER_OPENED);
        usb_rec.clear_received();
        uart1_rec.clear();
    }
    enum Link { Usb, Uart };
    void send(Link l, std::string_view bytes) {
        if (l == Usb) EXPECT_TRUE(host().write(bytes));
        else board.uart1().write(bytes);
    }
    std::string received(Link l) { return l == Usb ? std::string(usb_rec.received()) : uart1_rec.received(); }

    ShutterProbe sh{board};
};

}  // namespace sim::test
