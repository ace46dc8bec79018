/*
 * Plays the far end of a serial line by turning written bytes into timed frames and received
 * frames back into bytes. write() hands each frame to the listeners and then to the USART, while
 * the USART calls back through frame_start(), frame_end() and line_error(). Both directions share
 * the format in fmt_, and tx_end_ marks how far ahead the line is already booked, which room()
 * turns into free space.
 */
#include "host/uart_terminal.h"

#include <algorithm>

#include "chip/usart.h"
#include "core/machine.h"

namespace sim {

UartTerminal::UartTerminal(Usart &usart) : usart_(usart) { usart_.connect(this); }

UartTerminal::~UartTerminal() { usart_.connect(nullptr); }

void UartTerminal::set_format(double baud, unsigned data_bits, char parity, double stop_bits) {
    fmt_ = UartFormat::make(baud, data_bits, parity, stop_bits);
}

void UartTerminal::set_line(const LineSettings &s) {
    if (s.baud == 0 || (s.parity != 'N' && s.parity != 'E' && s.parity != 'O')) return;
    set_format(s.baud, s.data_bits, s.parity, s.two_stop_bits ? 2 : 1);
}

// With 1 ms frames the cap is 20. If tx_end_ lies 2.5 ms ahead, the rounded-up division counts 3
// frames as queued, so 17 more fit.
size_t UartTerminal::room() const {
    const Time now = machine().sched.now();
    const Time frame = fmt_.frame_time();
    const uint64_t cap = std::clamp<uint64_t>(kQueueTime / frame, 1, kQueueFrames);
    const uint64_t queued = tx_end_ > now ? (tx_end_ - now + frame - 1) / frame : 0;  // frames not yet ended
    return queued < cap ? size_t(cap - queued) : 0;
}

void UartTerminal::write(std::string_view bytes) {
    for (const char c : bytes) {
        UartFrame f;
        // tx_end_ moves on with each byte, so the next frame in the loop starts where this one
        // ends even though the simulated clock stands still.
        f.start = std::max(machine().sched.now(), tx_end_);
        f.end = f.start + fmt_.frame_time();
        f.fmt = fmt_;
        // Bits above the data width are cut off: with 7 data bits, 0xC1 goes out as 0x41.
        f.data = uint16_t(uint8_t(c) & ((1u << fmt_.data_bits) - 1));
        tx_end_ = f.end;
        for (Listener *l : listeners_) l->sent(f);
        usart_.receive(f);
    }
}

void UartTerminal::attach(Listener *l) {
    // A second attach of the same listener is ignored, otherwise it would hear each event twice.
    if (std::find(listeners_.begin(), listeners_.end(), l) == listeners_.end()) listeners_.push_back(l);
}

void UartTerminal::detach(Listener *l) { std::erase(listeners_, l); }

void UartTerminal::frame_start(const UartFrame &f) {
    for (Listener *l : listeners_) l->frame_start(f);
}

void UartTerminal::frame_end(const UartFrame &f) {
    for (Listener *l : listeners_) l->frame(f);
    if (!uart_decodes(f.fmt, fmt_)) {
        report("terminal: frame at " + f.fmt.describe() + ", terminal at " + fmt_.describe());
        return;
    }
    const uint8_t byte = uint8_t(f.data);
    for (Listener *l : listeners_) l->byte(byte);
    if (output_) output_(std::string_view(reinterpret_cast<const char *>(&byte), 1));
}

void UartTerminal::line_error(const std::string &what) { report(what); }

void UartTerminal::report(const std::string &what) {
    for (Listener *l : listeners_) l->error(what);
    if (notice_) notice_(what);
}

}  // namespace sim
