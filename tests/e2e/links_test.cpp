// board-sim's links as hostile but fair programs use them: a writer faster
// than USART1's line, a program that closes before its replies come, a reader
// slower than --speed max, and a second board-sim in the same folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "process.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::read_for;
using e2e::read_until;

int open_raw(const std::string &path, speed_t speed = B115200) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return fd;
    termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, speed);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

size_t count(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
    return n;
}

std::string link_target(const std::string &path) {
    char buf[256];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

// Closes fd, a link's only holder, and waits until board-sim has taken the
// close in: it then opens the pty once itself, to discard what arrived for
// nobody. Until then the bytes written last may still wait in the pty, and a
// program opening meanwhile would take over their session, however long a
// loaded machine keeps board-sim from looking.
bool close_and_wait_for_board_sim(int fd, const std::string &link, int timeout_ms) {
    const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in < 0) return false;
    const bool watched = inotify_add_watch(in, link_target(link).c_str(), IN_OPEN) >= 0;
    close(fd);
    bool opened = false;
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (watched && !opened && Clock::now() < end) {
        pollfd p{in, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        alignas(inotify_event) char buf[4096];
        opened = read(in, buf, sizeof buf) > 0;  // only IN_OPEN is watched
    }
    close(in);
    return opened;
}

// board-sim in a folder of its own, with both links, until the USB host has
// bound cdc-acm (ttyACM0 exists).
class Links : public ::testing::Test {
protected:
    // with_usb false: no cable, so USART1 keeps its start-up 115200 (a USB
    // host's cdc-acm probe sets 9600).
    void start(const std::string &speed, bool with_usb = true) {
        if (dir.empty()) dir = e2e::temp_dir("links");
        ASSERT_FALSE(dir.empty());
        usb = dir + "/ttyACM0";
        uart = dir + "/ttyUSART1";
        sim = std::make_unique<e2e::Process>(
            e2e::board_sim({"--usb-link", with_usb ? usb : "none", "--uart1-link", uart, "--speed", speed}), true);
        if (with_usb) {
            ASSERT_NE(sim->wait_for("ttyACM0: USB ACM device", 10000).find("ttyACM0: USB ACM device"),
                      std::string::npos)
                << sim->screen();
        }
        ASSERT_TRUE(e2e::wait_for_path(with_usb ? usb : uart, 10000)) << sim->wait_for("", 100);
    }
    void TearDown() override {
        if (sim) {
            EXPECT_EQ(sim->stop(SIGTERM, 5000), 0);
        }
        sim.reset();
        rmdir(dir.c_str());
    }

    std::string dir, usb, uart;
    std::unique_ptr<e2e::Process> sim;
};

// A program writing into USART1's link as fast as it can is held to the
// line's speed by the pty, as a real serial port holds its writer; nothing it
// wrote is lost on the way: every byte that is no command gets its '?' (one
// byte in four, the others NULs that the firmware ignores, so that its
// replies never need more than the line out carries).
TEST_F(Links, UsartWriterIsHeldToTheLineSpeed) {
    start("realtime", false);
    const int fd = open_raw(uart);
    ASSERT_GE(fd, 0);
    // The firmware is up once it answers (a first start stalls the processor
    // for its flash record, and a stalled USART overruns).
    std::string up;
    for (int i = 0; i < 50 && up.find('?') == std::string::npos; ++i) {
        ASSERT_EQ(write(fd, "Q", 1), 1);
        up += read_for(fd, 100);
    }
    ASSERT_NE(up.find('?'), std::string::npos);
    read_for(fd, 100);
    std::string junk(4096, '\0');
    for (size_t i = 0; i < junk.size(); i += 4) junk[i] = 'Q';
    size_t taken = 0;
    std::string replies;
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::milliseconds(1000)) {
        const size_t phase = taken % 4;  // the pattern goes on where the last write stopped
        const ssize_t n = write(fd, junk.data() + phase, junk.size() - phase);
        if (n > 0) taken += size_t(n);
        replies += read_for(fd, 5);
    }
    // 115200 8N1 carries 11,520 bytes a second; the pty buffers a few KiB.
    EXPECT_LT(taken, 11520u + 64 * 1024) << "the writer was not held back";
    EXPECT_GT(taken, 5000u);
    // Everything taken reaches the firmware and is answered.
    const size_t commands = (taken + 3) / 4;
    for (int i = 0; i < 100 && replies.size() < commands; ++i) replies += read_for(fd, 100);
    replies += read_for(fd, 100);
    EXPECT_EQ(replies.size(), commands) << "taken " << taken << "\n" << sim->wait_for("", 100);
    EXPECT_EQ(replies.find_first_not_of('?'), std::string::npos);
    close(fd);
}

