// The eight thermoresistors, their 8-way analog multiplexer and the reference
// resistor around the AD7794: the converter's analog input network.
//
// The multiplexer takes its address from PD10 (bit 0), PD11, PD12 and its
// enable from PD13 (active high). The selected thermoresistor sits in IOUT1's
// path, sensed by AIN1; IOUT1's current then joins IOUT2's in the reference
// resistor (1.5 kOhm), whose voltage is REFIN1. So
//   V(AIN1) = I1 R,  V(REFIN1) = (I1 + I2) Rref,
// and a conversion gives 2^24 G I1 R / ((I1 + I2) Rref): the share of the two
// currents in it is what swapping the sources between two conversions cancels.
// With the multiplexer disabled IOUT1 has no path: its source saturates at
// its compliance and AIN1 reads far over range. Other inputs are grounded;
// REFIN2 is not connected.
//
// The thermoresistors are platinum, 1000 Ohm at 0 degC (IEC 60751,
// Callendar-Van Dusen coefficients); each starts at 20 degC.
#pragma once
#include <array>

#include "board/ad7794.h"

namespace sim {

class Gpio;

class Thermoresistors : public Ad7794Input {
public:
    static constexpr double kRref = 1500.0;
    static constexpr double kCompliance = 4.35;  // volts: AVDD 5 V less the sources' headroom

    // mux: the port of the address and enable lines (PD10..PD13).
    explicit Thermoresistors(const Gpio &mux);

    void set_resistance(unsigned n, double ohms);
    void set_temperature(unsigned n, double celsius);
    double resistance(unsigned n) const;
    static double pt1000(double celsius);
    // Fault: the reference resistor's connection to REFIN1 broken (0 V there).
    void set_reference_missing(bool missing) { no_ref_ = missing; }
    // The channel the multiplexer connects now, or -1 when it is disabled.
    int selected() const;

    double ain(unsigned pair, double iout1, double iout2) override;
    double refin(unsigned n, double iout1, double iout2) override;

private:
    void check(unsigned n) const;

    const Gpio &mux_;
    std::array<double, 8> r_{};
    bool no_ref_ = false;
};

}  // namespace sim
