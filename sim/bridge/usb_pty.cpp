#include "bridge/usb_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

// Bytes the host may hold for the device before the program's writes wait in
// the pty (cdc-acm's 16 write URBs of 1280 bytes).
constexpr size_t kHostWriteRoom = 16 * 1280;
// Bytes kept for a program that does not read before the host is throttled.
constexpr size_t kProgramBacklog = 4096;

uint32_t baud_of(speed_t s) {
    static const struct {
        speed_t code;
        uint32_t baud;
    } table[] = {
        {B0, 0}, {B50, 50}, {B75, 75}, {B110, 110}, {B134, 134}, {B150, 150}, {B200, 200}, {B300, 300},
        {B600, 600}, {B1200, 1200}, {B1800, 1800}, {B2400, 2400}, {B4800, 4800}, {B9600, 9600},
        {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
        {B460800, 460800}, {B500000, 500000}, {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000},
        {B1152000, 1152000}, {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000},
        {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
    };
    for (const auto &e : table)
        if (e.code == s) return e.baud;
    return 9600;
}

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

UsbPtyLink::UsbPtyLink(std::string link_path, UsbHost &host) : host_(host), link_(std::move(link_path)) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) || unlockpt(master_)) {
        std::perror("board-sim: pty");
        std::exit(2);
    }
    slave_ = ptsname(master_);
    // A fresh ttyACM's termios (cdc-acm's init_termios: tty_std_termios with
    // B9600 | CS8 | CREAD | HUPCL | CLOCAL), set through the slave; opening
    // and closing it once also makes the master report hang-up from now on
    // whenever no program holds the slave.
    const int fd = open(slave_.c_str(), O_RDWR | O_NOCTTY);
    termios t;
    if (fd >= 0 && tcgetattr(fd, &t) == 0) {
        t.c_iflag = ICRNL | IXON;
        t.c_oflag = OPOST | ONLCR;
        t.c_cflag = CS8 | CREAD | HUPCL | CLOCAL;
        t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN | ECHOCTL | ECHOKE;
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        tcsetattr(fd, TCSANOW, &t);
        last_ = to_host(t);
    }
    if (fd >= 0) close(fd);
    host_.set_termios(last_);
    host_.on_receive([this](std::string_view bytes) {
        if (attached_) to_program_.append(bytes);
    });
    struct stat st;
    if (lstat(link_.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "board-sim: %s exists and is not a symlink; not replacing it\n", link_.c_str());
            std::exit(2);
        }
        unlink(link_.c_str());
    }
    if (symlink(slave_.c_str(), link_.c_str()) != 0) {
        std::fprintf(stderr, "board-sim: cannot create %s: %s\n", link_.c_str(), std::strerror(errno));
        std::exit(2);
    }
}

UsbPtyLink::~UsbPtyLink() {
    host_.on_receive(nullptr);
    remove_link();
    if (master_ >= 0) close(master_);
}

void UsbPtyLink::remove_link() {
    struct stat st;
    if (!link_.empty() && lstat(link_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(link_.c_str());
}

void UsbPtyLink::sync() {
    pollfd p{master_, POLLIN | POLLOUT, 0};
    poll(&p, 1, 0);
    const bool hup = p.revents & POLLHUP;
    termios t;
    const bool have = tcgetattr(master_, &t) == 0;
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
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) break;
        host_.write(std::string_view(buf, size_t(n)));
    }
    // Device -> program; a program that does not read throttles the host.
    while (!to_program_.empty()) {
        const ssize_t n = write(master_, to_program_.data(), to_program_.size());
        if (n <= 0) break;
        to_program_.erase(0, size_t(n));
    }
    host_.throttle(to_program_.size() > kProgramBacklog);
}

}  // namespace sim
