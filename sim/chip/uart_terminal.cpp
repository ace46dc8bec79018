/*
 * Acts as the far end of a USART's line: written bytes become timed frames handed to the USART,
 * and frames from it are logged, then decoded with the terminal's own format.
 */
#include "chip/uart_terminal.h"

#include <algorithm>

#include "chip/usart.h"
#include "core/machine.h"

namespace sim {

UartTerminal::UartTerminal(Usart &usart) : usart_(usart) { usart_.connect(this); }

UartTerminal::~UartTerminal() { usart_.connect(nullptr); }

void UartTerminal::set_format(double baud, unsigned data_bits, char parity, double stop_bits) {
    fmt_ = UartFormat::make(baud, data_bits, parity, stop_bits);
}

void UartTerminal::write(std::string_view bytes) {
    for (const char c : bytes) {
        UartFrame f;
        // Bytes queue back to back: at 115200 8N1, two written at time 0 start at 0 and 86806 ns.
        f.start = std::max(machine().sched.now(), tx_end_);
        f.end = f.start + fmt_.frame_time();
        f.fmt = fmt_;
        // The uint8_t cast keeps a negative char from setting a ninth data bit.
        f.data = uint16_t(uint8_t(c) & ((1u << fmt_.data_bits) - 1));
        tx_end_ = f.end;
        usart_.receive(f);
    }
}

void UartTerminal::clear() {
    received_.clear();
    frames_.clear();
    errors_.clear();
}

void UartTerminal::frame_end(const UartFrame &f) {
    frames_.push_back(f);
    if (!uart_decodes(f.fmt, fmt_)) {
        errors_.push_back("terminal: frame at " + f.fmt.describe() + ", terminal at " + fmt_.describe());
        return;
    }
    // A ninth data bit is dropped here but stays in frames_.
    const uint8_t byte = uint8_t(f.data);
    received_.push_back(char(byte));
    if (on_byte_) on_byte_(byte);
}

void UartTerminal::line_error(const std::string &what) { errors_.push_back(what); }

}  // namespace sim
