#include "bridge/pty_link.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

PtyLink::PtyLink(std::string link_path, const std::function<void(termios &)> &setup) : link_(std::move(link_path)) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) || unlockpt(master_)) {
        std::perror("pty");
        std::exit(2);
    }
    slave_ = ptsname(master_);
    // The settings stay with the pty after this first open is closed, and from
    // then on the master reports hang-up whenever no program holds the slave.
    const int fd = open(slave_.c_str(), O_RDWR | O_NOCTTY);
    termios t;
    if (fd >= 0 && tcgetattr(fd, &t) == 0) {
        if (setup) {
            setup(t);
        } else {
            cfmakeraw(&t);
            cfsetispeed(&t, B115200);
            cfsetospeed(&t, B115200);
        }
        tcsetattr(fd, TCSANOW, &t);
    }
    if (fd >= 0) close(fd);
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

PtyLink::~PtyLink() {
    remove_link();
    if (master_ >= 0) close(master_);
}

void PtyLink::remove_link() {
    struct stat st;
    if (!link_.empty() && lstat(link_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(link_.c_str());
}

bool PtyLink::attached() const {
    // With no program holding the slave open, the master reports hang-up.
    pollfd p{master_, POLLIN, 0};
    poll(&p, 1, 0);
    return !(p.revents & POLLHUP);
}

bool PtyLink::settings(termios &t) const { return tcgetattr(master_, &t) == 0; }

size_t PtyLink::read(char *buf, size_t len) {
    const ssize_t n = ::read(master_, buf, len);
    return n > 0 ? size_t(n) : 0;
}

void PtyLink::write(const char *buf, size_t len) {
    if (!attached()) return;  // nobody listens: the bytes are gone, as on a cable
    while (len) {
        const ssize_t n = ::write(master_, buf, len);
        if (n <= 0) return;
        buf += n;
        len -= size_t(n);
    }
}

uint32_t baud_of(speed_t speed) {
    static const struct {
        speed_t code;
        uint32_t baud;
    } table[] = {
        {B50, 50}, {B75, 75}, {B110, 110}, {B134, 134}, {B150, 150}, {B200, 200}, {B300, 300},
        {B600, 600}, {B1200, 1200}, {B1800, 1800}, {B2400, 2400}, {B4800, 4800}, {B9600, 9600},
        {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
        {B460800, 460800}, {B500000, 500000}, {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000},
        {B1152000, 1152000}, {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000},
        {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
    };
    for (const auto &e : table)
        if (e.code == speed) return e.baud;
    return 0;
}

}  // namespace sim
