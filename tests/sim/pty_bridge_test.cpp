// The pty bridge and the termios decoding that both serial links share: a
// program on the pty's slave against a scripted serial port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bridge/line_settings.h"
#include "bridge/pty_bridge.h"
#include "bridge/usb_tty_port.h"

namespace sim::test {
namespace {

// termios -> line settings, and on to what cdc-acm reads from them.
TEST(LineSettings, DecodeTermios) {
    struct Case {
        speed_t speed;
        tcflag_t cflag;
        LineSettings want;
    };
    const Case cases[] = {
        {B9600, CS8 | CREAD | HUPCL | CLOCAL, {9600, 8, 'N', false, true, true}},
        {B115200, CS8, {115200, 8, 'N', false, false, false}},
        {B4000000, CS8 | CLOCAL, {4000000, 8, 'N', false, false, true}},
        {B50, CS5, {50, 5, 'N', false, false, false}},
        {B0, CS8 | HUPCL, {0, 8, 'N', false, true, false}},  // B0: hang up
        {B57600, CS6 | CSTOPB, {57600, 6, 'N', true, false, false}},
        {B19200, CS7 | PARENB, {19200, 7, 'E', false, false, false}},
        {B19200, CS7 | PARENB | PARODD, {19200, 7, 'O', false, false, false}},
        {B2400, CS8 | PARENB | PARODD | CMSPAR, {2400, 8, 'M', false, false, false}},
        {B2400, CS8 | PARENB | CMSPAR, {2400, 8, 'S', false, false, false}},
        {B2400, CS8 | PARODD | CMSPAR, {2400, 8, 'N', false, false, false}},  // without PARENB: no parity
    };
    for (const Case &c : cases) {
        termios t{};
        t.c_cflag = c.cflag;
        ASSERT_EQ(cfsetspeed(&t, c.speed), 0);
        const LineSettings s = line_settings(t);
        SCOPED_TRACE(std::to_string(c.want.baud) + " " + std::to_string(c.want.data_bits) + c.want.parity);
        EXPECT_EQ(s, c.want);
        // cdc-acm's flags come back as they were set while PARENB is on.
        const UsbHost::Termios h = UsbTtyPort::to_host(s);
        EXPECT_EQ(h.baud, c.want.baud);
        EXPECT_EQ(h.csize, c.want.data_bits);
        EXPECT_EQ(h.cstopb, bool(c.cflag & CSTOPB));
        EXPECT_EQ(h.parenb, bool(c.cflag & PARENB));
        if (c.cflag & PARENB) {
            EXPECT_EQ(h.parodd, bool(c.cflag & PARODD));
            EXPECT_EQ(h.cmspar, bool(c.cflag & CMSPAR));
        }
        EXPECT_EQ(h.hupcl, bool(c.cflag & HUPCL));
        EXPECT_EQ(h.clocal, bool(c.cflag & CLOCAL));
    }
    EXPECT_EQ(baud_of(speed_t(0x7fff)), 0u) << "no such speed constant";
}

// A serial port that does what the test tells it and logs every call.
class ScriptedPort : public SerialPort {
public:
    std::vector<std::string> calls;
    std::string written;
    bool can_open = true, has_flow_control = true, throttled = false;
    bool log_writes = false;  // writes in `calls` too, to show their order against the settings
    size_t room_left = SIZE_MAX;
    Output output;
    Notice notice;

    void set_line(const LineSettings &s) override {
        calls.push_back("line " + std::to_string(s.baud) + (s.two_stop_bits ? " 2" : " 1"));
    }
    bool open() override {
        calls.push_back(can_open ? "open" : "open refused");
        return can_open;
    }
    void close() override { calls.push_back("close"); }
    size_t room() const override { return room_left; }
    void write(std::string_view bytes) override {
        written.append(bytes);
        if (log_writes) calls.push_back("write " + std::string(bytes));
    }
    void on_output(Output fn) override { output = std::move(fn); }
    bool flow_control() const override { return has_flow_control; }
    void throttle(bool on) override { throttled = on; }
    void on_notice(Notice fn) override { notice = std::move(fn); }
};

// A program on the slave side of the bridge's pty.
class PtyBridgeTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (fd >= 0) ::close(fd);
    }
    void attach() {
        fd = ::open(bridge.slave_name().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios t;
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
        bridge.sync();
    }
    void detach() {
        ::close(fd);
        fd = -1;
        bridge.sync();
    }
    void set_speed(speed_t speed, bool two_stop_bits = false) {
        termios t;
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        cfsetospeed(&t, speed);
        cfsetispeed(&t, speed);
        t.c_cflag = two_stop_bits ? (t.c_cflag | CSTOPB) : (t.c_cflag & ~tcflag_t(CSTOPB));
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    }
    // What the program can read. The kernel hands a pty's output to the
    // reader from a work queue, so bytes the bridge wrote may not be readable
    // at once on a loaded machine: read until nothing more comes for 20 ms.
    std::string read_all() {
        std::string s;
        char buf[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) break;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            s.append(buf, size_t(n));
            if (std::chrono::steady_clock::now() > deadline) break;
        }
        return s;
    }
    void send(const std::string &s) { ASSERT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size())); }

    ScriptedPort port;
    PtyBridge bridge{"pty-bridge-test-" + std::to_string(getpid()), port};
    int fd = -1;
};

