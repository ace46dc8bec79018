#include "bridge/control_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

ControlSocket::ControlSocket(std::string path, Handler handler, size_t max_clients)
    : path_(std::move(path)), handler_(std::move(handler)), max_clients_(max_clients) {
    sockaddr_un addr{};
    if (path_.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "board-sim: control socket path %s is too long\n", path_.c_str());
        std::exit(2);
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::unlink(path_.c_str());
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

void ControlSocket::accept_new() {
    for (;;) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors, say: the connection waits in the backlog
            // for the next look; said once.
            if (errno != EAGAIN && errno != EWOULDBLOCK && !accept_failed_)
                std::fprintf(stderr, "board-sim: control socket %s: cannot accept a connection: %s\n", path_.c_str(),
                             std::strerror(errno));
            accept_failed_ = errno != EAGAIN && errno != EWOULDBLOCK;
            return;
        }
        accept_failed_ = false;
        if (clients_.size() < max_clients_) {
            clients_.push_back({fd, {}});
            continue;
        }
        Client over{fd, {}};
        answer(over, "error: " + std::to_string(max_clients_) + " control connections are open, the most board-sim serves");
        ::close(fd);
    }
}

void ControlSocket::service() {
    accept_new();
    for (size_t i = 0; i < clients_.size();) {
        if (serve(clients_[i])) {
            ++i;
        } else {
            ::close(clients_[i].fd);
            clients_.erase(clients_.begin() + long(i));
        }
    }
}

// Reads what the client sent, at most a line's worth at this look, and
// answers its whole lines; false when the connection is to end.
bool ControlSocket::serve(Client &c) {
    char buf[4096];
    for (size_t budget = kMaxLine; budget > 0;) {
        const ssize_t n = ::read(c.fd, buf, std::min(sizeof buf, budget));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) {
            // A last line without its line feed, from a program that has
            // finished sending (it may still read the answer).
            if (n == 0 && !c.pending.empty()) take(c, c.pending);
            return false;
        }
        budget -= size_t(n);
        size_t from = c.pending.size(), start = 0;  // what was there holds no line feed
        c.pending.append(buf, size_t(n));
        for (size_t nl; (nl = c.pending.find('\n', from)) != std::string::npos; start = from = nl + 1)
            if (!take(c, std::string_view(c.pending).substr(start, nl - start))) return false;
        c.pending.erase(0, start);
        if (c.pending.size() > kMaxLine) return take(c, c.pending);
    }
    return true;
}

// Answers one line; false (and an error answered) for one too long.
bool ControlSocket::take(Client &c, std::string_view line) {
    if (line.size() > kMaxLine) {
        answer(c, "error: line longer than " + std::to_string(kMaxLine) + " bytes; closing the connection");
        return false;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return true;
    answer(c, handler_(line));
    return true;
}

}  // namespace sim
