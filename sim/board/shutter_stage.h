// The shutter's power stage, its supply and the actuator it drives.
//
// Inputs from the chip (both pulled up inside the stage, so an open-drain pin
// that is released, or still an input, reads high):
//  - DRIVE (PC2): low switches the pulse current through the actuator's coil.
//  - POLARITY (PC0): the current's direction while DRIVE is low: low opens,
//    high closes. With DRIVE high and POLARITY high the stage sends a small
//    test current through the coil instead (the breakage test).
// Output to the chip:
//  - STATUS (PC1), driven high or low by the stage. Low means a fault:
//      a broken coil wire, while at test levels (DRIVE and POLARITY high);
//      a short circuit, while DRIVE is low (the current limit is hit);
//      overtemperature, or the undervoltage lock-out, while DRIVE is high.
//    The lock-out trips at the end of a pulse that left the supply below
//    kUvloTrip and releases once the supply is back above kUvloRelease.
//
// Supply: a capacitor kCap, charged from its source through kRsource and
// drained by the bleeder and sense divider (kRbleed) and, during a pulse, by
// the coil (kRcoil) or the short (kRshort). It is a piecewise linear circuit,
// so the voltage is one exponential segment between two changes, computed
// from virtual time when it is asked for; nothing ticks. The sense divider
// (kSenseRatio) puts the supply on the analog input of the shutter supply
// (PA1), where the ADC samples it.
//
// Actuator: the shutter is moved open (closed) by a pulse of opening
// (closing) polarity that lasts kMovePulse with at least kMoveVolts on the
// supply at that moment; a shorter pulse, a broken wire or a short moves
// nothing. It starts closed. DRIVE held low for kBurnTime burns the coil open:
// the model says so on standard error and the wire stays broken.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "core/scheduler.h"

namespace sim {

class Gpio;

class ShutterStage {
public:
    struct Line {
        Gpio *port;
        unsigned pin;
    };
    enum class Position { Closed, Open };

    static constexpr double kCap = 1000e-6;      // farad
    static constexpr double kRsource = 3.3;      // ohm
    static constexpr double kRbleed = 1000.0;    // ohm, bleeder and sense divider together
    static constexpr double kRcoil = 12.0;       // ohm
    static constexpr double kRshort = 0.5;       // ohm, wiring of a shorted coil
    static constexpr double kSenseRatio = 10.0 / 129.0;  // 119 k over 10 k
    static constexpr double kSourceVolts = 24.0;         // the source as built
    static constexpr double kUvloTrip = 15.0, kUvloRelease = 20.0;
    static constexpr double kMoveVolts = 12.0;
    static constexpr Time kMovePulse = 10 * kMs;
    static constexpr Time kBurnTime = 100 * kMs;

    ShutterStage(Line drive, Line polarity, Line status);
    ShutterStage(const ShutterStage &) = delete;
    ShutterStage &operator=(const ShutterStage &) = delete;

    // Faults, set and cleared by tests at any virtual time.
    void connect_source(bool connected);       // false: no source (the supply only drains)
    void set_source_volts(double volts);       // a sagging source (kSourceVolts as built)
    void break_wire(bool broken);
    void short_circuit(bool shorted);
    void overheat(bool hot);

    // What a test observes.
    double supply_volts() const { return supply_at(machine_now()); }
    // The voltage on the sense pin at `at` (not later than now).
    double sense_volts(Time at) const { return supply_at(at) * kSenseRatio; }
    // The moment from which the supply stays at its end value, until the
    // circuit changes; fn runs after every change of the circuit.
    Time settled_from() const { return seg_.t0 + seg_.settle_time(); }
    void on_supply_change(std::function<void()> fn) { on_supply_change_ = std::move(fn); }
    Position position() const { return position_; }
    bool drive_low() const;
    bool polarity_high() const;
    bool status() const { return status_; }
    bool uvlo() const { return uvlo_; }
    bool burnt() const { return burnt_; }
    bool wire_broken() const { return wire_broken_ || burnt_; }
    uint64_t pulses() const { return pulses_; }  // times DRIVE went low
    uint64_t moves() const { return moves_; }    // pulses that moved the shutter

private:
    // One exponential segment: v(t) = vinf + (v0 - vinf) * exp(-(t - t0) / tau),
    // and vinf itself from kSettleTaus time constants on (exp(-40) of the
    // step is below 1e-16 V: no converter can tell the difference).
    struct Segment {
        static constexpr double kSettleTaus = 40;
        Time t0 = 0;
        double v0 = 0, vinf = 0, tau = 1;
        double at(Time t) const;
        Time settle_time() const;
    };
    static Time machine_now();
    double supply_at(Time t) const { return t >= seg_.t0 ? seg_.at(t) : prev_.at(t); }
    // The circuit changed now: start a new segment from the present voltage.
    void recompute();
    bool coil_conducts() const;
    // A stretch of current in one direction starts (or ends) now.
    void restart_move();
    void lines_changed();
    void update_status();
    void schedule_uvlo_release();
    void move_due(Position target);
    void burn_due();

    const Line drive_, polarity_, status_line_;
    bool source_ = true;
    double source_volts_ = kSourceVolts;
    bool wire_broken_ = false, shorted_ = false, hot_ = false, burnt_ = false, uvlo_ = false;
    bool status_ = true;
    bool was_low_ = false, was_pol_high_ = false;
    Segment seg_, prev_;
    Position position_ = Position::Closed;
    Scheduler::EventId move_ev_{}, burn_ev_{}, uvlo_ev_{};
    std::function<void()> on_supply_change_;
    uint64_t pulses_ = 0, moves_ = 0;
};

}  // namespace sim