TEST_F(PtyBridgeTest, OpenTermiosAndLastCloseReachThePortInOrder) {
    EXPECT_EQ(port.calls, std::vector<std::string>{"line 115200 1"}) << "the pty's first settings";
    bridge.sync();
    EXPECT_FALSE(bridge.attached());
    attach();
    EXPECT_TRUE(bridge.attached());
    set_speed(B9600);
    bridge.sync();
    bridge.sync();  // unchanged settings are not passed again
    // A program that restores its settings and closes at once: the restored
    // settings reach the port before the close.
    set_speed(B115200, true);
    detach();
    EXPECT_FALSE(bridge.attached());
    EXPECT_EQ(port.calls,
              (std::vector<std::string>{"line 115200 1", "open", "line 9600 1", "line 115200 2", "close"}));
}

TEST_F(PtyBridgeTest, OpenIsRetriedUntilThePortTakesIt) {
    port.can_open = false;
    attach();
    send("ab");
    bridge.sync();
    EXPECT_EQ(port.written, "") << "nothing moves before the port is open";
    port.can_open = true;
    bridge.sync();
    EXPECT_EQ(port.written, "ab");
    detach();
    EXPECT_EQ(port.calls, (std::vector<std::string>{"line 115200 1", "open refused", "open refused", "open", "close"}));
}

TEST_F(PtyBridgeTest, WritesWaitInThePtyForRoomInThePort) {
    attach();
    port.room_left = 3;  // at each look
    send("abcdefgh");
    bridge.sync();
    EXPECT_EQ(port.written, "abc");
    bridge.sync();
    EXPECT_EQ(port.written, "abcdef");
    port.room_left = 0;
    bridge.sync();
    EXPECT_EQ(port.written, "abcdef");
    port.room_left = 10;
    bridge.sync();
    EXPECT_EQ(port.written, "abcdefgh");
}

TEST_F(PtyBridgeTest, OutputReachesOnlyAProgramThatHoldsThePort) {
    port.output("lost: nobody attached");
    attach();
    port.output("seen");
    EXPECT_EQ(read_all(), "seen");
    detach();
    port.output("lost after the close");
    attach();
    EXPECT_EQ(read_all(), "");
}

