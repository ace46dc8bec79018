/*
 * Simulates the converter as a state machine fed by SCLK edges and scheduler events. Rising edges
 * collect a communications byte, which selects a register and starts a read or write phase;
 * falling edges shift read data out. Mode writes, and configuration writes during a conversion, go
 * through start_mode(), which schedules finish() for the end of the conversion or calibration. The
 * serial side and the timed side meet in the registers and in rdy_, which show_rdy() puts on DOUT
 * between register reads. Unmodelled settings end in fatal().
 */
#include "board/ad7794.h"

#include <cmath>

#include "chip/gpio.h"
#include "core/log.h"
#include "core/machine.h"

namespace sim {

namespace {
// Register addresses RS[2:0].
constexpr unsigned STATUS = 0, MODE = 1, CONFIG = 2, DATA = 3, ID = 4, IO = 5, OFFSET = 6, FULLSCALE = 7;
constexpr uint8_t kId = 0x0F;  // the low nibble 0xF identifies the AD7794
constexpr Time kResetQuiet = 500 * kUs;
constexpr Time kOscStartup = 1 * kMs;
constexpr Time kRdyAfterRead = 100 * kNs;  // DOUT/RDY returns high just after the last SCLK edge
constexpr double kNoxrefThreshold = 0.5;    // volts
constexpr double kInternalRef = 1.17;

// Update rates fADC in Hz for FS = 1..15 with chopping on (data sheet, mode
// register table); index 0 is reserved.
constexpr double kRate[16] = {0, 470, 242, 123, 62, 50, 39.2, 33.2, 19.6, 16.7, 16.7, 12.5, 10, 8.33, 6.25, 4.17};

const char *reg_name(unsigned r) {
    static const char *const n[] = {"status", "mode", "configuration", "data", "ID", "IO", "offset", "full-scale"};
    return n[r & 7];
}
}  // namespace

Time Ad7794::settle_time(unsigned fs) {
    // The check also keeps the reserved rate of 0 out of the division. FS = 10 selects 16.7 Hz, so
    // the result is 2e9 / 16.7, about 119.76 ms in nanoseconds.
    if (fs < 1 || fs > 15) fatal("AD7794: FS = %u is reserved (1..15)", fs);
    return Time(std::llround(2.0e9 / kRate[fs]));
}

// The member initializers already hold the power-on values, so no reset() is needed: the interface
// listens at once and resets_ stays 0.
Ad7794::Ad7794(Gpio &port, unsigned sclk, unsigned din, unsigned dout, Ad7794Input &input)
    : port_(port), sclk_(sclk), din_(din), dout_(dout), input_(input) {
    port_.on_change(sclk_, [this](bool level) { sclk_edge(level); });
    start_mode();  // power-on: continuous conversion
    show_rdy();
}

void Ad7794::set_present(bool present) {
    // A call that changes nothing is ignored, except when the stop-answering fault has run out
    // (answer_bits_ is 0); then set_present(true) powers the part up again.
    if (present == present_ && answer_bits_ != 0) return;
    present_ = present;
    answer_bits_ = -1;
    if (!present_) {
        machine().sched.cancel(op_ev_);
        machine().sched.cancel(deaf_ev_);
        port_.drive(dout_, Drive::None);
        return;
    }
    // Plugged back in: it powers up as after a reset, without the quiet time.
    reset();
    // reset() has just entered the Deaf phase and scheduled its end. Both are undone here, and the
    // event must go or it would still fire later.
    machine().sched.cancel(deaf_ev_);
    phase_ = Phase::Comm;
    show_rdy();
}

void Ad7794::stop_answering_after(unsigned bits) { answer_bits_ = int(bits); }

double Ad7794::iout(unsigned n) const {
    static const double kCurrent[4] = {0, 10e-6, 210e-6, 1e-3};
    const double i = kCurrent[io_ & 3];
    // With the default mismatch of 0.004 and 1 mA selected, i1 is 1.002 mA and i2 is 0.998 mA.
    // When both sources share a pin, the sum is 2 * i and the mismatch drops out.
    const double i1 = i * (1 + mismatch_ / 2), i2 = i * (1 - mismatch_ / 2);
    double out1 = 0, out2 = 0;
    switch ((io_ >> 2) & 3) {
    case 0: out1 = i1, out2 = i2; break;
    case 1: out1 = i2, out2 = i1; break;
    case 2: out1 = i1 + i2; break;
    default: out2 = i1 + i2; break;
    }
    return n == 1 ? out1 : out2;
}

double Ad7794::reference() const {
    switch ((config_ >> 6) & 3) {
    case 0: return input_.refin(1, iout(1), iout(2));
    case 1: return input_.refin(2, iout(1), iout(2));
    default: return kInternalRef;
    }
}

bool Ad7794::noxref() const {
    const bool ref_det = config_ & (1u << 5), external = ((config_ >> 6) & 3) < 2;
    return ref_det && external && reference() < kNoxrefThreshold;
}

uint8_t Ad7794::status() const {
    // After a reset rdy_ is true and the channel bits are 0, which gives 0x80 | 0x08 = 0x88.
    return uint8_t((rdy_ ? 0x80 : 0) | (err_ ? 0x40 : 0) | (noxref() ? 0x20 : 0) | 0x08 | (config_ & 7));
}

void Ad7794::drive_dout(bool level) { port_.drive(dout_, level ? Drive::High : Drive::Low); }

// DOUT/RDY shows RDY while no register is read out (CS is tied low).
void Ad7794::show_rdy() {
    // A removed or silenced part must leave DOUT released, so this check comes before any drive.
    // During a read the pin belongs to the data bits and is left alone.
    if (!present_ || answer_bits_ == 0) return;
    if (phase_ == Phase::Deaf) drive_dout(true);
    else if (phase_ != Phase::Read) drive_dout(rdy_);
}

void Ad7794::sclk_edge(bool level) {
    if (!present_ || answer_bits_ == 0) return;
    if (level) {
        rising();
        // The count drops after the bit has been processed, so the last counted rising edge still
        // takes effect, while the falling edge after it is ignored.
        if (answer_bits_ > 0 && --answer_bits_ == 0) {
            trace("AD7794: stops answering (fault injected)");
            port_.drive(dout_, Drive::None);
        }
    } else {
        falling();
    }
}

void Ad7794::rising() {
    const bool b = port_.level(din_);
    // Ones are counted in each phase, across byte and register boundaries. That lets the reset
    // recover an interface that has lost step, and 32 more ones during the quiet time start that
    // time again.
    ones_ = b ? ones_ + 1 : 0;
    if (ones_ >= 32) {
        trace("AD7794: 32 ones on DIN: reset");
        reset();
        return;
    }
    switch (phase_) {
    case Phase::Deaf: return;
    case Phase::Comm:
        // Once a 0 has opened the byte, later ones are ordinary bits until command() clears
        // comm_started_.
        if (!comm_started_ && b) return;  // WEN = 1: wait for a 0
        comm_started_ = true;
        shift_ = shift_ << 1 | b;
        if (++bit_ == 8) command(uint8_t(shift_));
        return;
    case Phase::Write:
        shift_ = shift_ << 1 | b;
        if (++bit_ == bits_) {
            phase_ = Phase::Comm;
            write_register(reg_, shift_);
            bit_ = 0, shift_ = 0;
            show_rdy();
        }
        return;
    case Phase::Read:
        if (++bit_ == bits_) {
            phase_ = Phase::Comm;
            bit_ = 0, shift_ = 0;
            // Data sheet: RDY goes high once the data register has been read.
            if (reg_ == DATA) rdy_ = true;
            // The last data bit stays on DOUT for this delay. show_rdy() looks at the state when
            // the event fires, so a part removed or reset in the meantime is handled correctly.
            machine().sched.after(kRdyAfterRead, [this] { show_rdy(); });
        }
        return;
    }
}

void Ad7794::falling() {
    // bit_ counts the rising edges already seen. For 24 bits, the falling edge right after the
    // command byte outputs bit 23, and the one after 23 rising edges outputs bit 0.
    if (phase_ == Phase::Read && bit_ < bits_) drive_dout(shift_ >> (bits_ - 1 - bit_) & 1);
}

unsigned Ad7794::width(unsigned reg) const {
    switch (reg) {
    case MODE:
    case CONFIG: return 16;
    case DATA:
    case OFFSET:
    case FULLSCALE: return 24;
    default: return 8;
    }
}

void Ad7794::command(uint8_t comm) {
    comm_started_ = false;
    bit_ = 0;
    shift_ = 0;
    if (comm & 0x03) trace("AD7794: communications byte 0x%02x with CR1:0 not 0", comm);
    // For example, 0x58 has the read bit set and register field 3, so 24 bits of the data register
    // follow; 0x08 announces a 16-bit write to the mode register.
    reg_ = (comm >> 3) & 7;
    const bool read = comm & 0x40;
    if (comm & 0x04) {
        if (read && reg_ == DATA) fatal("AD7794: continuous read (0x%02x) is not modelled", comm);
        trace("AD7794: CREAD set in 0x%02x for the %s register: ignored", comm, reg_name(reg_));
    }
    if (reg_ == STATUS && !read) return;  // a write to the communications register itself
    bits_ = width(reg_);
    if (read) {
        // The value is captured once, so a conversion that finishes during the read cannot mix two
        // results.
        shift_ = read_register(reg_);
        phase_ = Phase::Read;
    } else {
        phase_ = Phase::Write;
    }
}

uint32_t Ad7794::read_register(unsigned reg) {
    switch (reg) {
    case STATUS: return status();
    case MODE: return mode_;
    case CONFIG: return config_;
    case DATA: return data_;
    case ID: return kId;
    case IO: return io_;
    case OFFSET: return offset_;
    default: return full_scale_;
    }
}

void Ad7794::write_register(unsigned reg, uint32_t v) {
    // Taken from the current mode; it decides below whether coefficient writes are accepted.
    const unsigned md = mode_ >> 13;
    switch (reg) {
    case MODE:
        if (v & 0x0D20) trace("AD7794: mode 0x%04x sets bits that must be 0", v);
        if (v & 0x00C0) fatal("AD7794: mode 0x%04x: only the internal clock (CLK = 00) is modelled", v);
        mode_ = uint16_t(v);
        start_mode();
        break;
    case CONFIG:
        if (v & 0xE800) fatal("AD7794: configuration 0x%04x: bias voltage, burnout and boost are not modelled", v);
        if ((v & 0xF) > 5) fatal("AD7794: configuration 0x%04x: channel %u is not modelled (AIN1..AIN6 only)", v, v & 0xF);
        if (((v >> 6) & 3) == 3) fatal("AD7794: configuration 0x%04x: REFSEL = 11 is reserved", v);
        config_ = uint16_t(v);
        // A calibration in progress is left running, and after a finished single conversion op_ is
        // None, so nothing restarts.
        if (op_ == Op::Convert) start_mode();  // a new configuration restarts the conversion
        break;
    case IO:
        if (v & 0xC0) fatal("AD7794: IO 0x%02x: the digital outputs P1/P2 are not modelled", v);
        if ((v & 3) == 3 && ((v >> 2) & 3) >= 2)
            fatal("AD7794: IO 0x%02x puts both 1 mA sources on one pin (allowed at 10 uA and 210 uA only)", v);
        // A running conversion is not restarted. convert() asks for the currents when it computes
        // the result, so the new setting applies to the conversion in progress.
        io_ = uint8_t(v);
        break;
    case OFFSET:
    case FULLSCALE:
        if (md != 2 && md != 3) {
            trace("AD7794: %s register written outside idle and power-down: ignored", reg_name(reg));
            break;
        }
        (reg == OFFSET ? offset_ : full_scale_) = v & 0xFFFFFF;
        break;
    default: trace("AD7794: the %s register is read-only", reg_name(reg)); break;
    }
}

void Ad7794::reset() {
    Scheduler &s = machine().sched;
    s.cancel(op_ev_);
    s.cancel(deaf_ev_);
    ++resets_;
    rdy_ = true, err_ = false;
    mode_ = 0x000A, config_ = 0x0710, io_ = 0;
    data_ = 0, offset_ = 0x800000, full_scale_ = 0x500000;
    // Cleared before start_mode() below, so that a reset during a calibration is not counted as an
    // abort.
    op_ = Op::None;
    powered_down_ = false;
    ones_ = 0, bit_ = 0, shift_ = 0;
    comm_started_ = false;
    phase_ = Phase::Deaf;
    show_rdy();
    deaf_ev_ = s.after(kResetQuiet, [this] {
        deaf_ev_ = {};
        phase_ = Phase::Comm;
        show_rdy();
    });
    start_mode();
}

void Ad7794::start_mode() {
    // At most one operation event is pending; without the cancel, the old one would finish the new
    // operation early.
    machine().sched.cancel(op_ev_);
    if (op_ == Op::ZeroCal || op_ == Op::FullCal) {
        ++calibrations_aborted_;
        trace("AD7794: calibration aborted by a mode or configuration write");
    }
    op_ = Op::None;
    const unsigned md = mode_ >> 13;
    // Read before powered_down_ is cleared. At FS = 10, a conversion started from power-down takes
    // about 120.76 ms instead of 119.76 ms.
    const Time wake = powered_down_ ? kOscStartup : 0;
    Time t = 0;
    switch (md) {
    case 0:  // continuous
    case 1:  // single
        t = wake + settle_time(fs());
        op_ = Op::Convert;
        break;
    case 2:  // idle
        // Idle leaves rdy_ as it was, so an unread result is still signalled.
        powered_down_ = false;
        return;
    case 3:  // power-down
        powered_down_ = true;
        rdy_ = true;
        show_rdy();
        return;
    case 4:  // internal zero-scale calibration
        t = wake + settle_time(fs());
        op_ = Op::ZeroCal;
        break;
    case 5:  // internal full-scale calibration
        if (gain_code() == 7) fatal("AD7794: internal full-scale calibration is not possible at gain 128");
        t = wake + (gain_code() == 0 ? 1 : 2) * settle_time(fs());
        op_ = Op::FullCal;
        break;
    default: fatal("AD7794: mode 0x%04x: system calibrations are not modelled", mode_);
    }
    powered_down_ = false;
    rdy_ = true;
    err_ = false;  // cleared by a write that starts a conversion
    show_rdy();
    op_ev_ = machine().sched.after(t, [this] {
        op_ev_ = {};
        finish();
    });
}

void Ad7794::finish() {
    // Nothing is rescheduled and op_ keeps its value, so turning the fault off does not revive the
    // operation; it takes a new start through start_mode().
    if (hang_) return;  // the fault: RDY never goes low
    const unsigned md = mode_ >> 13;
    switch (op_) {
    case Op::Convert:
        data_ = convert();
        ++conversions_;
        rdy_ = false;
        if (md == 0) {
            // Half the settling time is 1 / fADC, about 59.88 ms at FS = 10. op_ stays Convert, so
            // a configuration write can still restart the sequence.
            op_ev_ = machine().sched.after(settle_time(fs()) / 2, [this] {
                op_ev_ = {};
                finish();
            });
        } else {
            op_ = Op::None;
            powered_down_ = true;  // a single conversion ends in power-down
        }
        break;
    case Op::ZeroCal:
    case Op::FullCal:
        // Calibrated to the nominal coefficients of this part; then idle.
        if (op_ == Op::ZeroCal) offset_ = 0x800000;
        else full_scale_ = 0x500000;
        ++calibrations_done_;
        op_ = Op::None;
        // The mode field becomes 2 (idle) and the other bits stay: 0x800A turns into 0x400A. Later
        // offset and full-scale writes are then accepted.
        mode_ = uint16_t((mode_ & 0x1FFF) | (2u << 13));
        rdy_ = false;
        break;
    case Op::None: return;
    }
    show_rdy();
}

uint32_t Ad7794::convert() {
    const double vref = reference();
    double code;
    err_ = false;
    if (noxref()) {
        err_ = true;
        return 0xFFFFFF;
    }
    // The gain is a power of two: code 0 is 1 and code 7 is 128. offset_ and full_scale_ do not
    // enter the result.
    const double v = input_.ain(config_ & 0xF, iout(1), iout(2)) * double(1u << gain_code());
    const bool unipolar = config_ & (1u << 12);
    // Without a positive reference the division is skipped, and a nonzero input gets a code far
    // out of range that the clamps below turn into an error. Otherwise, an amplified input of half
    // the reference gives 8388608 unipolar and 12582912 bipolar.
    if (vref <= 0) code = v > 0 ? 1e12 : v < 0 ? -1e12 : 0;
    else code = unipolar ? v / vref * 16777216.0 : (v / vref + 1) * 8388608.0;
    // Deterministic noise, uniform in [-noise, +noise] codes (xorshift32).
    noise_state_ ^= noise_state_ << 13;
    noise_state_ ^= noise_state_ >> 17;
    noise_state_ ^= noise_state_ << 5;
    // The state divided by 2^31, less 1, lies between -1 and 1. Noise is added before the range
    // checks, so it can push a result near either end into clipping.
    code += noise_ * (double(noise_state_) / 2147483648.0 - 1.0);
    if (code < 0) {
        err_ = true;
        return 0;
    }
    if (code > 16777215.0) {
        err_ = true;
        return 0xFFFFFF;
    }
    return uint32_t(std::lround(code));
}

}  // namespace sim
