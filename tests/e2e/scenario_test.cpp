// board-sim with a scenario, live control and a logic trace, as the people
// who develop with it run it: each example scenario of the repository, a
// refused scenario, control lines during a run, and a trace of USART1 that
// sigrok-cli's uart decoder reads back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "process.h"
#include "sigrok.h"

namespace {

using e2e::slurp;

using e2e::exists;

int exit_status(int system_status) { return WIFEXITED(system_status) ? WEXITSTATUS(system_status) : -1; }

// A program's end of a pty link: raw, 115200 8N1, reads until a text shows.
class Terminal {
public:
    explicit Terminal(const std::string &link) : fd_(open(link.c_str(), O_RDWR | O_NOCTTY)) {
        termios t{};
        if (fd_ < 0 || tcgetattr(fd_, &t) != 0) return;
        cfmakeraw(&t);
        cfsetspeed(&t, B115200);
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~Terminal() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void type(const std::string &s) { EXPECT_EQ(write(fd_, s.data(), s.size()), ssize_t(s.size())); }
    // Everything read so far once it holds `needle` (or the time is up).
    const std::string &wait_for(const std::string &needle, int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (seen_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
                char buf[256];
                const ssize_t n = read(fd_, buf, sizeof buf);
                if (n > 0) seen_.append(buf, size_t(n));
            }
        }
        return seen_;
    }
    const std::string &seen() const { return seen_; }
    // As wait_for, for a `needle` that ends after the first `from` bytes read.
    const std::string &wait_for_after(const std::string &needle, size_t from, int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        const size_t start = from >= needle.size() ? from - needle.size() + 1 : 0;
        while (seen_.find(needle, start) == std::string::npos && std::chrono::steady_clock::now() < end)
            wait_for(needle + "\x7f", 20);  // reads for 20 ms (DEL is never sent)
        return seen_;
    }

private:
    int fd_;
    std::string seen_;
};

// One connection to board-sim's control socket.
class Control {
public:
    explicit Control(const std::string &path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Control() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Sends one line and returns the answer's line, without its line feed.
    std::string send(const std::string &line, int timeout_ms = 5000) {
        const std::string out = line + "\n";
        if (write(fd_, out.data(), out.size()) != ssize_t(out.size())) return "(write failed)";
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (buf_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char b[512];
                const ssize_t n = read(fd_, b, sizeof b);
                if (n <= 0) break;
                buf_.append(b, size_t(n));
            }
        }
        const size_t nl = buf_.find('\n');
        if (nl == std::string::npos) return "(no answer)";
        std::string r = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return r;
    }

private:
    int fd_;
    std::string buf_;
};

// Types 'T' until the firmware answers it ("0 <ms>\nT"): the link is offered
// before the firmware has set up USART1, and a loaded machine may take a
// while to get there. Returns the number of 'T's typed (each one a frame on
// the line, answered or lost).
int type_t_until_answered(Terminal &t) {
    int typed = 0;
    for (; typed < 40 && t.seen().find("\nT") == std::string::npos; ++typed) {
        t.type("T");
        t.wait_for("\nT", 500);
    }
    return typed;
}

// After type_t_until_answered: the answers to 'T's typed while the first was
// on its way may still be coming. The reply to a byte that is no command
// ('?') comes after all of them, the link being one stream in order.
void wait_for_every_answer(Terminal &t) {
    const size_t from = t.seen().size();
    t.type("Z");
    t.wait_for_after("?", from, 5000);
}

// A number command as a person types it: the number, then '+' once it is
// echoed, then the line feed that applies it. Returns what the terminal
// shows until `until` appears.
std::string confirmed(Terminal &t, const std::string &command, const std::string &until) {
    t.type(command + "\n");
    t.wait_for(command + "\n", 3000);
    t.type("+");
    t.wait_for(command + "\n+", 3000);
    t.type("\n");
    return t.wait_for(until, 5000);
}

// Each example runs to past its last event, and its trace is the same on a
// second run.
TEST(ScenarioRun, EveryExampleRuns) {
    const std::string dir = e2e::temp_dir("scenario");
    ASSERT_FALSE(dir.empty());
    int examples = 0;
    for (const auto &entry : std::filesystem::directory_iterator(EXAMPLES_DIR)) {
        if (entry.path().extension() != ".json") continue;
        ++examples;
        SCOPED_TRACE(entry.path().string());
        // Past the last event of its timeline.
        double last = 0;
        for (const auto &e : nlohmann::json::parse(slurp(entry.path())).value("events", nlohmann::json::array()))
            last = std::max(last, e.at("at").get<double>());
        // Twice, with a trace: the same bytes at the same times.
        for (const char *vcd : {"/a.vcd", "/b.vcd"}) {
            const std::string cmd = e2e::board_sim_command() + " --usb-link none --speed max --duration " +
                                    std::to_string(last + 0.5) + " --scenario " + entry.path().string() + " --vcd " +
                                    dir + vcd + " >" + dir + "/out.txt 2>&1";
            EXPECT_EQ(exit_status(std::system(cmd.c_str())), 0) << slurp(dir + "/out.txt");
        }
        const std::string a = slurp(dir + "/a.vcd");
        EXPECT_GT(a.size(), 10000u);
        EXPECT_TRUE(a == slurp(dir + "/b.vcd")) << "two runs of one scenario traced differently";
    }
    EXPECT_GE(examples, 2);
    std::filesystem::remove_all(dir);
}

// One error naming the file, the line and the key, exit status 2, and no
// board: no link offered, no trace written.
TEST(ScenarioRun, MalformedScenarioIsRefusedBeforeTheBoardStarts) {
    const std::string dir = e2e::temp_dir("scenario");
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir + "/bad.json") << "{\n  \"board\": {\n    \"stages\": {\"3\": {\"position\": \"middle\"}}\n  }\n}\n";
    const std::string cmd = e2e::board_sim_command() + " --usb-link none --uart1-link " + dir + "/tty --vcd " + dir +
                            "/trace.vcd --speed max --duration 1 --scenario " + dir + "/bad.json >" + dir +
                            "/out.txt 2>" + dir + "/err.txt";
    EXPECT_EQ(exit_status(std::system(cmd.c_str())), 2);
    EXPECT_EQ(slurp(dir + "/err.txt"),
              "board-sim: " + dir + "/bad.json:3: board.stages.3.position: expected an integer, got string\n");
    EXPECT_EQ(slurp(dir + "/out.txt"), "");
    EXPECT_FALSE(exists(dir + "/tty"));
    EXPECT_FALSE(exists(dir + "/trace.vcd"));
    std::filesystem::remove_all(dir);
}