// What happens around a program's close: the bytes it wrote and the port had
// no room for yet still go out before the close, as a close lets written data
// leave first; what the port sends after the close, and what the program left
// unread, never reaches the next program (Linux discards what arrives for a
// closed ttyACM0; a serial line with nothing plugged in loses it).
TEST_F(PtyBridgeTest, ClosedPortsOutputNeverReachesTheNextProgram) {
    struct Case {
        const char *name;
        bool sync_before_close;  // else the program opens, writes and closes between two looks
        size_t room;
    };
    const Case cases[] = {
        {"seen open, room for all", true, SIZE_MAX},
        {"seen open, no room before the close", true, 0},
        {"open and close between two looks", false, SIZE_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        port.calls.clear();
        port.written.clear();
        port.room_left = c.room;
        fd = ::open(bridge.slave_name().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        if (c.sync_before_close) bridge.sync();
        send("TTTTT");
        if (c.sync_before_close) {
            bridge.sync();
            port.output("unread reply");  // the program closes without reading it
        }
        ::close(fd);
        fd = -1;
        port.output("after the close, before the bridge looks");
        port.room_left = SIZE_MAX;
        bridge.sync();
        EXPECT_EQ(port.written, "TTTTT") << "written before the close";
        ASSERT_FALSE(port.calls.empty());
        EXPECT_EQ(port.calls.front(), "open");
        EXPECT_EQ(port.calls.back(), "close");
        port.output("while closed");

        port.calls.clear();
        attach();
        EXPECT_EQ(read_all(), "") << "the next program starts clean";
        bridge.sync();
        EXPECT_EQ(port.written, "TTTTT") << "nothing of the last session is sent again";
        EXPECT_EQ(port.calls, std::vector<std::string>{"open"});
        port.output("fresh");
        EXPECT_EQ(read_all(), "fresh");
        detach();
    }
}

// What a program wrote and the port has no room for when it closes: the
// port takes what fits now, the rest is dropped and counted, and the next
// program's bytes are not queued behind it.
TEST_F(PtyBridgeTest, ClosingProgramsBytesAreBoundedByThePortsRoom) {
    std::vector<std::string> shown;
    bridge.on_notice([&](const std::string &s) { shown.push_back(s); });
    attach();
    port.room_left = 0;
    send("0123456789");
    bridge.sync();
    EXPECT_EQ(port.written, "");
    port.room_left = 3;
    ::close(fd);
    fd = -1;
    bridge.sync();
    EXPECT_EQ(port.written, "012") << "what fits the port's buffer at the close";
    EXPECT_EQ(bridge.dropped(), 7u);
    EXPECT_EQ(shown, std::vector<std::string>{"7 bytes written before the close did not fit the line's buffer; dropped"});

    port.room_left = SIZE_MAX;
    attach();
    send("T");
    bridge.sync();
    EXPECT_EQ(port.written, "012T") << "nothing of the last program's is left to go out";
}

// Each byte goes at the settings in force when it was written, as on a
// serial port whose close and stty (TCSADRAIN) let written data drain first,
// so far as the slave's events show the order between two looks: bytes
// waiting when another program opened the slave, and not written after that
// open, go at the settings seen before; settings made after them apply once
// they are out. The rows that fail without that hold come first; the others
// are shapes whose order the hold must not change.
TEST_F(PtyBridgeTest, BytesGoAtTheSettingsTheyWereWrittenUnder) {
    const std::string slave = bridge.slave_name();
    const auto open_slave = [&] {
        const int d = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(d, 0);
        return d;
    };
    const auto speed_of = [](int d, speed_t speed, int when) {
        termios t;
        ASSERT_EQ(tcgetattr(d, &t), 0);
        cfsetspeed(&t, speed);
        ASSERT_EQ(tcsetattr(d, when, &t), 0);
    };
    // What `stty -F SLAVE 9600` does: its own read-only open, TCSADRAIN.
    const auto stty_9600 = [&] {
        const int d = ::open(slave.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(d, 0);
        speed_of(d, B9600, TCSADRAIN);
        ::close(d);
    };
    const auto put = [](int d, const char *s) { ASSERT_EQ(::write(d, s, strlen(s)), ssize_t(strlen(s))); };
    struct Case {
        const char *name;
        std::function<void()> run;  // calls bridge.sync() where a look falls
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"a program writes and closes, the next opens at another speed before the look",
         [&] {
             speed_of(fd, B9600, TCSANOW);
             bridge.sync();
             port.calls.clear();
             put(fd, "T");
             ::close(fd);
             fd = open_slave();
             speed_of(fd, B115200, TCSANOW);
             bridge.sync();
             put(fd, "U");
             bridge.sync();
         },
         {"write T", "line 115200 1", "write U"}},
        {"a program writes, then stty -F sets another speed",
         [&] {
             put(fd, "T");
             stty_9600();
             bridge.sync();
         },
         {"write T", "line 9600 1"}},
        {"held bytes wait for room, and the next program's settings and bytes wait behind them",
         [&] {
             speed_of(fd, B9600, TCSANOW);
             bridge.sync();
             port.calls.clear();
             port.room_left = 0;
             put(fd, "0123");
             ::close(fd);
             fd = open_slave();
             speed_of(fd, B115200, TCSANOW);
             bridge.sync();
             port.room_left = 2;  // at each look
             bridge.sync();
             put(fd, "U");
             bridge.sync();
             bridge.sync();
         },
         {"write 01", "write 23", "line 115200 1", "write U"}},
        {"stty -F sets the speed, then a program writes and closes (regression)",
         [&] {
             ::close(fd);
             fd = -1;
             bridge.sync();
             port.calls.clear();
             stty_9600();
             const int d = open_slave();
             put(d, "T");
             ::close(d);
             bridge.sync();
         },
         {"line 9600 1", "open", "write T", "close"}},
        {"a shell holds the slave, stty -F sets the speed, the shell writes (regression)",
         [&] {
             stty_9600();
             put(fd, "T");
             bridge.sync();
         },
         {"line 9600 1", "write T"}},
        {"a child inherits the descriptor and writes after the parent closed (regression)",
         [&] {
             // `exec 3<>LINK; stty -F LINK 9600; sleep 1 >&3 &` and the like:
             // one open of the slave, held on by the child.
             int go[2], done[2];
             ASSERT_EQ(pipe(go), 0);
             ASSERT_EQ(pipe(done), 0);
             const pid_t child = fork();
             ASSERT_GE(child, 0);
             if (child == 0) {
                 char c;
                 if (::read(go[0], &c, 1) != 1 || ::write(fd, "T", 1) != 1 || ::write(done[1], "w", 1) != 1 ||
                     ::read(go[0], &c, 1) != 1)
                     _exit(1);
                 _exit(0);
             }
             ::close(fd);
             fd = -1;
             stty_9600();
             bridge.sync();
             EXPECT_TRUE(bridge.attached()) << "the child still holds the slave";
             char c;
             ASSERT_EQ(::write(go[1], "g", 1), 1);
             ASSERT_EQ(::read(done[0], &c, 1), 1);
             bridge.sync();
             ASSERT_EQ(::write(go[1], "g", 1), 1);
             int status = 0;
             ASSERT_EQ(waitpid(child, &status, 0), child);
             EXPECT_EQ(status, 0);
             bridge.sync();
             for (int d : {go[0], go[1], done[0], done[1]}) ::close(d);
         },
         {"line 9600 1", "write T", "close"}},
    };
    port.log_writes = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        attach();
        port.calls.clear();
        port.room_left = SIZE_MAX;
        c.run();
        EXPECT_EQ(port.calls, c.want);
        if (fd >= 0) ::close(fd);
        fd = -1;
        port.room_left = SIZE_MAX;
        bridge.sync();
        // Back to 115200 for the next row, through a program of its own.
        const int d = open_slave();
        speed_of(d, B115200, TCSANOW);
        bridge.sync();
        ::close(d);
        bridge.sync();
    }
}

// Out of descriptors, the bridge cannot open the slave to discard a closed
// program's unread replies: it says so, and discards them once it can, before
// the next program gets them.
TEST_F(PtyBridgeTest, ADiscardThatFailsIsLoudAndRetried) {
    attach();
    bridge.sync();
    port.output("stale reply");
    ::close(fd);
    fd = -1;
    testing::internal::CaptureStderr();
    // Every descriptor below a low limit taken.
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int d; (d = ::dup(0)) >= 0;) held.push_back(d);
    const int err = errno;
    bridge.sync();
    for (int d : held) ::close(d);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_EQ(err, EMFILE);
    EXPECT_NE(said.find(": cannot open " + bridge.slave_name() +
                        " to discard the output nobody read; the next program may get it: Too many open files"),
              std::string::npos)
        << said;
    bridge.sync();  // descriptors again: the discard is made now
    attach();
    EXPECT_EQ(read_all(), "") << "the next program starts clean";
}

