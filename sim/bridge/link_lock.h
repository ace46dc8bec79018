// One board-sim's claim on a link path: a lock file next to the link
// (PATH.lock) that the process holds with flock(2) while it lives and that
// names its pid. A second board-sim finds the lock taken and leaves the link
// alone; a link left by a process that died (SIGKILL) has a free lock, and
// the next one takes it over. The kernel drops the lock with the process, so
// a stale lock file never blocks anyone.
#pragma once
#include <sys/types.h>

#include <string>

namespace sim {

class LinkLock {
public:
    // Tries to claim link_path; held() tells whether it worked.
    explicit LinkLock(std::string link_path);
    ~LinkLock() { release(); }
    LinkLock(const LinkLock &) = delete;
    LinkLock &operator=(const LinkLock &) = delete;

    bool held() const { return fd_ >= 0; }
    // Not held because a live process holds it (else the lock file could not
    // be made: errno tells why).
    bool taken() const { return taken_; }
    // The pid that the live holder wrote (0 if unknown).
    pid_t owner() const { return owner_; }
    // Removes the lock file and lets go; nothing once released.
    void release();

    // Whether a live process holds link_path's lock (pid: the one it wrote,
    // 0 if unknown): a look before claiming several links, so that none is
    // taken when one of them is not free.
    static bool taken(const std::string &link_path, pid_t &pid);
    static std::string lock_path(const std::string &link_path) { return link_path + ".lock"; }

private:
    std::string path_;
    int fd_ = -1;
    pid_t owner_ = 0;
    bool taken_ = false;
};

}  // namespace sim
