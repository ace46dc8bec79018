/*
 * Keeps the master side of a pseudo-terminal and publishes its slave under a symlink. The
 * constructor claims the path first, then makes the pty, gives it its settings and creates the
 * link last, so whoever follows the link finds a configured line. Reads, writes and state queries
 * afterwards go through the non-blocking master and return at once.
 */
#include "bridge/pty_link.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

// The lock_ member is declared before link_, so it copies link_path before the move empties it;
// swapping the declarations would lock the wrong path.
PtyLink::PtyLink(std::string link_path, const std::function<void(termios &)> &setup)
    : lock_(link_path), link_(std::move(link_path)) {
    if (!lock_.held()) {
        if (lock_.taken())
            std::fprintf(stderr, "board-sim: %s belongs to a running board-sim (pid %ld); not taking it over\n",
                         link_.c_str(), long(lock_.owner()));
        else
            std::fprintf(stderr, "board-sim: cannot claim %s (lock file %s): %s\n", link_.c_str(),
                         LinkLock::lock_path(link_).c_str(), std::strerror(errno));
        std::exit(kLinkTaken);
    }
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
    // lstat looks at the link itself: stat would report a dangling link as absent, and symlink()
    // would then fail on the existing name.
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
    // Done while the master is open, since closing it frees the slave's name for another pty,
    // whose link would then match.
    remove_link();
    if (master_ >= 0) close(master_);
}

size_t PtyLink::unread_input() const {
    int n = 0;
    return ioctl(master_, FIONREAD, &n) == 0 && n > 0 ? size_t(n) : 0;
}

void PtyLink::discard_unread() {
    // Only the slave's side can flush its input queue (TCIFLUSH).
    const int fd = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;
    tcflush(fd, TCIFLUSH);
    close(fd);
}

void PtyLink::remove_link() {
    // Someone may have put another link there since: only this pty's goes.
    char target[256];
    const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
    // readlink adds no terminator, so n bounds the comparison.
    if (n > 0 && std::string(target, size_t(n)) == slave_) unlink(link_.c_str());
    // Last, so that no other process can claim the path while its link is still being checked
    // here.
    lock_.release();
}

bool PtyLink::attached() const {
    // With no program holding the slave open, the master reports hang-up.
    pollfd p{master_, POLLIN, 0};
    poll(&p, 1, 0);
    // poll reports POLLHUP without being asked for it.
    return !(p.revents & POLLHUP);
}

bool PtyLink::settings(termios &t) const { return tcgetattr(master_, &t) == 0; }

size_t PtyLink::read(char *buf, size_t len) {
    const ssize_t n = ::read(master_, buf, len);
    // Errors count as nothing read: EAGAIN when the pty is empty, EIO when no program holds the
    // slave.
    return n > 0 ? size_t(n) : 0;
}

size_t PtyLink::write(const char *buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(master_, buf + done, len - done);
        // A full pty ends the loop with a partial count: if it takes 4096 of 5000 bytes, 4096 is
        // returned and the caller keeps the other 904.
        if (n <= 0) break;
        done += size_t(n);
    }
    return done;
}

}  // namespace sim