// A program that stops reading: with flow control the port is throttled and
// nothing is lost; without it the output past the backlog is lost.
TEST_F(PtyBridgeTest, AProgramThatDoesNotReadThrottlesOrLoses) {
    for (const bool flow : {true, false}) {
        SCOPED_TRACE(flow ? "flow control" : "no flow control");
        port.has_flow_control = flow;
        attach();
        std::string sent;
        for (int i = 0; sent.size() < 256 * 1024; ++i) {
            const std::string chunk = std::to_string(i) + ",";
            sent += chunk;
            port.output(chunk);
        }
        bridge.sync();
        EXPECT_EQ(port.throttled, flow);
        std::string got;
        for (int i = 0; i < 1000 && got.size() < sent.size(); ++i) {
            const std::string more = read_all();
            if (more.empty() && got.size() > 0 && !flow) break;
            got += more;
            bridge.sync();
        }
        if (flow) {
            EXPECT_EQ(got, sent);
            EXPECT_FALSE(port.throttled) << "reading again lifts the throttle";
        } else {
            // What the kernel moves on to the reader meanwhile makes room again,
            // so the loss need not be one tail: what arrives is what was sent,
            // in order, with pieces missing, and nothing else.
            ASSERT_LT(got.size(), sent.size());
            EXPECT_EQ(got.substr(0, 2), "0,") << "the oldest output is kept";
            size_t g = 0, pos = 0, pieces = 0;
            while (g < got.size()) {  // got as pieces of sent, each after the one before
                size_t at = std::string::npos;
                for (size_t key = std::min<size_t>(16, got.size() - g); key && at == std::string::npos; --key)
                    at = sent.find(got.substr(g, key), pos);
                ASSERT_NE(at, std::string::npos) << "bytes out of order or never sent, at " << g;
                size_t n = 0;
                while (g + n < got.size() && at + n < sent.size() && got[g + n] == sent[at + n]) ++n;
                g += n;
                pos = at + n;
                ++pieces;
            }
            EXPECT_LT(pieces, 100u) << "output lost in a few runs, not byte by byte";
        }
        detach();
    }
}

TEST_F(PtyBridgeTest, NoticesWhileAttachedOncePerRun) {
    std::vector<std::string> shown;
    bridge.on_notice([&](const std::string &s) { shown.push_back(s); });
    port.notice("A");  // nobody attached: nobody to tell
    attach();
    for (const char *n : {"A", "A", "B", "B", "A"}) port.notice(n);
    detach();
    port.notice("C");
    EXPECT_EQ(shown, (std::vector<std::string>{"A", "B", "A"}));
}

}  // namespace
}  // namespace sim::test
