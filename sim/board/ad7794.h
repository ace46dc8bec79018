// Analog Devices AD7794, 24-bit sigma-delta converter with excitation current
// sources, on three pins of the chip: SCLK, DIN and DOUT/RDY. Its chip select
// is tied low on the board, so the part is always selected and DOUT shows RDY
// whenever no register is being read out.
//
// Serial interface (data sheet, "Digital interface"): SPI mode 3, MSB first.
// DIN is sampled on SCLK's rising edge, DOUT changes on the falling edge. Every
// access begins with a write to the communications register; a first bit of 1
// (WEN) is ignored, so idle ones do nothing. Then the selected register's bits
// are read out or written in, and the interface waits for the next
// communications byte. 32 consecutive ones on DIN reset the whole part: every
// register returns to its power-on value and the interface does not answer for
// the next 500 us (DOUT high, DIN ignored).
//
// Registers and power-on values: status 0x88, mode 0x000A (continuous, FS 10),
// configuration 0x0710, data 0, ID 0x0F, IO 0, offset 0x800000, full-scale
// 0x500000 (its factory value is part-specific).
//
// Timing (data sheet, mode register): a conversion settles in 2 / fADC, the
// update rate fADC set by FS[3:0]; continuous mode gives later results every
// 1 / fADC. Leaving power-down first costs 1 ms of oscillator start-up. A
// single conversion ends in power-down with RDY low until the data is read.
// The internal zero-scale calibration takes 2 / fADC, the full-scale one
// 2 / fADC at gain 1 and 4 / fADC at higher gains, then the part goes idle;
// RDY is high while they run. A mode write aborts whatever runs and starts the
// new mode; so does a configuration write to a conversion in progress. The
// internal full-scale calibration is impossible at gain 128 (stops the run).
//
// Result: unipolar code = 2^24 * V(AIN) * G / V(REF), bipolar 2^23 * (V(AIN) *
// G / V(REF) + 1), plus a small deterministic noise, clamped to 0..0xFFFFFF
// with ERR set when it clips. The analog inputs and the reference are what the
// board's network gives for the excitation currents flowing now (Ad7794Input).
// With REF_DET set, an external reference below 0.5 V sets NOXREF and the
// result is all ones. The two 1 mA sources differ slightly (mismatch()), which
// is what a double conversion with swapped sources cancels.
//
// Not modelled (stop the run): continuous read, system calibrations, the
// clock and power-switch pins, the bias voltage and burnout currents, the
// temperature and supply channels, both 1 mA sources on one pin.
#pragma once
#include <cstdint>

#include "core/scheduler.h"

namespace sim {

class Gpio;

// The analog network around the converter: the voltages it sees for the
// currents its sources drive out of IOUT1 and IOUT2 (amperes).
class Ad7794Input {
public:
    virtual ~Ad7794Input() = default;
    // V(AINn+) - V(AINn-) for input pair n (0 = AIN1 .. 5 = AIN6).
    virtual double ain(unsigned pair, double iout1, double iout2) = 0;
    // V(REFINn+) - V(REFINn-) for n = 1, 2.
    virtual double refin(unsigned n, double iout1, double iout2) = 0;
};

class Ad7794 {
public:
    // DOUT is driven on dout_port's pin; sclk and din are read on their port.
    Ad7794(Gpio &port, unsigned sclk, unsigned din, unsigned dout, Ad7794Input &input);
    Ad7794(const Ad7794 &) = delete;
    Ad7794 &operator=(const Ad7794 &) = delete;

    // Board side: the part removed from its socket (DOUT no longer driven), or
    // put back (it powers up as after a reset).
    void set_present(bool present);
    bool present() const { return present_; }
    // Fault: after `bits` more SCLK cycles the part stops answering: DOUT is
    // released and nothing more is taken in, until set_present(true).
    void stop_answering_after(unsigned bits);
    // Fault: conversions and calibrations never end (RDY stays high).
    void hang(bool on) { hang_ = on; }
    // Relative mismatch of the two excitation sources: IEXC1 = I (1 + m / 2),
    // IEXC2 = I (1 - m / 2). Default 0.4 %.
    void set_mismatch(double m) { mismatch_ = m; }
    double mismatch() const { return mismatch_; }
    // Peak noise of a result in codes (deterministic sequence). Default 3.
    void set_noise(double codes) { noise_ = codes; }
    double noise() const { return noise_; }

    // Test side: the registers as they are now.
    uint8_t status() const;
    uint16_t mode() const { return mode_; }
    uint16_t config() const { return config_; }
    uint8_t io() const { return io_; }
    uint32_t data() const { return data_; }
    uint32_t full_scale() const { return full_scale_; }
    // Currents out of IOUT1 and IOUT2 now, in amperes.
    double iout(unsigned n) const;
    uint64_t resets() const { return resets_; }
    uint64_t conversions() const { return conversions_; }
    uint64_t calibrations_done() const { return calibrations_done_; }
    uint64_t calibrations_aborted() const { return calibrations_aborted_; }

    // Settling time 2 / fADC for an FS code (1..15), in ns.
    static Time settle_time(unsigned fs);

private:
    enum class Phase { Comm, Read, Write, Deaf };

    void sclk_edge(bool level);
    void rising();
    void falling();
    void command(uint8_t comm);
    void write_register(unsigned reg, uint32_t value);
    uint32_t read_register(unsigned reg);
    unsigned width(unsigned reg) const;
    void reset();
    void start_mode();
    void finish();
    void conversion_done();
    uint32_t convert();
    bool noxref() const;
    double reference() const;
    void drive_dout(bool level);
    void show_rdy();
    unsigned gain_code() const { return (config_ >> 8) & 7; }
    unsigned fs() const { return mode_ & 0xF; }

    Gpio &port_;
    const unsigned sclk_, din_, dout_;
    Ad7794Input &input_;

    bool present_ = true;
    bool hang_ = false;
    int answer_bits_ = -1;  // SCLK cycles left before the part stops answering; -1: no limit
    double mismatch_ = 0.004, noise_ = 3;
    uint32_t noise_state_ = 0x2545F491;

    // Registers.
    bool rdy_ = true, err_ = false;
    uint16_t mode_ = 0x000A, config_ = 0x0710;
    uint8_t io_ = 0;
    uint32_t data_ = 0, offset_ = 0x800000, full_scale_ = 0x500000;

    // Serial interface.
    Phase phase_ = Phase::Comm;
    unsigned ones_ = 0;  // consecutive ones on DIN, for the reset
    unsigned bit_ = 0, bits_ = 0, reg_ = 0;
    uint32_t shift_ = 0;
    bool comm_started_ = false;

    // What the part is doing.
    enum class Op { None, Convert, ZeroCal, FullCal };
    Op op_ = Op::None;
    bool powered_down_ = false;
    Scheduler::EventId op_ev_{}, deaf_ev_{};

    uint64_t resets_ = 0, conversions_ = 0, calibrations_done_ = 0, calibrations_aborted_ = 0;
};

}  // namespace sim
