// A 1-wire slave with a 64-bit ROM code (a DS2401 serial number, or the ROM
// functions of a DS18B20), at standard speed (devices reference B.1, the
// DS18B20 data sheet's AC table and its time-slot figures):
//  - Reset: a low of at least 480 us (tRSTL). tPDHIGH after the rising edge
//    (15..60 us, 30 here) the device pulls the line low for tPDLOW
//    (60..240 us, 120 here): the presence pulse. A reset aborts whatever the
//    device was doing.
//  - Time slots: each falling edge of the line that the device did not cause
//    starts a slot. A write slot is sampled 30 us after the fall (the window
//    is 15..60 us): high is a 1. In a read slot the device answers a 0 by
//    holding the line low from the fall until 30 us after it (at least tRDV =
//    15 us, released before the slot's 60 us), and a 1 by leaving it alone.
//    The standard's shortest master low is tLOW1's 1 us (a write 1 or the
//    start of a read slot). A shorter low (fall to the rising edge at the input
//    threshold) is a warning, logged once for all devices with its width, and
//    still starts a slot; a strict device (set_strict()) ignores it: it takes
//    a fall as a slot only once the line has stayed low for the minimum.
//  - ROM commands, LSB first after a reset: 33h Read ROM (the 64 bits of the
//    ROM code, byte 0 first, each byte LSB first), 55h Match ROM (64 bits
//    compared: on a mismatch the device waits for the next reset), CCh Skip
//    ROM. Function commands are not modelled: after Match or Skip ROM, and
//    after any other command, the device waits for the next reset.
//
// The ROM code is set whole; rom_with_crc() builds one whose byte 7 is the
// CRC-8 of bytes 0..6 (x^8 + x^5 + x^4 + 1, LSB first, from 0).
//
// Faults: timings outside the standard (a presence pulse that comes late, a
// read 0 released too early: set_timing()), and a device that has stopped
// answering (set_answering(false): it neither sends presence nor drives read
// slots).
#pragma once
#include <array>
#include <cstdint>

#include "board/onewire_bus.h"
#include "core/scheduler.h"

namespace sim {

class OneWireDevice : public OneWireSlave {
public:
    using Rom = std::array<uint8_t, 8>;
    struct Timing {
        Time reset_min = 480 * kUs;      // tRSTL: a shorter low is a slot
        Time presence_wait = 30 * kUs;   // tPDHIGH
        Time presence_low = 120 * kUs;   // tPDLOW
        Time sample_at = 30 * kUs;       // write slots: sampled this long after the fall
        Time read0_hold = 30 * kUs;      // read slots: a 0 is held low this long after the fall
        Time low_min = 1 * kUs;          // tLOW1 minimum: the shortest low the standard lets a master make
    };

    OneWireDevice(OneWireBus &bus, const Rom &rom);
    ~OneWireDevice() override;
    OneWireDevice(const OneWireDevice &) = delete;
    OneWireDevice &operator=(const OneWireDevice &) = delete;

    // Dallas/Maxim CRC-8 of n bytes.
    static uint8_t crc8(const uint8_t *p, size_t n);
    // Family code and 48-bit serial number, with the right CRC in byte 7.
    static Rom rom_with_crc(uint8_t family, const std::array<uint8_t, 6> &serial);

    const Rom &rom() const { return rom_; }
    void set_rom(const Rom &rom) { rom_ = rom; }
    const Timing &timing() const { return timing_; }
    void set_timing(const Timing &t) { timing_ = t; }
    void set_answering(bool on) { answering_ = on; }
    // A strict device ignores lows shorter than timing().low_min.
    void set_strict(bool on) { strict_ = on; }
    bool strict() const { return strict_; }

    // Test side: resets seen, and the last ROM command received (0: none yet).
    uint64_t resets() const { return resets_; }
    uint8_t last_command() const { return last_command_; }

    void line_changed(bool level) override;

private:
    enum class State { Idle, Presence, Command, MatchRom, SendRom };
    void drive(bool low);
    void start_slot(Time fall);
    void write_bit(bool bit);
    void cancel_events();

    OneWireBus &bus_;
    Rom rom_;
    Timing timing_{};
    bool answering_ = true;
    bool strict_ = false;

    State state_ = State::Idle;
    bool pulling_ = false;
    Time fell_at_ = 0;
    bool low_ = false;
    bool master_low_ = false;  // the low under way is not one of our own
    unsigned bits_ = 0;      // bits received or sent in this phase
    uint8_t shift_ = 0;      // the command being received
    bool matched_ = true;    // Match ROM: every bit so far was ours
    uint8_t last_command_ = 0;
    uint64_t resets_ = 0;
    Scheduler::EventId sample_ev_{}, release_ev_{}, presence_ev_{}, qualify_ev_{};
};

}  // namespace sim
