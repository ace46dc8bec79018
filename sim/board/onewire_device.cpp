/*
 * Plays a 1-wire slave as a state machine driven by bus edges and scheduled events. A fall not of
 * the device's own making starts a slot, and what the slot does depends on the state: sample a bit
 * into a command, compare it with the ROM code, or send a ROM bit. The rise measures the low, and
 * one long enough for a reset restarts the sequence through the presence pulse. Timer callbacks
 * carry the rest, so pending events and state must be abandoned together.
 */
#include "board/onewire_device.h"

#include <iterator>

#include "core/machine.h"
#include "core/misuse.h"

namespace sim {

namespace {
constexpr uint8_t READ_ROM = 0x33, MATCH_ROM = 0x55, SKIP_ROM = 0xCC;

// Misuse of the devices by the master; one log for all of them, so a run with
// several devices warns once.
enum : unsigned { kShortLow, kRuleCount };
// Indexed by the enum above, so both must keep the same order; the assertion below checks only the
// count.
constexpr MisuseRule kRules[] = {
    {MisuseRule::Warn, "a master's low is at least tLOW1's 1 us; devices may or may not see a shorter one"},
};
static_assert(std::size(kRules) == kRuleCount);
Misuse &misuse() {
    static Misuse m("1-wire device", kRules);
    return m;
}
}  // namespace

// The bus must outlive the device, whose destructor detaches from it.
OneWireDevice::OneWireDevice(OneWireBus &bus, const Rom &rom) : bus_(bus), rom_(rom) { bus_.attach(*this); }

OneWireDevice::~OneWireDevice() {
    cancel_events();
    bus_.detach(*this);
}

// Bits enter lowest first, matching the wire order. The single byte 0x01 gives 0x5E, and n = 0
// gives 0.
uint8_t OneWireDevice::crc8(const uint8_t *p, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = p[i];
        for (int k = 0; k < 8; ++k, b >>= 1) {
            const bool mix = (crc ^ b) & 1;
            crc >>= 1;
            if (mix) crc ^= 0x8C;  // x^8 + x^5 + x^4 + 1, reflected
        }
    }
    return crc;
}

OneWireDevice::Rom OneWireDevice::rom_with_crc(uint8_t family, const std::array<uint8_t, 6> &serial) {
    Rom r{family, serial[0], serial[1], serial[2], serial[3], serial[4], serial[5], 0};
    r[7] = crc8(r.data(), 7);
    return r;
}

// The callbacks capture this, so none may stay pending past destruction. Cancelling does not let
// go of the line.
void OneWireDevice::cancel_events() {
    Scheduler &s = machine().sched;
    s.cancel(sample_ev_);
    s.cancel(release_ev_);
    s.cancel(presence_ev_);
    s.cancel(qualify_ev_);
    sample_ev_ = release_ev_ = presence_ev_ = qualify_ev_ = {};
}

void OneWireDevice::drive(bool low) {
    if (pulling_ == low) return;
    // Set before the bus is told, so that a fall reported from within pull() already counts as the
    // device's own.
    pulling_ = low;
    bus_.pull(*this, low);
}

void OneWireDevice::line_changed(bool level) {
    const Time now = machine().sched.now();
    if (!level) {
        low_ = true;
        fell_at_ = now;
        master_low_ = !pulling_;  // a fall of our own starts nothing
        if (!master_low_) return;
        if (!strict_) {
            start_slot(now);
            return;
        }
        Scheduler &s = machine().sched;
        s.cancel(qualify_ev_);
        // The slot still counts from the original fall, so waiting out the minimum does not shift
        // the sampling moment.
        qualify_ev_ = s.at(now + timing_.low_min, [this, now] {
            qualify_ev_ = {};
            start_slot(now);
        });
        return;
    }
    // A rise without a recorded fall has no width to measure.
    if (!low_) return;
    low_ = false;
    const Time width = now - fell_at_;
    if (master_low_ && width < timing_.low_min) {
        machine().sched.cancel(qualify_ev_);
        qualify_ev_ = {};
        misuse()(kShortLow,
                 "1-wire device: a low of %llu ns on the bus, shorter than the %llu ns minimum of a write-1 "
                 "low (tLOW1): %s",
                 (unsigned long long)width, (unsigned long long)timing_.low_min,
                 strict_ ? "ignored by a strict device" : "taken as a slot");
        return;
    }
    if (width < timing_.reset_min) return;
    // A reset pulse: whatever was under way is abandoned.
    ++resets_;
    cancel_events();
    // The event that would have ended a pull may just have been cancelled, so the line is released
    // here.
    drive(false);
    state_ = State::Idle;
    if (!answering_) return;
    state_ = State::Presence;
    Scheduler &s = machine().sched;
    // One id serves both the wait and the pulse, so a cancel catches whichever is pending.
    presence_ev_ = s.after(timing_.presence_wait, [this] {
        drive(true);
        presence_ev_ = machine().sched.after(timing_.presence_low, [this] {
            presence_ev_ = {};
            drive(false);
            state_ = State::Command;
            bits_ = 0;
            shift_ = 0;
        });
    });
}

void OneWireDevice::start_slot(Time fall) {
    Scheduler &s = machine().sched;
    switch (state_) {
    case State::Command:
    case State::MatchRom:
        s.cancel(sample_ev_);
        sample_ev_ = s.at(fall + timing_.sample_at, [this] {
            sample_ev_ = {};
            write_bit(bus_.level());
        });
        break;
    case State::SendRom: {
        const bool bit = rom_[bits_ / 8] >> (bits_ % 8) & 1;
        // The count advances even while the device is silent. The 64th bit is still driven after
        // the state turns Idle, because its release depends only on the event.
        if (++bits_ == 64) state_ = State::Idle;
        if (bit || !answering_) break;
        drive(true);  // a 0: the line stays low past the master's pulse
        s.cancel(release_ev_);
        release_ev_ = s.at(fall + timing_.read0_hold, [this] {
            release_ev_ = {};
            drive(false);
        });
        break;
    }
    default: break;  // idle, or its own presence pulse
    }
}

void OneWireDevice::write_bit(bool bit) {
    if (state_ == State::Command) {
        // The first bit ends up in bit 0: 33h arrives as 1,1,0,0,1,1,0,0 and shift_ goes 80, C0,
        // 60, 30, 98, CC, 66, 33 (hex).
        shift_ = uint8_t(shift_ >> 1 | (bit ? 0x80 : 0));
        if (++bits_ < 8) return;
        last_command_ = shift_;
        bits_ = 0;
        switch (shift_) {
        case READ_ROM: state_ = State::SendRom; break;
        case MATCH_ROM:
            state_ = State::MatchRom;
            matched_ = true;
            break;
        case SKIP_ROM:
        default: state_ = State::Idle; break;  // function commands are not modelled
        }
        return;
    }
    if (state_ == State::MatchRom) {
        if (bit != bool(rom_[bits_ / 8] >> (bits_ % 8) & 1)) matched_ = false;
        if (++bits_ == 64 || !matched_) state_ = State::Idle;
    }
}

}  // namespace sim
