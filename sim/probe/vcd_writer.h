// Writes the levels of chosen pins as a Value Change Dump (IEEE 1364, 1 ns
// timescale) while it is attached: a logic trace for GTKWave, PulseView and
// sigrok-cli's protocol decoders. Each signal is a pin with the board's name
// for it. The USART models pass frames whole and leave their pins idle, so
// the levels of the serial line's TX and RX signals are drawn from the frames
// the line's terminal hears start and sends: start bit, data bits LSB first,
// parity, stop bits, as on the wire. Each signal has one writer: a drawn line
// starts idle (high) and follows its frames alone, not its pin.
//
// The writer streams: it keeps the last level of each signal and the bit
// edges of frames already started but not yet reached in time (at most the
// frames a terminal has queued), and nothing more, however long it runs.
#pragma once
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chip/gpio.h"
#include "core/scheduler.h"
#include "host/uart_terminal.h"

namespace sim {

// The serial line a VcdWriter draws from its terminal's frames: which signals
// (by index in its list, -1 for none) carry the USART's TX and its RX.
struct VcdSerialLine {
    UartTerminal *terminal = nullptr;
    int tx = -1, rx = -1;
};

class VcdWriter : public UartTerminal::Listener {
public:
    struct Signal {
        std::string name;
        Gpio *gpio;
        unsigned pin;
    };

    // Opens the file (a message and exit status 2 when it cannot) and writes
    // the header and every signal's level now.
    VcdWriter(const std::string &file, std::vector<Signal> signals, VcdSerialLine line = {});
    ~VcdWriter() override;
    VcdWriter(const VcdWriter &) = delete;
    VcdWriter &operator=(const VcdWriter &) = delete;

    // Writes everything up to now, ends the dump with the time now and
    // closes the file; later changes are not written.
    void finish();
    // The VCD identifier code of signal i: "!", "\"", ... then two characters.
    static std::string code(size_t i);

    // UartTerminal::Listener
    void frame(const UartFrame &) override {}
    void byte(uint8_t) override {}
    void error(const std::string &) override {}
    void frame_start(const UartFrame &f) override;
    void sent(const UartFrame &f) override;

private:
    struct State;
    void draw(const UartFrame &f, int signal);

    std::shared_ptr<State> state_;
    VcdSerialLine line_;
};

}  // namespace sim
