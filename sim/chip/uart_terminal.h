// The far end of a USART's line: what a test, picocom or the pty bridge sees.
// It has its own line settings and decodes each frame from the USART with
// them: a frame it can decode (bit time within 2.5 %, same data bits and
// parity) gives a byte; any other gives an error text and no byte. Stop bits
// are not compared (a receiver checks only the first one), but every frame's
// format is kept so a test can check exactly what was on the line.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "chip/uart_line.h"

namespace sim {

class Usart;

class UartTerminal : public UartPeer {
public:
    // Connects itself as the USART's peer (and disconnects when destroyed).
    explicit UartTerminal(Usart &usart);
    ~UartTerminal() override;
    UartTerminal(const UartTerminal &) = delete;
    UartTerminal &operator=(const UartTerminal &) = delete;

    // stop_bits: 0.5, 1, 1.5 or 2; parity 'N', 'E' or 'O'. Default 115200 8N1.
    void set_format(double baud, unsigned data_bits = 8, char parity = 'N', double stop_bits = 1);
    const UartFormat &format() const { return fmt_; }

    // Sends the bytes as back-to-back frames with this terminal's settings,
    // the first starting at max(now, end of the previous frame it sent).
    void write(std::string_view bytes);
    // End of the last frame sent (0 before any).
    Time busy_until() const { return tx_end_; }

    const std::string &received() const { return received_; }
    const std::vector<UartFrame> &frames() const { return frames_; }
    const std::vector<std::string> &errors() const { return errors_; }
    void clear();
    // fn(byte) runs for every byte decoded.
    void on_byte(std::function<void(uint8_t)> fn) { on_byte_ = std::move(fn); }

    // UartPeer
    void frame_end(const UartFrame &f) override;
    void line_error(const std::string &what) override;

private:
    Usart &usart_;
    UartFormat fmt_ = UartFormat::make(115200, 8, 'N', 1);
    Time tx_end_ = 0;
    std::string received_;
    std::vector<UartFrame> frames_;
    std::vector<std::string> errors_;
    std::function<void(uint8_t)> on_byte_;
};

}  // namespace sim