// Control lines while board-sim runs: each answered, a refused one changing
// nothing, and the effect of the taken ones on the firmware's replies.
TEST(ScenarioRun, LiveControlAnswersAndTakesEffect) {
    const std::string dir = e2e::temp_dir("control");
    ASSERT_FALSE(dir.empty());
    const std::string link = dir + "/ttyUSART1", sock = dir + "/control";
    e2e::Process sim(e2e::board_sim({"--usb-link", "none", "--uart1-link", link, "--control", sock}), false);
    ASSERT_TRUE(e2e::wait_for_path(link, 10000));
    ASSERT_TRUE(e2e::wait_for_path(sock, 10000));
    Terminal t(link);
    ASSERT_TRUE(t.ok());
    Control c(sock);
    ASSERT_TRUE(c.ok());

    type_t_until_answered(t);
    ASSERT_NE(t.seen().find("\nT"), std::string::npos) << "the firmware never answered";
    EXPECT_EQ(c.send(R"({"stages": {"3": {"position": 0}}, "analog": {"power_supply": 1.65}})"), "ok");
    EXPECT_EQ(c.send(R"({"stages": {"4": {"position": "x"}}})"),
              "error: stages.4.position: expected an integer, got string");
    EXPECT_EQ(c.send("stage 4 to 0"), "error: not JSON: syntax error while parsing value - invalid literal; last read: 's'");
    // Refused whole: the fault in the same line is not injected.
    EXPECT_EQ(c.send(R"({"motors": {"4": {"fault": true}}, "stages": {"5": {}}})"),
              "error: stages.5: unknown key \"5\" (known here: 3..4)");
    EXPECT_EQ(c.send(R"({"at": 0.001, "motors": {"4": {"fault": true}}})").rfind("error: at: 0.001 is not between now (", 0),
              0u);

    // 1.65 V is 2048 counts, times 2 / 7. The firmware reads the converter's
    // buffer, which shows the new voltage from the scan after the change: a
    // 'p' typed within that scan's time of the control line (the loop can
    // answer the lines and take the 'p' in one slice) reads the old value.
    for (int i = 0; i < 10 && t.seen().find("585\np") == std::string::npos; ++i) {
        const size_t from = t.seen().size();
        t.type("p");
        t.wait_for_after("\np", from, 500);  // this 'p''s own reply
    }
    EXPECT_NE(t.seen().find("585\np"), std::string::npos) << t.seen();
    // Stage 3 on its - switch refuses a - move; stage 4 moves, no fault.
    EXPECT_NE(confirmed(t, "3-10", "Error! End-switch -\n").find("+move 3 to -10\nError! End-switch -\n"),
              std::string::npos)
        << t.seen();
    EXPECT_NE(confirmed(t, "4-5", "stop motor 4\n").find("+move 4 to -5\n\nstop motor 4\n"), std::string::npos)
        << t.seen();
    EXPECT_EQ(t.seen().find("overcurrent"), std::string::npos) << t.seen();

    EXPECT_EQ(sim.stop(SIGTERM, 5000), 0);
    EXPECT_FALSE(exists(sock)) << "board-sim leaves its control socket behind";
    std::filesystem::remove_all(dir);
}

