/*
 * Builds, prints and compares the serial formats that frames carry. Numeric settings are checked,
 * then stored as whole picoseconds and half stop bits, and the decode and parity tests work from
 * those stored fields.
 */
#include "chip/uart_line.h"

#include <bit>
#include <cmath>
#include <cstdio>

#include "core/log.h"

namespace sim {

UartFormat UartFormat::make(double baud, unsigned data_bits, char parity, double stop_bits) {
    // Written as a negated comparison so that NaN is rejected too.
    if (!(baud > 0)) fatal("UART: baud rate %g is not positive", baud);
    if (data_bits < 5 || data_bits > 9) fatal("UART: %u data bits is not a UART format", data_bits);
    if (parity != 'N' && parity != 'E' && parity != 'O') fatal("UART: parity '%c' is not N, E or O", parity);
    const double half = stop_bits * 2;
    if (half != 1 && half != 2 && half != 3 && half != 4) fatal("UART: %g stop bits is not 0.5, 1, 1.5 or 2", stop_bits);
    UartFormat f;
    // 115200 baud gives 8680555.6 ps, stored as 8680556.
    f.bit_time_ps = uint64_t(std::llround(1e12 / baud));
    f.data_bits = data_bits;
    f.parity = parity;
    f.stop_half_bits = unsigned(half);
    return f;
}

std::string UartFormat::str() const {
    static const char *const stops[] = {"?", "0.5", "1", "1.5", "2"};
    char buf[48];
    // A stop_half_bits above 4 prints as "?" instead of indexing past the table.
    std::snprintf(buf, sizeof buf, "%.0f %u%c%s", baud(), data_bits, parity, stops[stop_half_bits <= 4 ? stop_half_bits : 0]);
    return buf;
}

std::string UartFormat::describe() const {
    const std::string s = str();
    const size_t space = s.find(' ');
    return s.substr(0, space) + " baud" + s.substr(space);
}

bool uart_decodes(const UartFormat &frame, const UartFormat &rx) {
    const double diff = std::fabs(double(frame.bit_time_ps) - double(rx.bit_time_ps));
    // The tolerance scales with the receiver's bit time: at 8680556 ps it is about 217014 ps
    // either way.
    return diff <= 0.025 * rx.bit_time_ps && frame.data_bits == rx.data_bits && frame.parity == rx.parity;
}

bool uart_parity_bit(uint16_t data, const UartFormat &fmt) {
    if (fmt.parity == 'N') return false;
    // Bits above the data width are masked off, so they cannot flip the parity.
    const bool odd_ones = std::popcount(unsigned(data & ((1u << fmt.data_bits) - 1))) & 1;
    // Even parity: the parity bit makes the count of ones even; odd parity: odd.
    return fmt.parity == 'E' ? odd_ones : !odd_ones;
}

}  // namespace sim
