// The one simulated board of a fuzzer process, booted once, with the USB
// port open at 115200 (so USART1 runs at 115200 too) and a recorder on each
// link. The firmware cannot be restarted inside a process (it runs on its
// own context, with its state in globals), so between inputs the board is
// brought back to a known state with the instrument's own commands: a number
// entry ended and discarded, every motor stopped, the scan and the
// monitoring line off, double conversion, the USB port open, both links
// drained. What survives
// an input is what the commands cannot undo (motor positions, step periods,
// the converter's gain, the shutter's state, the clock).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "host/rig.h"
#include "probe/uart_recorder.h"
#include "probe/usb_recorder.h"

namespace sim::test {

class FuzzBoard {
public:
    enum class Link { Uart1, Usb };

    // The process's board, booted on first use.
    static FuzzBoard &get();

    Rig &board() { return board_; }
    UartRecorder &uart_rec() { return uart_rec_; }
    UsbRecorder &usb_rec() { return usb_rec_; }

    // Queues bytes on a link: USART1's terminal sends them back to back at
    // line speed, the host's tty queues them for the bulk endpoint.
    void send(Link link, std::string_view bytes);
    // Closes the host's tty when it is open, opens it when not.
    void toggle_port();
    // Runs until both links have been quiet for `quiet` and every byte
    // sent has been taken, or `timeout` has passed; false on the timeout.
    bool settle(Time quiet, Time timeout);

    // Brings the firmware back to its known state (see above) and clears
    // what the recorders hold. Stops the run with a message if the firmware
    // no longer answers.
    void restore();
    // 'T' on the link must be answered by a time line and its echo within
    // `timeout`; the reply is checked and the recorders cleared. Stops the
    // run with a message if it is not.
    void expect_alive(Link link, Time timeout);

    // Every byte either link carried since the last restore() is a printable
    // character, a tab, a line feed or a carriage return (echoed like any
    // command byte): the firmware's replies are text. USART1's terminal
    // decoded every frame. No reply reports a failed SPI transfer or an
    // absent converter: the board's converter is fitted.
    void expect_text() const;

private:
    FuzzBoard();
    [[noreturn]] void fail(const std::string &what) const;
    // No reply since the last restore() reports a failed SPI transfer or
    // an absent converter.
    void expect_converter_answers() const;

    Rig board_;
    UartRecorder uart_rec_{board_.uart1()};
    UsbRecorder usb_rec_{board_.usb_host()};
};

}  // namespace sim::test
