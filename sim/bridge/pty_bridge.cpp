#include "bridge/pty_bridge.h"

#include <algorithm>

namespace sim {

namespace {

// Output kept for a program that does not read: past it the port is
// throttled, or, without flow control, what comes next is lost.
constexpr size_t kProgramBacklog = 4096;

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
    to_program_.erase(0, pty_.write(to_program_.data(), to_program_.size()));
    if (!port_.flow_control() && to_program_.size() > kProgramBacklog) to_program_.resize(kProgramBacklog);
}

void PtyBridge::sync() {
    const bool hup = !pty_.attached();
    termios t;
    const LineSettings now = pty_.settings(t) ? line_settings(t) : last_;

    if (!hup && !attached_) {
        attached_ = true;
        open_ = false;
        to_program_.clear();
    }
    if (attached_) {
        // Termios changes while open, and the last ones before a close.
        if (now != last_) {
            port_.set_line(now);
            last_ = now;
        }
        if (!open_ && !hup) open_ = port_.open();
    }
    if (hup && attached_) {
        attached_ = false;
        if (open_) port_.close();
        open_ = false;
        to_program_.clear();
        port_.throttle(false);
        return;
    }
    if (!attached_ || !open_) return;

    // Program -> port, as much as the port takes now.
    for (size_t room = port_.room(); room > 0;) {
        char buf[1024];
        const size_t n = pty_.read(buf, std::min(room, sizeof buf));
        if (n == 0) break;
        port_.write(std::string_view(buf, n));
        room -= n;
    }
    // Port -> program; a program that does not read throttles the port.
    to_program_.erase(0, pty_.write(to_program_.data(), to_program_.size()));
    if (port_.flow_control()) port_.throttle(to_program_.size() > kProgramBacklog);
}

}  // namespace sim