// Fault keys through the control socket, with a program on the USB link:
// SPI1's select input pulled low fails the converter's reset sequence; with
// the cable pulled what the program types is lost, and once the cable is
// back and the device enumerated the port answers again, to the same
// program and to the next.
TEST(ScenarioRun, FaultKeysOverTheControlSocket) {
    const std::string dir = e2e::temp_dir("faults");
    ASSERT_FALSE(dir.empty());
    const std::string link = dir + "/ttyACM0", sock = dir + "/control";
    e2e::Process sim(e2e::board_sim({"--usb-link", link, "--control", sock}), false);
    ASSERT_TRUE(e2e::wait_for_path(link, 10000));
    ASSERT_TRUE(e2e::wait_for_path(sock, 10000));
    Control c(sock);
    ASSERT_TRUE(c.ok());
    {
        Terminal t(link);
        ASSERT_TRUE(t.ok());
        type_t_until_answered(t);
        ASSERT_NE(t.seen().find("\nT"), std::string::npos) << "the firmware never answered";
        wait_for_every_answer(t);
        EXPECT_EQ(c.send(R"({"spi": {"nss_low": true}})"), "ok");
        const size_t before = t.seen().size();
        t.type("i");
        EXPECT_EQ(t.wait_for("\ni", 3000).substr(before),
                  "SPI error: can't send reset sequence!\nADC signal is absent! Check connection.\ni");

        EXPECT_EQ(c.send(R"({"usb": {"plugged": false}})"), "ok");
        const size_t pulled = t.seen().size();
        t.type("T");
        EXPECT_EQ(t.wait_for("\nT", 300).substr(pulled), "") << "nothing comes back over a pulled cable";
        EXPECT_EQ(c.send(R"({"usb": {"plugged": true}})"), "ok");
        for (int i = 0; i < 20 && t.seen().find("connected\nu", pulled) == std::string::npos; ++i) {
            t.type("u");
            t.wait_for("connected\nu", 500);
        }
        // Only answers to the 'u's typed after the cable came back: the 'T'
        // typed while it was out never reached the device.
        const std::string after = t.seen().substr(pulled), reply = "\nUSB connected\nu";
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.size() % reply.size(), 0u) << after;
        for (size_t at = 0; at + reply.size() <= after.size(); at += reply.size())
            EXPECT_EQ(after.substr(at, reply.size()), reply) << after;
    }
    Terminal again(link);
    ASSERT_TRUE(again.ok());
    for (int i = 0; i < 20 && again.seen().find("connected\nu") == std::string::npos; ++i) {
        again.type("u");
        again.wait_for("connected\nu", 500);
    }
    EXPECT_NE(again.seen().find("\nUSB connected\nu"), std::string::npos) << again.seen();
    EXPECT_EQ(sim.stop(SIGTERM, 5000), 0);
    std::filesystem::remove_all(dir);
}

