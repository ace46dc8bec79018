// A pseudo-terminal offered to people and programs, with a symlink at a path
// of their choice (as a serial device node would be). The master side stays
// with the simulator; whoever opens the link gets the slave. The path is
// claimed with a LinkLock first: a path that a live board-sim holds is
// refused (exit status 3), and only a link that still points to this pty is
// removed at the end. The slave device is watched (inotify) for opens,
// closes and writes, in the order the kernel saw them.
#pragma once
#include <termios.h>

#include <functional>
#include <string>
#include <vector>

#include "bridge/link_lock.h"

namespace sim {

class PtyLink {
public:
    // Creates the pty and the symlink; exits with a message if the path exists
    // and is not a symlink (status 2) or a live board-sim holds it (status 3). `setup` gives the slave its initial settings; by
    // default raw at 115200, so that a program that does not set the line up
    // (cat, a shell redirection) sees bytes unchanged and nothing is echoed.
    explicit PtyLink(std::string link_path, const std::function<void(termios &)> &setup = {});
    ~PtyLink();
    PtyLink(const PtyLink &) = delete;
    PtyLink &operator=(const PtyLink &) = delete;

    int master() const { return master_; }
    const std::string &slave_name() const { return slave_; }
    const std::string &link() const { return link_; }
    // Whether a program holds the slave open (the master reports hang-up otherwise).
    bool attached() const;
    // The slave's current settings, as the program on it set them.
    bool settings(termios &t) const;
    // Reads what the program wrote (non-blocking); returns bytes read, 0 if none.
    size_t read(char *buf, size_t len);
    // Writes bytes for the program (non-blocking); returns bytes the pty
    // took, 0 when it is full.
    size_t write(const char *buf, size_t len);
    // Bytes the program wrote that are waiting to be read.
    size_t unread_input() const;
    // Discards what was written for the program and not read: a pty keeps it
    // across the program's close and would hand it to the next one. False,
    // with a message on stderr, when it cannot (out of descriptors).
    bool discard_unread();
    // Removes the symlink if it still points to this pty, and the claim.
    void remove_link();

    // What other programs did on the slave since the last take_events(), as
    // far as the order of the kernel's open and write events shows it.
    struct Events {
        bool opened = false;              // someone opened the slave
        bool written_since_open = false;  // a write came after the last open (any write, with no open)
        bool unknown = false;             // the events were lost (queue overflow, no watch)
    };
    Events take_events();
    // Readable when the slave has been opened, closed or written to (-1
    // without a watch): for poll(), which works whoever holds the slave.
    int watch_fd() const { return watch_; }

    static constexpr int kLinkTaken = 3;  // exit status for a path a live board-sim holds

private:
    // A system call on the link failed: said on stderr with errno's text,
    // once for each kind of failure.
    void complain(const std::string &what);
    [[noreturn]] void refuse(const std::string &what, int status);
    // Reads the watch's queue into events_; own_open: the queue holds this
    // object's own open and close of the slave, which are no program's.
    void collect_events(bool own_open);

    LinkLock lock_;
    std::vector<std::string> complained_;
    int master_ = -1;
    int watch_ = -1;  // inotify on the slave device
    Events events_;
    std::string slave_, link_;
};

}  // namespace sim
