#include "bridge/pty_bridge.h"

#include <algorithm>

namespace sim {

namespace {

// Output kept for a program that does not read. Without flow control what
// comes past kProgramBacklog is lost, as on a UART line. With flow control
// the port is throttled past kThrottleBacklog, the size of a tty's flip
// buffer (TTYB_DEFAULT_MEM_LIMIT): the kernel hands a pty's bytes on to the
// reader from a work queue, which a loaded machine delays by tens of
// milliseconds, and such a delay must not look like a reader that stopped
// (the firmware gives a stalled reader 10 ms before it drops its output).
constexpr size_t kProgramBacklog = 4096;
constexpr size_t kThrottleBacklog = 64 * 1024;

}  // namespace

PtyBridge::PtyBridge(std::string link_path, SerialPort &port, const std::function<void(termios &)> &setup)
    : port_(port), pty_(std::move(link_path), setup) {
    termios t;
    if (pty_.settings(t)) last_ = line_settings(t);
    port_.set_line(last_);
    port_.on_output([this](std::string_view bytes) { deliver(bytes); });
    port_.on_notice([this](const std::string &what) {
        if (!attached_ || what == last_notice_) return;
        last_notice_ = what;
        if (notice_) notice_(what);
    });
}

PtyBridge::~PtyBridge() {
    port_.on_output(nullptr);
    port_.on_notice(nullptr);
}

void PtyBridge::deliver(std::string_view bytes) {
    if (!attached_ || !open_) return;  // a closed port's output goes nowhere
    to_program_.append(bytes);
    flush_to_program();
    if (!port_.flow_control() && to_program_.size() > kProgramBacklog) to_program_.resize(kProgramBacklog);
}

void PtyBridge::flush_to_program() {
    const size_t n = pty_.write(to_program_.data(), to_program_.size());
    to_program_.erase(0, n);
    activity_ += n;
    delivered_ += n;
}

void PtyBridge::program_closed() {
    // What the program wrote before it closed still goes out, as a close lets
    // written data leave first (tty_port_close_start): whatever the port's
    // room, the pty holds no more than its buffer. Without an open port it
    // has nowhere to go, and the next program must not send it.
    char buf[1024];
    for (size_t n; (n = pty_.read(buf, sizeof buf)) > 0;) {
        if (open_) port_.write(std::string_view(buf, n));
        activity_ += n;
    }
    attached_ = false;
    if (open_) port_.close();
    open_ = false;
    to_program_.clear();
    // Output written between the close and this look waits in the pty for
    // the next program: it belongs to nobody now (Linux discards what arrives
    // for a closed ttyACM0; a serial line with nothing plugged in loses it).
    pty_.discard_unread();
    port_.throttle(false);
    ++activity_;
}

void PtyBridge::sync() {
    const bool hup = !pty_.attached();
    termios t;
    const LineSettings now = pty_.settings(t) ? line_settings(t) : last_;

    // A program that opened, wrote and closed between two looks left its
    // bytes in the pty: its session is played now, open to close, so that
    // they do not wait for the next program.
    const bool missed = hup && !attached_ && pty_.unread_input() > 0;
    if ((!hup && !attached_) || missed) {
        attached_ = true;
        open_ = false;
        to_program_.clear();
        ++activity_;
    }
    // The device went away under the program (a pulled cable): what it had
    // sent is gone with the connection, and the port is opened again once
    // the device is back, as the program's reopen would do.
    if (open_ && port_.hung_up()) {
        open_ = false;
        hung_up_ = true;
        to_program_.clear();
        ++activity_;
    }
    if (attached_) {
        // Termios changes while open, and the last ones before a close.
        if (now != last_) {
            port_.set_line(now);
            last_ = now;
            ++activity_;
        }
        if (!open_ && (!hup || missed)) open_ = port_.open();
        if (open_) hung_up_ = false;
    }
    if (hup && attached_) {
        program_closed();
        hung_up_ = false;
        return;
    }
    if (!attached_ || !open_) {
        // What the program writes while the device is gone is lost, as a
        // write to a hung-up tty fails.
        char buf[1024];
        if (attached_ && hung_up_)
            for (size_t n; (n = pty_.read(buf, sizeof buf)) > 0;) activity_ += n;
        return;
    }

    // Program -> port, as much as the port takes now: the rest waits in the
    // pty, whose full buffer holds the program's writes back.
    for (size_t room = port_.room(); room > 0;) {
        char buf[1024];
        const size_t n = pty_.read(buf, std::min(room, sizeof buf));
        if (n == 0) break;
        port_.write(std::string_view(buf, n));
        activity_ += n;
        room -= n;
    }
    // Port -> program; a program that does not read throttles the port.
    flush_to_program();
    if (port_.flow_control()) port_.throttle(to_program_.size() > kThrottleBacklog);
}

}  // namespace sim