// 'T' typed on USART1 with --vcd: sigrok-cli's uart decoder reads the bytes
// on USART1_RX and the whole reply on USART1_TX from the trace. The program
// types while the board starts (the link is offered first), so the frames
// are counted from the firmware's first answer on: a frame typed before the
// board ran starts with the trace itself, at its first instant, where no
// decoder can see a start bit.
TEST(ScenarioRun, TraceOfUsart1DecodesToTheReply) {
    const std::string dir = e2e::temp_dir("vcd");
    ASSERT_FALSE(dir.empty());
    const std::string link = dir + "/ttyUSART1", vcd = dir + "/trace.vcd";
    e2e::Process sim(e2e::board_sim({"--usb-link", "none", "--uart1-link", link, "--vcd", vcd, "--vcd-pins",
                      "USART1_TX,USART1_RX,STEP_T,PC11"}),
                     false);
    ASSERT_TRUE(e2e::wait_for_path(link, 10000));
    Terminal t(link);
    ASSERT_TRUE(t.ok());
    type_t_until_answered(t);
    ASSERT_NE(t.seen().find("\nT"), std::string::npos) << "the firmware never answered";
    // The counted exchange: two commands on a running board.
    const size_t first_reply = t.seen().size();
    t.type("T");
    t.wait_for("T0 ", 3000);  // the handshake's echo, then the next reply
    t.type("u");
    const std::string reply = t.wait_for("\nu", 3000);
    ASSERT_EQ(reply.substr(reply.size() - 2), "\nu") << reply;
    ASSERT_EQ(reply.rfind("0 ", 0), 0u) << reply;
    EXPECT_EQ(sim.stop(SIGTERM, 5000), 0);

    const std::string head = slurp(vcd).substr(0, 400);
    EXPECT_NE(head.find("$timescale 1ns $end"), std::string::npos) << head;
    EXPECT_NE(head.find("$var wire 1 $ INIT $end"), std::string::npos) << "PC11 by its board name\n" << head;
    std::string errors;
    const std::string uart = "uart:baudrate=115200:tx=USART1_TX:rx=USART1_RX";
    const auto tx = e2e::sigrok_annotations(vcd, uart, "tx-data", &errors);
    const auto rx = e2e::sigrok_annotations(vcd, uart, "rx-data", &errors);
    EXPECT_EQ(errors, "");
    std::string sent;
    for (const auto &a : tx) sent += e2e::hex_bytes({a.text});
    EXPECT_EQ(sent, reply) << "every byte the terminal read, and nothing else";
    // The frames typed once the first answer was out.
    ASSERT_GT(tx.size(), first_reply);
    const uint64_t answered = tx[first_reply - 1].end;
    std::string typed;
    for (const auto &a : rx)
        if (a.start > answered) typed += e2e::hex_bytes({a.text});
    EXPECT_EQ(typed, "Tu");
    std::filesystem::remove_all(dir);
}

}  // namespace
