// The terminal at the far end of a USART's line: what a test, picocom or the
// pty bridge sees. It has its own line settings and decodes each frame from
// the USART with them: a frame it can decode (bit time within 2.5 %, same
// data bits and parity) gives a byte; any other gives an error text and no
// byte. Stop bits are not compared (a receiver checks only the first one).
//
// The terminal keeps no history: every frame, decoded byte and line error
// goes to the attached listeners (a UartRecorder in tests) and, as a serial
// port, decoded bytes go to the pty bridge's output and errors to its notices.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/serial_port.h"
#include "chip/uart_line.h"

namespace sim {

class Usart;

class UartTerminal : public UartPeer, public SerialPort {
public:
    // What the terminal hears on the line, as it happens.
    class Listener {
    public:
        virtual ~Listener() = default;
        // Every frame from the USART, whether it decodes or not, with the
        // format it was sent in.
        virtual void frame(const UartFrame &f) = 0;
        // A frame decoded with the terminal's settings.
        virtual void byte(uint8_t b) = 0;
        // A frame the terminal cannot decode, or a line error the USART reports.
        virtual void error(const std::string &what) = 0;
        // For a probe that draws the line levels: a frame from the USART
        // starts on its line, and a frame the terminal queues on the line
        // towards the USART (its start may be later than now).
        virtual void frame_start(const UartFrame &) {}
        virtual void sent(const UartFrame &) {}
    };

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
    void write(std::string_view bytes) override;
    // End of the last frame sent (0 before any).
    Time busy_until() const { return tx_end_; }

    // Listeners hear everything from their attachment on; a listener
    // detaches itself before it goes away.
    void attach(Listener *l);
    void detach(Listener *l);

    // UartPeer
    void frame_start(const UartFrame &f) override;
    void frame_end(const UartFrame &f) override;
    void line_error(const std::string &what) override;

    // SerialPort: the program's settings become the terminal's (B0 and
    // mark or space parity, which it cannot make, leave them as they are).
    // A three-wire line has no modem lines and no flow control: open and
    // close signal nothing. The terminal takes the program's bytes only as
    // fast as the line carries them, as a serial port's transmit buffer
    // holds its writer to line speed: it queues frames back to back up to
    // kQueueTime of line time ahead (at least one frame, at most
    // kQueueFrames), and the rest waits in the pty.
    void set_line(const LineSettings &s) override;
    bool open() override { return true; }
    void close() override {}
    static constexpr Time kQueueTime = 20 * kMs;
    static constexpr size_t kQueueFrames = 4096;
    size_t room() const override;
    void on_output(Output fn) override { output_ = std::move(fn); }
    bool flow_control() const override { return false; }
    void throttle(bool) override {}
    void on_notice(Notice fn) override { notice_ = std::move(fn); }

private:
    void report(const std::string &what);

    Usart &usart_;
    UartFormat fmt_ = UartFormat::make(115200, 8, 'N', 1);
    Time tx_end_ = 0;
    std::vector<Listener *> listeners_;
    Output output_;
    Notice notice_;
};

}  // namespace sim