// The next program to open a link never gets what the previous one's
// commands made after it closed: Linux discards what arrives for a closed
// ttyACM0, and USART1's link is a cable with nothing plugged in meanwhile.
TEST_F(Links, RepliesAfterACloseNeverReachTheNextProgram) {
    start("realtime");
    for (const std::string *link : {&usb, &uart}) {
        SCOPED_TRACE(*link);
        for (int round = 0; round < 3; ++round) {
            int fd = open_raw(*link);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "TTTTT", 5), 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(round * 2));
            ASSERT_TRUE(close_and_wait_for_board_sim(fd, *link, 10000)) << "board-sim never took the close in";
            // The replies come within a few milliseconds of board time, and
            // the board runs on with the wall clock: by the open they have
            // been made, for nobody.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            fd = open_raw(*link);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(read_for(fd, 300), "") << "round " << round;
            // The link still works: one command, one reply.
            std::string got;
            ASSERT_EQ(write(fd, "T", 1), 1);
            EXPECT_TRUE(read_until(fd, got, "\nT", 3000)) << got;
            EXPECT_EQ(count(got, "\nT"), 1u) << got;
            close(fd);
        }
    }
}

// A program that writes and closes, and the next program opening at once at
// another speed: the first one's bytes still go at its own speed, as a serial
// port's close lets them leave first. board-sim is stopped over the hand-over,
// so that the next program's open and speed come before board-sim's next look
// on every run.
TEST_F(Links, ClosedProgramsBytesKeepItsSpeedWhenTheNextOpensAtOnce) {
    start("realtime", false);
    int fd = open_raw(uart);
    ASSERT_GE(fd, 0);
    std::string up;  // the firmware is up once it answers at its 115200
    for (int i = 0; i < 50 && up.find('?') == std::string::npos; ++i) {
        ASSERT_EQ(write(fd, "Q", 1), 1);
        up += read_for(fd, 100);
    }
    ASSERT_NE(up.find('?'), std::string::npos);
    close(fd);
    fd = open_raw(uart, B9600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "Q", 1), 1);
    // board-sim has seen the 9600 once the firmware's USART reports the frame.
    const std::string seen = "USART1 RX: frame at 9600 baud 8N1, receiver at 115200 baud 8N1";
    ASSERT_NE(sim->wait_for(seen, 3000).find(seen), std::string::npos) << sim->screen();
    ASSERT_EQ(kill(sim->pid(), SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(sim->pid(), &status, WUNTRACED), sim->pid());
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(write(fd, "Q", 1), 1);
    close(fd);
    const int next = open_raw(uart, B115200);
    ASSERT_GE(next, 0);
    ASSERT_EQ(kill(sim->pid(), SIGCONT), 0);
    EXPECT_EQ(read_for(next, 300), "") << "the closed program's Q reached the firmware at 115200";
    std::string got;  // the next program's own bytes go at its speed
    ASSERT_EQ(write(next, "Q", 1), 1);
    EXPECT_TRUE(read_until(next, got, "?", 3000)) << got;
    EXPECT_EQ(got, "?");
    close(next);
}

