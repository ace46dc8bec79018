// The control socket on its own: programs connected to it as sockets, a
// handler that echoes what it was given, and the socket served by hand.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bridge/control_socket.h"

namespace sim::test {
namespace {

class ControlSocketTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (int fd : fds) ::close(fd);
        control.remove();
    }
    // A new connection, served once so the socket has taken it.
    int connect_one() {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << std::strerror(errno);
        fds.push_back(fd);
        control.service();
        return fd;
    }
    // Sends as much of s as the socket takes, serving between writes.
    void send_all(int fd, const std::string &s) {
        for (size_t done = 0; done < s.size();) {
            const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) done += size_t(n);
            else if (n < 0 && errno != EAGAIN) break;
            control.service();
        }
        control.service();
    }
    // What the socket answered, and whether it closed the connection.
    std::string answers(int fd, bool &closed) {
        std::string got;
        closed = false;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) break;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) {
                closed = n == 0 || errno == ECONNRESET;
                break;
            }
            got.append(buf, size_t(n));
        }
        return got;
    }

    std::string path = "control-socket-test-" + std::to_string(getpid());
    std::vector<std::string> taken;  // lines the handler was given
    ControlSocket control{path,
                          [this](std::string_view line) {
                              taken.emplace_back(line);
                              return "got " + std::to_string(line.size());
                          },
                          3};
    std::vector<int> fds;
};

// A line at the limit is taken; one that grows past it is refused as soon as
// it has, before any line feed, and the connection goes; other connections
// are served on.
TEST_F(ControlSocketTest, LinePastTheLimitIsRefusedAsItGrows) {
    const int fair = connect_one(), endless = connect_one();
    send_all(fair, std::string(ControlSocket::kMaxLine, 'x') + "\n");
    bool closed = false;
    EXPECT_EQ(answers(fair, closed), "got " + std::to_string(ControlSocket::kMaxLine) + "\n");
    EXPECT_FALSE(closed);

    send_all(endless, std::string(ControlSocket::kMaxLine + 1, 'y'));
    EXPECT_EQ(answers(endless, closed), "error: line longer than 65536 bytes; closing the connection\n");
    EXPECT_TRUE(closed);
    EXPECT_EQ(control.clients(), 1u);
    EXPECT_EQ(taken.size(), 1u) << "the long line never reached the handler";

    send_all(fair, "{}\r\n\n  \nab");
    ::shutdown(fair, SHUT_WR);  // the last line ends with the connection
    control.service();
    EXPECT_EQ(answers(fair, closed), "got 2\ngot 2\n") << "blank lines are not answered";
    EXPECT_EQ(control.clients(), 0u);
}

// Past the cap, a connection is answered with the error and closed; the ones
// already served go on, and a place that frees up is taken again.
TEST_F(ControlSocketTest, ConnectionsPastTheCapAreTurnedAway) {
    const int a = connect_one();
    connect_one();
    connect_one();
    const int over = connect_one();
    bool closed = false;
    EXPECT_EQ(answers(over, closed), "error: 3 control connections are open, the most board-sim serves\n");
    EXPECT_TRUE(closed);
    EXPECT_EQ(control.clients(), 3u);
    send_all(a, "1\n");
    EXPECT_EQ(answers(a, closed), "got 1\n");

    ::close(a);
    fds.erase(fds.begin());
    control.service();
    const int next = connect_one();
    send_all(next, "12\n");
    EXPECT_EQ(answers(next, closed), "got 2\n");
    EXPECT_FALSE(closed);
}

}  // namespace
}  // namespace sim::test
