#include "bridge/usb_pty.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>

namespace sim {

namespace {

// Bytes the host may hold for the device before the program's writes wait in
// the pty (cdc-acm's 16 write URBs of 1280 bytes).
constexpr size_t kHostWriteRoom = 16 * 1280;
// Bytes kept for a program that does not read before the host is throttled.
constexpr size_t kProgramBacklog = 4096;

}  // namespace

UsbHost::Termios UsbPtyLink::to_host(const termios &t) {
    UsbHost::Termios h;
    h.baud = baud_of(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
    case CS5: h.csize = 5; break;
    case CS6: h.csize = 6; break;
    case CS7: h.csize = 7; break;
    default: h.csize = 8; break;
    }
    h.cstopb = t.c_cflag & CSTOPB;
    h.parenb = t.c_cflag & PARENB;
    h.parodd = t.c_cflag & PARODD;
    h.cmspar = t.c_cflag & CMSPAR;
    h.hupcl = t.c_cflag & HUPCL;
    h.clocal = t.c_cflag & CLOCAL;
    return h;
}

namespace {

// A fresh ttyACM's termios (cdc-acm's init_termios: tty_std_termios with
// B9600 | CS8 | CREAD | HUPCL | CLOCAL).
void fresh_ttyacm(termios &t) {
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | HUPCL | CLOCAL;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN | ECHOCTL | ECHOKE;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
}

}  // namespace

UsbPtyLink::UsbPtyLink(std::string link_path, UsbHost &host) : host_(host), pty_(std::move(link_path), fresh_ttyacm) {
    termios t;
    if (pty_.settings(t)) last_ = to_host(t);
    host_.set_termios(last_);
    host_.on_receive([this](std::string_view bytes) {
        if (attached_) to_program_.append(bytes);
    });
}

UsbPtyLink::~UsbPtyLink() { host_.on_receive(nullptr); }

void UsbPtyLink::sync() {
    pollfd p{pty_.master(), POLLIN | POLLOUT, 0};
    poll(&p, 1, 0);
    const bool hup = p.revents & POLLHUP;
    termios t;
    const bool have = tcgetattr(pty_.master(), &t) == 0;
    const UsbHost::Termios now = have ? to_host(t) : last_;

    if (!hup && !attached_) {
        attached_ = true;
        host_open_ = false;
        to_program_.clear();
    }
    if (attached_) {
        // Termios changes while open, and the last ones before a close.
        if (!(now == last_)) {
            host_.set_termios(now);
            last_ = now;
        }
        // The device may be enumerating still: the open waits for ttyACM0.
        if (!host_open_ && !hup && host_.bound()) host_open_ = host_.open();
    }
    if (hup && attached_) {
        attached_ = false;
        if (host_open_) host_.close();
        host_open_ = false;
        to_program_.clear();
        host_.throttle(false);
        return;
    }
    if (!attached_ || !host_open_) return;

    // Program -> device, as fast as the host takes it.
    while (host_.write_pending() < kHostWriteRoom) {
        char buf[1024];
        const ssize_t n = read(pty_.master(), buf, sizeof buf);
        if (n <= 0) break;
        host_.write(std::string_view(buf, size_t(n)));
    }
    // Device -> program; a program that does not read throttles the host.
    while (!to_program_.empty()) {
        const ssize_t n = write(pty_.master(), to_program_.data(), to_program_.size());
        if (n <= 0) break;
        to_program_.erase(0, size_t(n));
    }
    host_.throttle(to_program_.size() > kProgramBacklog);
}

}  // namespace sim
