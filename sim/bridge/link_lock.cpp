#include "bridge/link_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

pid_t read_pid(int fd) {
    char buf[24] = {};
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    return n > 0 ? pid_t(std::atol(buf)) : 0;
}

}  // namespace

LinkLock::LinkLock(std::string link_path) : path_(lock_path(link_path)) {
    // The previous holder removes its file while it still holds the lock, so
    // a file locked here may already be gone from the folder: the lock counts
    // only on the file that the path names now.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            taken_ = true;
            owner_ = read_pid(fd);
            close(fd);
            return;
        }
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            char buf[24];
            const int len = std::snprintf(buf, sizeof buf, "%ld\n", long(getpid()));
            if (ftruncate(fd, 0) == 0 && pwrite(fd, buf, size_t(len), 0) == len) {
                fd_ = fd;
                return;
            }
        }
        close(fd);
    }
}

void LinkLock::release() {
    if (fd_ < 0) return;
    if (unlink(path_.c_str()) != 0 && errno != ENOENT)
        std::fprintf(stderr, "board-sim: cannot remove %s: %s\n", path_.c_str(), std::strerror(errno));
    close(fd_);
    fd_ = -1;
}

bool LinkLock::taken(const std::string &link_path, pid_t &pid) {
    pid = 0;
    const int fd = open(lock_path(link_path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (locked) pid = read_pid(fd);
    close(fd);  // drops the shared lock if it was granted
    return locked;
}

}  // namespace sim
