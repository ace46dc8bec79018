// A pseudo-terminal offered to people and programs, with a symlink at a path
// of their choice (as a serial device node would be). The master side stays
// with the simulator; whoever opens the link gets the slave.
#pragma once
#include <termios.h>

#include <functional>
#include <string>

namespace sim {

class PtyLink {
public:
    // Creates the pty and the symlink; exits with a message if the path exists
    // and is not a symlink. `setup` gives the slave its initial settings; by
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
    void remove_link();

private:
    int master_ = -1;
    std::string slave_, link_;
};

}  // namespace sim
