// The simulated end of a serial device that a program on the host OS uses
// through a pty: a PtyBridge (sim/bridge/) turns what the program does
// (termios, open, close, write, read) into calls on this interface. The
// terminal on a USART's line and the USB host's cdc-acm tty (through
// UsbTtyPort) implement it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace sim {

// The line settings a program asks for on a serial device, in the form both
// links take them (the pty bridge decodes them from the program's termios:
// bridge/line_settings.h).
struct LineSettings {
    uint32_t baud = 9600;        // output speed in bit/s; 0 for B0 (hang up) and unknown constants
    unsigned data_bits = 8;      // CSIZE: 5..8
    char parity = 'N';           // PARENB off: 'N'; PARODD: 'O', else 'E'; with CMSPAR 'M' or 'S'
    bool two_stop_bits = false;  // CSTOPB
    bool hupcl = true;           // the modem lines drop on the last close
    bool clocal = true;          // modem status lines are ignored
    bool operator==(const LineSettings &) const = default;
};

class SerialPort {
public:
    using Output = std::function<void(std::string_view)>;
    using Notice = std::function<void(const std::string &)>;

    virtual ~SerialPort() = default;

    // The program's line settings: the pty's first ones, then every change
    // while a program holds it (a close passes the last ones first).
    virtual void set_line(const LineSettings &s) = 0;
    // A program opened the device. False while it cannot be opened yet (the
    // USB device is still enumerating): the bridge asks again.
    virtual bool open() = 0;
    // The last program closed it.
    virtual void close() = 0;
    // The device went away since open() (a USB cable pulled): the open is
    // gone with it, and the bridge opens again once it can.
    virtual bool hung_up() const { return false; }

    // Bytes the port takes from the program at this look; the rest wait in
    // the pty, which holds the program back.
    virtual size_t room() const = 0;
    virtual void write(std::string_view bytes) = 0;

    // Bytes for the program, each arrival through fn (null to stop).
    virtual void on_output(Output fn) = 0;
    // Whether throttle() holds output back. A port without flow control
    // loses what the program does not read, as a UART line does.
    virtual bool flow_control() const = 0;
    // The program is not reading (on) or reads again (off).
    virtual void throttle(bool on) = 0;

    // Reports about the line for the person at the program (a frame the far
    // end cannot decode); a port with nothing to report keeps the default.
    virtual void on_notice(Notice) {}
};

}  // namespace sim
