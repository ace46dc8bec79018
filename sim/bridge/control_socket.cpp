/*
 * Each service() call accepts the waiting connections, drains every client into that client's own
 * buffer, cuts the buffer at line feeds and passes the pieces to the handler, whose reply goes
 * back on the same descriptor. The handler runs inside service(), so a slow one holds up the other
 * clients and the caller. Bytes after the last line feed stay buffered for the next call.
 */
#include "bridge/control_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

ControlSocket::ControlSocket(std::string path, Handler handler) : path_(std::move(path)), handler_(std::move(handler)) {
    sockaddr_un addr{};
    // Equality is refused too, because the copy below includes the terminating NUL.
    if (path_.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "board-sim: control socket path %s is too long\n", path_.c_str());
        std::exit(2);
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::unlink(path_.c_str());
    // bind() fails on a path that already exists, hence the unlink before it.
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 8) != 0) {
        std::fprintf(stderr, "board-sim: cannot listen at %s: %s\n", path_.c_str(), std::strerror(errno));
        std::exit(2);
    }
}

ControlSocket::~ControlSocket() {
    for (Client &c : clients_) ::close(c.fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

void ControlSocket::remove() { ::unlink(path_.c_str()); }

void ControlSocket::answer(Client &c, const std::string &reply) {
    const std::string out = reply + "\n";
    // A program that does not read its answers loses them rather than
    // stalling the simulator.
    if (::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
        // The connection is gone; the read below sees its end.
    }
}

void ControlSocket::service() {
    for (int fd; (fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
        clients_.push_back({fd, {}});
    for (size_t i = 0; i < clients_.size();) {
        Client &c = clients_[i];
        char buf[4096];
        bool closed = false;
        for (;;) {
            const ssize_t n = ::read(c.fd, buf, sizeof buf);
            if (n > 0) {
                c.pending.append(buf, size_t(n));
                continue;
            }
            // EAGAIN means the socket is drained for now; after EINTR the client is also kept, and
            // the next call reads on.
            closed = n == 0 || (errno != EAGAIN && errno != EINTR);
            break;
        }
        for (size_t nl; (nl = c.pending.find('\n')) != std::string::npos;) {
            std::string line = c.pending.substr(0, nl);
            c.pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (c.overlong) {
                c.overlong = false;  // the rest of a line already refused
                continue;
            }
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            answer(c, handler_(line));
        }
        // A last line without its line feed, from a program that has
        // finished sending (it may still read the answer).
        if (closed && !c.pending.empty() && !c.overlong) answer(c, handler_(c.pending));
        // Whole lines are already cut out, so this measures an unfinished one. With 70000 bytes
        // and no line feed, one error is sent and the buffer emptied; what follows is discarded up
        // to the next line feed without a second error.
        if (c.pending.size() > kMaxLine) {
            if (!c.overlong) answer(c, "error: line longer than " + std::to_string(kMaxLine) + " bytes");
            c.overlong = true;
            c.pending.clear();
        }
        if (closed) {
            ::close(c.fd);
            // The next client moves into slot i, so i must not advance here.
            clients_.erase(clients_.begin() + long(i));
        } else {
            ++i;
        }
    }
}

}  // namespace sim
