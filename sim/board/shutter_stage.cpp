/*
 * Event-driven model of the shutter's supply, lock-out and coil. A level change on either input
 * line goes through lines_changed(), which sets the pulse timers and the lock-out and then calls
 * recompute() and update_status(); the wire and short faults end the same way. recompute()
 * replaces the voltage segment seg_ and keeps the previous one in prev_ for older samples. The
 * move, burn and release timers live in the machine's scheduler.
 */
#include "board/shutter_stage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "chip/gpio.h"
#include "core/log.h"
#include "core/machine.h"

namespace sim {

double ShutterStage::Segment::at(Time t) const {
    // Before the segment's start only for samples older than the segment
    // before it: its start value is the best answer the model keeps.
    if (t >= t0 + settle_time()) return vinf;
    const double dt = t > t0 ? double(t - t0) * 1e-9 : 0.0;
    return vinf + (v0 - vinf) * std::exp(-dt / tau);
}

// tau is in seconds and Time in nanoseconds, hence 1e9; rounding up keeps the settled moment from
// coming early. With the source on and the drive off, tau is 1000 uF / 0.304 S = 3.29 ms, so this
// gives about 132 ms.
Time ShutterStage::Segment::settle_time() const { return Time(std::ceil(kSettleTaus * tau * 1e9)); }

Time ShutterStage::machine_now() { return machine().sched.now(); }

ShutterStage::ShutterStage(Line drive, Line polarity, Line status)
    : drive_(drive), polarity_(polarity), status_line_(status) {
    // The pull-ups go on before the levels are read below, so a pin the chip leaves released
    // counts as drive off.
    drive_.port->drive(drive_.pin, Drive::PullUp);
    polarity_.port->drive(polarity_.pin, Drive::PullUp);
    status_line_.port->drive(status_line_.pin, Drive::High);
    drive_.port->on_change(drive_.pin, [this](bool) { lines_changed(); });
    polarity_.port->on_change(polarity_.pin, [this](bool) { lines_changed(); });
    was_low_ = drive_low();
    was_pol_high_ = polarity_high();
    // Power-on: the capacitor starts empty and charges from its source.
    seg_ = prev_ = Segment{machine_now(), 0.0, 0.0, 1.0};
    recompute();
}

bool ShutterStage::drive_low() const { return !drive_.port->level(drive_.pin); }
bool ShutterStage::polarity_high() const { return polarity_.port->level(polarity_.pin); }

void ShutterStage::connect_source(bool connected) {
    source_ = connected;
    trace("shutter stage: source %s", connected ? "connected" : "removed");
    recompute();
}

void ShutterStage::set_source_volts(double volts) {
    source_volts_ = volts;
    trace("shutter stage: source at %.2f V", volts);
    recompute();
}

void ShutterStage::break_wire(bool broken) {
    wire_broken_ = broken;
    trace("shutter stage: coil wire %s", broken ? "broken" : "repaired");
    restart_move();
    recompute();
    update_status();
}

void ShutterStage::short_circuit(bool shorted) {
    shorted_ = shorted;
    trace("shutter stage: short circuit %s", shorted ? "on" : "off");
    restart_move();
    recompute();
    update_status();
}

void ShutterStage::overheat(bool hot) {
    hot_ = hot;
    trace("shutter stage: overtemperature %s", hot ? "on" : "off");
    update_status();
}

bool ShutterStage::coil_conducts() const { return !wire_broken() && !shorted_; }

// Adds up the conductances g on the capacitor and the source current i; the end voltage is i / g
// and the time constant kCap / g. At 24 V the supply heads for 23.9 V with the drive off, 18.8 V
// through the coil and 3.2 V through a short.
void ShutterStage::recompute() {
    const Time now = machine_now();
    const double v = supply_at(now);
    double g = 1.0 / kRbleed, i = 0.0;
    if (source_) {
        g += 1.0 / kRsource;
        i = source_volts_ / kRsource;
    }
    if (drive_low()) {
        if (shorted_) g += 1.0 / kRshort;
        else if (!wire_broken()) g += 1.0 / kRcoil;
    }
    // Two changes at one moment leave one segment; the one before stays for
    // samples taken just before it.
    if (seg_.t0 != now) prev_ = seg_;
    seg_ = Segment{now, v, i / g, kCap / g};
    // Needs the new segment, from which it works out the release time.
    schedule_uvlo_release();
    if (on_supply_change_) on_supply_change_();
}

void ShutterStage::restart_move() {
    machine().sched.cancel(move_ev_);
    if (drive_low() && coil_conducts()) {
        const Position target = polarity_high() ? Position::Closed : Position::Open;
        move_ev_ = machine().sched.after(kMovePulse, [this, target] { move_due(target); });
    }
}

void ShutterStage::lines_changed() {
    const bool low = drive_low(), pol = polarity_high();
    // A call with both levels unchanged must stop here, or it would restart the move timer in the
    // middle of a pulse.
    if (low == was_low_ && pol == was_pol_high_) return;
    Scheduler &s = machine().sched;
    if (low != was_low_) {
        if (low) {
            ++pulses_;
            // Set on the falling edge alone: a polarity change during the pulse restarts the move
            // but not the burn time.
            burn_ev_ = s.after(kBurnTime, [this] { burn_due(); });
        } else {
            s.cancel(burn_ev_);
            // The lock-out compares the supply with its trip level as the
            // pulse ends, where a pulse leaves it lowest.
            if (supply_at(machine_now()) < kUvloTrip) uvlo_ = true;
        }
    }
    // A new stretch of current in one direction starts with every change of
    // either line while the drive is on.
    if (low != was_low_ || low) restart_move();
    was_low_ = low;
    was_pol_high_ = pol;
    // Comes after the lock-out decision, because recompute() also schedules the release of a
    // lock-out set above.
    recompute();
    update_status();
}

void ShutterStage::move_due(Position target) {
    move_ev_ = {};
    // The voltage at the end of the pulse decides. From 23.9 V with the source removed, 10 ms
    // through the coil (tau 11.9 ms) leaves about 10.3 V: no move.
    if (supply_at(machine_now()) < kMoveVolts) return;
    if (position_ != target) trace("shutter stage: actuator %s", target == Position::Open ? "open" : "closed");
    position_ = target;
    ++moves_;
}

void ShutterStage::burn_due() {
    burn_ev_ = {};
    if (burnt_) return;
    burnt_ = true;
    std::fprintf(stderr,
                 "sim: shutter stage: DRIVE (PC2) held low for %llu ms at t = %llu ns: the actuator's coil burnt open\n",
                 (unsigned long long)(kBurnTime / kMs), (unsigned long long)machine_now());
    trace("shutter stage: coil burnt open");
    restart_move();
    recompute();
    update_status();
}

void ShutterStage::schedule_uvlo_release() {
    Scheduler &s = machine().sched;
    s.cancel(uvlo_ev_);
    if (!uvlo_ || drive_low()) return;
    const Time now = machine_now();
    if (seg_.at(now) >= kUvloRelease) {
        uvlo_ = false;
        update_status();
        return;
    }
    // This also keeps the logarithm valid: below, v0 < kUvloRelease < vinf, so both differences
    // are negative and their ratio is above 1.
    if (seg_.vinf <= kUvloRelease) return;  // stays locked out until the circuit changes
    // Solves v(t) = kUvloRelease for t. From 10 V towards 23.9 V it is 3.29 ms * ln(13.9 / 3.9),
    // about 4.2 ms.
    const double secs = seg_.tau * std::log((seg_.v0 - seg_.vinf) / (kUvloRelease - seg_.vinf));
    const Time at = seg_.t0 + Time(std::ceil(std::max(0.0, secs) * 1e9));
    uvlo_ev_ = s.at(std::max(at, now), [this] {
        uvlo_ev_ = {};
        uvlo_ = false;
        update_status();
    });
}

void ShutterStage::update_status() {
    const bool low = drive_low();
    const bool fault = low ? shorted_ : (hot_ || uvlo_ || (polarity_high() && wire_broken()));
    // The line is driven on a change only; the constructor's High matches the initial status_.
    if (status_ == !fault) return;
    status_ = !fault;
    status_line_.port->drive(status_line_.pin, status_ ? Drive::High : Drive::Low);
}

}  // namespace sim