// At --speed max a program that reads all the time gets every reply, however
// much faster than it the board could make them: the clock waits for it.
TEST_F(Links, MaxSpeedNeverOutrunsAReader) {
    start("max");
    const int fd = open_raw(usb);
    ASSERT_GE(fd, 0);
    read_for(fd, 100);
    const size_t kCommands = 20000;
    const std::string burst(kCommands, 'T');
    size_t sent = 0, replies = 0;
    char last = 0;
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (replies < kCommands && Clock::now() < end) {
        if (sent < burst.size()) {
            const ssize_t n = write(fd, burst.data() + sent, std::min<size_t>(512, burst.size() - sent));
            if (n > 0) sent += size_t(n);
        }
        // A slow reader: a little at a time, with pauses.
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        for (ssize_t i = 0; i < n; ++i) {
            if (last == '\n' && buf[i] == 'T') ++replies;
            last = buf[i];
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_EQ(replies, kCommands) << "replies lost at full speed";
    close(fd);
}

// A second board-sim on the same links is refused with a message and status
// 3 and leaves them to the first; the first removes only its own links.
TEST_F(Links, SecondBoardSimIsRefusedAndTheFirstKeepsItsLinks) {
    start("realtime");
    const std::string usb_pty = link_target(usb), uart_pty = link_target(uart);
    ASSERT_FALSE(usb_pty.empty());
    for (const auto &args : {e2e::board_sim({"--usb-link", usb, "--uart1-link", dir + "/other"}),
                             e2e::board_sim({"--usb-link", dir + "/other", "--uart1-link", uart})}) {
        e2e::Process second(args, true);
        const std::string said = second.wait_for("not taking it over", 5000);
        EXPECT_NE(said.find("belongs to a running board-sim (pid " + std::to_string(sim->pid()) + ")"),
                  std::string::npos)
            << said;
        EXPECT_EQ(second.stop(0, 5000), 3);
        struct stat st;
        EXPECT_NE(lstat((dir + "/other").c_str(), &st), 0) << "a refused start leaves no link behind";
        EXPECT_EQ(link_target(usb), usb_pty);
        EXPECT_EQ(link_target(uart), uart_pty);
    }
    // The first still answers on its link.
    const int fd = open_raw(usb);
    ASSERT_GE(fd, 0);
    std::string got;
    ASSERT_EQ(write(fd, "T", 1), 1);
    EXPECT_TRUE(read_until(fd, got, "\nT", 3000)) << got;
    close(fd);
    // A link put in its place by someone else stays when the first stops.
    ASSERT_EQ(unlink(uart.c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", uart.c_str()), 0);
    EXPECT_EQ(sim->stop(SIGTERM, 5000), 0);
    sim.reset();
    struct stat st;
    EXPECT_NE(lstat(usb.c_str(), &st), 0) << "its own link is removed";
    EXPECT_EQ(link_target(uart), "/dev/null") << "someone else's link stays";
    EXPECT_NE(lstat((usb + ".lock").c_str(), &st), 0);
    unlink(uart.c_str());
}

// A board-sim that was killed leaves its links; the next one takes them over.
TEST_F(Links, LinksOfAKilledBoardSimAreTakenOver) {
    start("realtime");
    EXPECT_EQ(sim->stop(SIGKILL, 5000), 128 + SIGKILL);
    sim.reset();
    struct stat st;
    ASSERT_EQ(lstat(usb.c_str(), &st), 0) << "a killed board-sim cannot remove its links";
    const std::string old = link_target(usb);
    start("realtime");
    EXPECT_NE(link_target(usb), "");
    const int fd = open_raw(usb);
    ASSERT_GE(fd, 0);
    std::string got;
    ASSERT_EQ(write(fd, "T", 1), 1);
    EXPECT_TRUE(read_until(fd, got, "\nT", 3000)) << got << " (old link " << old << ")";
    close(fd);
}

}  // namespace
