#include "bridge/pty_link.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

PtyLink::PtyLink(std::string link_path, const std::function<void(termios &)> &setup)
    : lock_(link_path), link_(std::move(link_path)) {
    if (!lock_.held()) {
        if (lock_.taken())
            std::fprintf(stderr, "board-sim: %s belongs to a running board-sim (pid %ld); not taking it over\n",
                         link_.c_str(), long(lock_.owner()));
        else
            std::fprintf(stderr, "board-sim: cannot claim %s (lock file %s): %s\n", link_.c_str(),
                         LinkLock::lock_path(link_).c_str(), std::strerror(errno));
        std::exit(lock_.taken() ? kLinkTaken : 2);
    }
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) || unlockpt(master_)) refuse("cannot make a pty", 2);
    slave_ = ptsname(master_);
    // The settings stay with the pty after this first open is closed, and from
    // then on the master reports hang-up whenever no program holds the slave.
    const int fd = open(slave_.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) refuse("cannot open " + slave_, 2);
    termios t;
    if (tcgetattr(fd, &t) != 0) refuse("cannot read the settings of " + slave_, 2);
    if (setup) {
        setup(t);
    } else {
        cfmakeraw(&t);
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
    }
    if (tcsetattr(fd, TCSANOW, &t) != 0) refuse("cannot set up " + slave_, 2);
    close(fd);
    struct stat st;
    if (lstat(link_.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            errno = EEXIST;
            refuse("exists and is not a symlink; not replacing it", 2);
        }
        if (unlink(link_.c_str()) != 0) refuse("cannot remove the old link", 2);
    }
    if (symlink(slave_.c_str(), link_.c_str()) != 0) refuse("cannot create the link", 2);
    // Watched from here on: the opens above are this object's own.
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0 && inotify_add_watch(watch_, slave_.c_str(), IN_OPEN | IN_CLOSE | IN_MODIFY) < 0) {
        const int err = errno;
        close(watch_);
        watch_ = -1;
        errno = err;
    }
    if (watch_ < 0) complain("cannot watch " + slave_ + " for opens; they are seen at the next look");
}

void PtyLink::refuse(const std::string &what, int status) {
    std::fprintf(stderr, "board-sim: %s: %s: %s\n", link_.c_str(), what.c_str(), std::strerror(errno));
    lock_.release();  // exit() does not end this object: no claim is left behind
    std::exit(status);
}

void PtyLink::complain(const std::string &what) {
    const int err = errno;
    for (const std::string &c : complained_)
        if (c == what) return;
    complained_.push_back(what);
    std::fprintf(stderr, "board-sim: %s: %s: %s\n", link_.c_str(), what.c_str(), std::strerror(err));
}

PtyLink::~PtyLink() {
    remove_link();
    if (watch_ >= 0) close(watch_);
    if (master_ >= 0) close(master_);
}

void PtyLink::collect_events(bool own_open) {
    if (watch_ < 0) return;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(watch_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            complain("cannot read the events of " + slave_);
            events_.unknown = true;
        }
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
            at += ssize_t(sizeof(inotify_event) + e->len);
            // The kernel merges an event into the one queued last when they
            // are alike, so the queue keeps the order of opens and writes,
            // never their number.
            if (e->mask & (IN_Q_OVERFLOW | IN_IGNORED)) events_.unknown = true;
            if ((e->mask & IN_OPEN) && !own_open) {
                events_.opened = true;
                events_.written_since_open = false;
            }
            if (e->mask & IN_MODIFY) events_.written_since_open = true;
        }
    }
}

PtyLink::Events PtyLink::take_events() {
    collect_events(false);
    Events e = events_;
    events_ = {};
    if (watch_ < 0) e.unknown = true;
    return e;
}

size_t PtyLink::unread_input() const {
    int n = 0;
    if (ioctl(master_, FIONREAD, &n) != 0) {
        const_cast<PtyLink *>(this)->complain("cannot count the bytes the program wrote");
        return 0;
    }
    return n > 0 ? size_t(n) : 0;
}

bool PtyLink::discard_unread() {
    // Only the slave's side can flush its input queue (TCIFLUSH). This open
    // and its close are no program's: the events before it are kept, its own
    // are left out.
    collect_events(false);
    const int fd = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        complain("cannot open " + slave_ + " to discard the output nobody read; the next program may get it");
        return false;
    }
    const bool ok = tcflush(fd, TCIFLUSH) == 0;
    if (!ok) complain("cannot discard the output nobody read; the next program may get it");
    close(fd);
    collect_events(true);
    return ok;
}

void PtyLink::remove_link() {
    // Someone may have put another link there since: only this pty's goes.
    char target[256];
    const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, size_t(n)) == slave_ && unlink(link_.c_str()) != 0) complain("cannot remove the link");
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
    // EIO: nobody holds the slave.
    if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) complain("cannot read what the program wrote");
    return n > 0 ? size_t(n) : 0;
}

size_t PtyLink::write(const char *buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(master_, buf + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EIO) complain("cannot write for the program");
        if (n <= 0) break;
        done += size_t(n);
    }
    return done;
}

}  // namespace sim
