/*
 * Computes the converter's input voltages on demand from the stored resistances, the multiplexer
 * pins and the excitation currents passed in. Nothing is cached, so a changed address or
 * resistance counts from the next call.
 */
#include "board/thermoresistors.h"

#include "chip/gpio.h"
#include "core/log.h"

namespace sim {

namespace {
constexpr unsigned kA0 = 10, kEnable = 13;  // PD10..PD12 address, PD13 enable
}

Thermoresistors::Thermoresistors(const Gpio &mux) : mux_(mux) { r_.fill(pt1000(20.0)); }

void Thermoresistors::check(unsigned n) const {
    if (n > 7) fatal("Thermoresistors: no channel %u (0..7)", n);
}

void Thermoresistors::set_resistance(unsigned n, double ohms) {
    check(n);
    // Written as a negation so that NaN is refused too.
    if (!(ohms > 0)) fatal("Thermoresistors: resistance %g of channel %u is not positive", ohms, n);
    r_[n] = ohms;
}

void Thermoresistors::set_temperature(unsigned n, double celsius) { set_resistance(n, pt1000(celsius)); }

double Thermoresistors::resistance(unsigned n) const {
    check(n);
    return r_[n];
}

// IEC 60751: R(T) = R0 (1 + A T + B T^2 + C (T - 100) T^3), C only below 0 degC.
double Thermoresistors::pt1000(double t) {
    constexpr double A = 3.9083e-3, B = -5.775e-7, C = -4.183e-12;
    return 1000.0 * (1 + A * t + B * t * t + (t < 0 ? C * (t - 100) * t * t * t : 0));
}

// Builds the channel from the address pins: PD10 and PD12 high with PD11 low give 1 + 4 = 5.
int Thermoresistors::selected() const {
    if (!mux_.level(kEnable)) return -1;
    int n = 0;
    for (unsigned b = 0; b < 3; ++b)
        if (mux_.level(kA0 + b)) n |= 1 << b;
    return n;
}

double Thermoresistors::ain(unsigned pair, double iout1, double) {
    if (pair != 0) return 0;
    const int n = selected();
    if (n < 0) return iout1 > 0 ? kCompliance : 0;
    // 1 mA through a sensor at 20 degC (1077.9 ohm) gives 1.078 V.
    return iout1 * r_[unsigned(n)];
}

double Thermoresistors::refin(unsigned n, double iout1, double iout2) {
    if (n != 1 || no_ref_) return 0;
    // IOUT1 reaches the reference resistor through the multiplexer only, while IOUT2 feeds it
    // directly: 1 mA from each gives 3 V, or 1.5 V with the multiplexer disabled.
    return ((selected() >= 0 ? iout1 : 0) + iout2) * kRref;
}

}  // namespace sim
