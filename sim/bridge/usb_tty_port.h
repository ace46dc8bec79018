// /dev/ttyACM0 of the simulated Linux host as a serial port for a pty bridge:
// the program's termios become the tty's (cdc-acm turns them into line
// coding and DTR/RTS), its writes go out as bulk OUT while the host has room,
// and what the tty receives goes back to it.
#pragma once
#include <termios.h>

#include "host/serial_port.h"
#include "host/usb_host.h"

namespace sim {

class UsbTtyPort : public SerialPort {
public:
    explicit UsbTtyPort(UsbHost &host) : host_(host) {}
    ~UsbTtyPort() override { host_.on_receive(nullptr); }
    UsbTtyPort(const UsbTtyPort &) = delete;
    UsbTtyPort &operator=(const UsbTtyPort &) = delete;

    // A fresh ttyACM's termios (cdc-acm's init_termios: tty_std_termios with
    // B9600 | CS8 | CREAD | HUPCL | CLOCAL), for the pty the port is offered on.
    static void fresh_termios(termios &t);
    static UsbHost::Termios to_host(const LineSettings &s);

    void set_line(const LineSettings &s) override { host_.set_termios(to_host(s)); }
    // The open waits until cdc-acm is bound (ttyACM0 exists).
    bool open() override {
        if (!host_.bound() || !host_.open()) return false;
        opened_in_ = host_.core().epoch();
        return true;
    }
    void close() override { host_.close(); }
    // Each disconnect starts a new epoch of the host's USB core.
    bool hung_up() const override { return opened_in_ != host_.core().epoch(); }
    size_t room() const override;
    void write(std::string_view bytes) override { host_.write(bytes); }
    void on_output(Output fn) override { host_.on_receive(std::move(fn)); }
    bool flow_control() const override { return true; }
    void throttle(bool on) override { host_.throttle(on); }

private:
    UsbHost &host_;
    uint64_t opened_in_ = 0;
};

}  // namespace sim
