// A serial line between a USART and whatever sits at its far end. Frames are
// passed whole, with their format and times, instead of bit by bit: each side
// decodes a frame with its own settings, so a baud-rate or format mismatch
// shows as an error instead of a made-up byte.
#pragma once
#include <cstdint>
#include <string>

#include "core/scheduler.h"

namespace sim {

struct UartFormat {
    uint64_t bit_time_ps = 8680556;  // 115200 baud; 64 bits, as a bit at 50 baud is 2e10 ps
    unsigned data_bits = 8;          // without the parity bit
    char parity = 'N';               // 'N', 'E' or 'O'
    unsigned stop_half_bits = 2;     // 1 = 0.5, 2 = 1, 3 = 1.5, 4 = 2 stop bits

    // A format from a baud rate and stop bits in bits (0.5, 1, 1.5 or 2).
    static UartFormat make(double baud, unsigned data_bits, char parity, double stop_bits);

    double baud() const { return 1e12 / bit_time_ps; }
    // Start bit, data bits, parity bit and stop bits.
    unsigned frame_half_bits() const { return 2 * (1 + data_bits + (parity == 'N' ? 0 : 1)) + stop_half_bits; }
    // One character on the wire, in ns (rounded).
    Time frame_time() const { return (uint64_t(frame_half_bits()) * bit_time_ps / 2 + 500) / 1000; }
    // "115200 8N1", "9600 7E2", "115200 8N1.5"
    std::string str() const;
    // "115200 baud 8N1"
    std::string describe() const;
};

struct UartFrame {
    Time start = 0, end = 0;
    UartFormat fmt;
    uint16_t data = 0;  // data bits only, no parity
};

// A receiver decodes a frame when the bit time is within 2.5 % of its own, the
// number of data bits and the parity are the same. It checks only the first
// stop bit, so other stop-bit settings still decode.
bool uart_decodes(const UartFormat &frame, const UartFormat &receiver);

// The parity bit a frame carries for `data` (0 for no parity).
bool uart_parity_bit(uint16_t data, const UartFormat &fmt);

// The far end of a USART's line.
class UartPeer {
public:
    virtual ~UartPeer() = default;
    // A frame from the USART starts on the wire (its data, format and end
    // are known from now on): for a peer that draws the line's levels.
    virtual void frame_start(const UartFrame &) {}
    // A frame from the USART has ended on the wire.
    virtual void frame_end(const UartFrame &f) = 0;
    // Something went wrong on the line (a frame lost, a mismatch at the USART's receiver).
    virtual void line_error(const std::string &what) = 0;
};

}  // namespace sim
