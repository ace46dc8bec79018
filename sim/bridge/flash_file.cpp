/*
 * Mirrors the flash's backed regions into one host file, laid end to end in the order backed()
 * gives them. The constructor checks and loads an existing file, writes it once through save(),
 * and only then registers the change callback that calls save() again. The file has no header or
 * offsets, so the sizing, loading and saving loops must walk the regions in the same order.
 * Failures during construction throw FlashFileError, while later ones go to output_error().
 */
#include "bridge/flash_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "chip/flash.h"
#include "core/log.h"

namespace sim {

namespace {

uint32_t total_size(const Flash &f) {
    uint32_t n = 0;
    for (const Flash::Region &r : f.backed()) n += r.size;
    return n;
}

// The whole of len bytes, or false (errno tells; 0 for a file that ended).
bool write_all(int fd, const uint8_t *p, size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, p, len);
        // An interrupted call is retried; a short write only advances p and shrinks len.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

bool read_all(int fd, uint8_t *p, size_t len) {
    while (len > 0) {
        const ssize_t n = ::read(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // read() does not set errno at end of file, so clearing it lets the caller tell an
            // early end from a read error.
            if (n == 0) errno = 0;
            return false;
        }
        p += n;
        len -= size_t(n);
    }
    return true;
}

}  // namespace

FlashFile::FlashFile(Flash &flash, std::string path) : flash_(flash), path_(std::move(path)) {
    const uint32_t size = total_size(flash_);
    auto refuse = [&](const std::string &why) { throw FlashFileError("--flash " + path_ + ": " + why); };
    if (size == 0) refuse("this firmware image places no data in flash");
    // Not blocking in open(): a FIFO is refused, not waited on.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        std::vector<uint8_t> bytes(size);
        std::string why;
        if (fstat(fd, &st) != 0) why = std::strerror(errno);
        else if (!S_ISREG(st.st_mode)) why = "not a regular file";
        else if (st.st_size != off_t(size))
            why = "the file holds " + std::to_string(st.st_size) + " bytes, the image's flash data " + std::to_string(size) +
                  ": not this firmware's flash";
        else if (!read_all(fd, bytes.data(), size)) why = errno ? std::strerror(errno) : "the file ended early";
        ::close(fd);
        // Refusing only after close() keeps the throw from leaking the descriptor.
        if (!why.empty()) refuse(why);
        // With regions of 2048 and 4096 bytes, size is 6144 and the second region loads from
        // offset 2048.
        uint32_t off = 0;
        for (const Flash::Region &r : flash_.backed()) {
            flash_.load(r.base, bytes.data() + off, r.size);
            off += r.size;
        }
        loaded_ = true;
    } else if (errno != ENOENT) {
        refuse(std::strerror(errno));
    }
    if (const int err = save()) refuse(std::string("cannot write: ") + std::strerror(err));
    // While the board runs, a write that fails leaves the file as it was; the
    // run goes on and ends with a failure status.
    flash_.on_change([this](uint32_t, uint32_t) {
        if (const int err = save()) output_error(path_, err);
    });
}

int FlashFile::save() const {
    std::vector<uint8_t> bytes;
    for (const Flash::Region &r : flash_.backed()) {
        const size_t at = bytes.size();
        bytes.resize(at + r.size);
        flash_.read(r.base, bytes.data() + at, r.size);
    }
    const std::string tmp = path_ + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    bool ok = write_all(fd, bytes.data(), bytes.size());
    int err = ok ? 0 : errno ? errno : ENOSPC;
    // close() can report a delayed write error, but an earlier error stays the reported cause.
    if (::close(fd) != 0 && ok) ok = false, err = errno;
    if (ok && std::rename(tmp.c_str(), path_.c_str()) != 0) ok = false, err = errno;
    // err already holds the cause, since unlink() may overwrite errno.
    if (!ok) ::unlink(tmp.c_str());
    return ok ? 0 : err;
}

}  // namespace sim
