// Black-box tests of the client program: it runs for real with a pty as its
// console and another pty as the instrument on /dev/ttyACM0; the test types
// on the one and plays the instrument on the other.
#include "client_harness.h"

#include <csignal>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace client_test {
namespace {

class Client : public ::testing::Test {
protected:
    // Waits until the main loop runs (signal handlers are in place by then)
    // by having the instrument say something and seeing it on the screen.
    void start_and_sync(const LaunchOptions &opts = {})
    {
        t.start(opts);
        ASSERT_TRUE(t.console_shows(kBanner));
        t.instrument_sends("ready!\n");
        ASSERT_TRUE(t.console_shows("ready!\n"));
    }

    void expect_settings_restored()
    {
        EXPECT_TRUE(SameTermios(t.console_before(), t.console_termios())) << "console";
        EXPECT_TRUE(SameTermios(t.port_before(), t.port_termios())) << "port";
    }

    Terminals t;
};

TEST_F(Client, KeysGoOutOneByOneAsTypedAndRepliesShowAsTheyArrive)
{
    struct Step {
        std::string key;    // written to the console
        char sent;          // byte the instrument must receive for it
        std::string reply;  // the instrument's answer
    };
    // Enter reaches the console as CR, which the console turns into LF.
    const std::vector<Step> steps = {
        {"x", 'x', ""},       {"1", '1', ""}, {"0", '0', ""}, {"0", '0', ""},
        {"\r", '\n', "100"},  {"+", '+', ""}, {"\r", '\n', "\nperiod 100 set\n+x"},
    };
    t.start();
    ASSERT_TRUE(t.console_shows(kBanner));
    std::string sent, shown;
    for (const Step &s : steps) {
        t.type(s.key);
        sent += s.sent;
        ASSERT_TRUE(t.instrument_got(sent.size()));
        ASSERT_EQ(t.port_input(), sent) << "after typing " << sent.size() << " keys";
        if (!s.reply.empty()) {
            t.instrument_sends(s.reply);
            ASSERT_TRUE(t.console_shows(s.reply));
            shown += s.reply;
        }
    }
    t.type("q");
    EXPECT_EQ(t.wait_exit(), 0);
    // No local echo of the keys: the screen holds only the program's lines
    // and the instrument's text.
    EXPECT_EQ(t.console(), kBanner + shown + "Exit! (0)\n");
    EXPECT_EQ(t.drain_port(), "x100\n+\n");
}

TEST_F(Client, NulAndQuitKeysAreNotSentOtherKeysAre)
{
    t.start();
    ASSERT_TRUE(t.console_shows(kBanner));
    t.type(std::string(1, '\0'));
    t.type("h");
    ASSERT_TRUE(t.instrument_got(1));
    EXPECT_EQ(t.port_input(), "h");
    t.instrument_sends("2013\nh");
    ASSERT_TRUE(t.console_shows("2013\nh"));
    t.type("q");
    EXPECT_EQ(t.wait_exit(), 0);
    EXPECT_EQ(t.drain_port(), "h");
    EXPECT_EQ(t.console(), kBanner + "2013\nhExit! (0)\n");
}

TEST_F(Client, SetsUpConsoleAndPortWhileRunningAndRestoresBothOnQuit)
{
    start_and_sync();
    termios con = t.console_termios();
    termios want_con = t.console_before();
    want_con.c_lflag &= ~(ICANON | ECHO);
    EXPECT_TRUE(SameTermios(want_con, con)) << "console while running";

    termios port = t.port_termios();
    const termios before = t.port_before();
    EXPECT_EQ(port.c_oflag, 0u);
    EXPECT_EQ(port.c_lflag, 0u);
    EXPECT_EQ(port.c_cflag, static_cast<tcflag_t>(B115200 | CS8 | CREAD | CLOCAL));
    EXPECT_EQ(port.c_iflag, before.c_iflag);
    EXPECT_EQ(port.c_line, before.c_line);
    EXPECT_EQ(port.c_cc[VMIN], 0);
    EXPECT_EQ(port.c_cc[VTIME], 5);
    for (size_t i = 0; i < NCCS; ++i) {
        if (i != VMIN && i != VTIME) {
            EXPECT_EQ(port.c_cc[i], before.c_cc[i]) << "c_cc[" << i << "]";
        }
    }

    t.type("q");
    EXPECT_EQ(t.wait_exit(), 0);
    expect_settings_restored();
}

struct StopCase {
    const char *name;
    int signo;         // sent with kill(), or 0
    const char *keys;  // typed on the console instead, when set
    int status;
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class ClientStop : public Client, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ClientStop, ExitsWithSignalNumberAndRestoresSettings)
{
    const StopCase &c = GetParam();
    start_and_sync();
    if (c.keys)
        t.type(c.keys);
    else
        t.send_signal(c.signo);
    EXPECT_EQ(t.wait_exit(), c.status);
    EXPECT_EQ(t.console(), kBanner + "ready!\nExit! (" + std::to_string(c.status) + ")\n");
    expect_settings_restored();
    EXPECT_EQ(t.drain_port(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, ClientStop,
                         ::testing::Values(StopCase{"SIGINT", SIGINT, nullptr, 2},
                                           StopCase{"SIGTERM", SIGTERM, nullptr, 15},
                                           StopCase{"CtrlC", 0, "\x03", 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// Under nohup the console's hang-up sends no signal, and from then on the
// console reports end of input on every wait. The program ends then as on
// 'q', with the port's settings given back, instead of spinning on it.
TEST_F(Client, EndsAsOnQuitWhenItsConsoleGoesAwayWithHangupIgnored)
{
    LaunchOptions opts;
    opts.ignore_hangup = true;
    start_and_sync(opts);
    t.hang_up_console();
    EXPECT_EQ(t.wait_exit(), 0);
    EXPECT_TRUE(SameTermios(t.port_before(), t.port_termios())) << "port";
    EXPECT_EQ(t.drain_port(), "");
}

// SIGTERM delivered at every system call of the start-up, from the exec to
// the main loop's first wait: whichever point it hits, the program either
// ends before it has touched the console (killed, status 128 + 15, nothing
// shown) or runs the exit sequence (status 15), and the console and the port
// have their settings back either way.
TEST(ClientStartUp, SigtermAtAnyPointOfStartUpLeavesConsoleAndPortAsTheyWere)
{
    constexpr long kSelect = 23, kPselect6 = 270;  // x86-64 numbers of the main loop's wait
    constexpr int kMostStops = 2000;
    int killed = 0, exit_sequence = 0;
    bool main_loop = false;
    for (int n = 1; n <= kMostStops && !main_loop; ++n) {
        Terminals t;
        LaunchOptions opts;
        opts.sigterm_at_stop = n;
        t.start(opts);
        const StopReport r = t.stop_report();
        ASSERT_TRUE(r.reached) << "the client ended on its own before stop " << n;
        SCOPED_TRACE(::testing::Message() << "SIGTERM at stop " << n << ", system call " << r.syscall);
        main_loop = r.syscall == kSelect || r.syscall == kPselect6;
        const int status = t.wait_exit();
        if (status == 128 + SIGTERM) {
            ++killed;
            EXPECT_EQ(t.console(), "") << "killed after it had started on the console";
        } else {
            ++exit_sequence;
            EXPECT_EQ(status, SIGTERM);
            const std::string tail = "Exit! (15)\n";
            EXPECT_TRUE(t.console().size() >= tail.size() &&
                        t.console().compare(t.console().size() - tail.size(), tail.size(), tail) == 0)
                << t.console();
        }
        EXPECT_TRUE(SameTermios(t.console_before(), t.console_termios())) << "console";
        EXPECT_TRUE(SameTermios(t.port_before(), t.port_termios())) << "port";
        if (::testing::Test::HasFailure())
            return;
    }
    EXPECT_TRUE(main_loop) << "the main loop's wait never came within " << kMostStops << " stops";
    // The sweep spans both outcomes: it started before the set-up and ended in the loop.
    EXPECT_GT(killed, 0);
    EXPECT_GT(exit_sequence, 0);
}

TEST_F(Client, IgnoresQuitAndStopSignalsAndKeepsWorking)
{
    start_and_sync();
    t.send_signal(SIGQUIT);
    t.send_signal(SIGTSTP);
    t.type("\x1c\x1a");  // Ctrl-\ and Ctrl-Z: the console turns them into signals
    t.type("h");
    ASSERT_TRUE(t.instrument_got(1));
    EXPECT_EQ(t.port_input(), "h");
    t.instrument_sends("h");
    ASSERT_TRUE(t.console_shows("h"));
    EXPECT_TRUE(t.running());
    t.type("q");
    EXPECT_EQ(t.wait_exit(), 0);
    EXPECT_EQ(t.console(), kBanner + "ready!\nhExit! (0)\n");
}

// ---- log file ----------------------------------------------------------

struct Step {
    enum Kind { Key, Send } kind;
    std::string text;
};
Step key(const char *k) { return {Step::Key, k}; }
Step send(const std::string &s) { return {Step::Send, s}; }

struct LogCase {
    const char *name;
    std::string existing;  // file content before the run
    std::vector<Step> steps;
    std::string logged;    // what the run adds to the file
};

std::string long_monitoring_text()
{
    std::string s;
    for (int i = 0; s.size() < 3000; ++i)
        s += "T=" + std::to_string(1000 + i) + " 24.5 24.7 25.1\n";
    return s + "partial";
}

void PrintTo(const LogCase &c, std::ostream *os) { *os << c.name; }

class ClientLog : public Client, public ::testing::WithParamInterface<LogCase> {};

TEST_P(ClientLog, FileGetsInstrumentTextWithoutTheEchoOfThePendingKey)
{
    const LogCase &c = GetParam();
    const std::string path = t.dir() + "/log.txt";
    if (!c.existing.empty()) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(c.existing.c_str(), f);
        fclose(f);
    }
    LaunchOptions opts;
    opts.args = {path};
    t.start(opts);
    ASSERT_TRUE(t.console_shows(kBanner));
    std::string typed, shown;
    for (const Step &s : c.steps) {
        if (s.kind == Step::Key) {
            t.type(s.text);
            typed += s.text;
            ASSERT_TRUE(t.instrument_got(typed.size()));
        } else {
            t.instrument_sends(s.text);
            ASSERT_TRUE(t.console_shows(s.text));
            shown += s.text;
        }
    }
    // The file is unbuffered: the text is there while the program runs.
    EXPECT_TRUE(t.file_holds(path, c.existing + c.logged));
    t.type("q");
    EXPECT_EQ(t.wait_exit(), 0);
    EXPECT_EQ(t.console(), kBanner + shown + "Exit! (0)\n");
    EXPECT_TRUE(t.file_holds(path, c.existing + c.logged));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientLog,
    ::testing::Values(
        LogCase{"EchoAloneLeavesNothing", "", {key("M"), send("M")}, ""},
        LogCase{"StateLineWithoutTrailingEcho", "", {key("t"), send("shutter opened\nt")},
                "shutter opened\n"},
        LogCase{"PendingKeySurvivesAcrossChunks", "",
                {key("t"), send("shutter opened\n"), send("t")}, "shutter opened\n"},
        LogCase{"EchoAndItsLineFeedOpeningTextAreSkipped", "", {key("h"), send("h\n2013\n")},
                "2013\n"},
        LogCase{"EchoBetweenLinesIsSkipped", "", {key("c"), send("busy\nc\nclosed\n")},
                "busy\nclosed\n"},
        LogCase{"OnlyOneEchoIsSkipped", "", {key("t"), send("t"), send("t\n")}, "t\n"},
        LogCase{"LatestKeyIsThePendingOne", "", {key("a"), key("b"), send("a\n")}, "a\n"},
        LogCase{"LastPieceGetsALineFeedWhileAKeyIsPending", "", {key("T"), send("12345")},
                "12345\n"},
        LogCase{"NoKeyPendingCopiesByteForByte", "", {send(long_monitoring_text())},
                long_monitoring_text()},
        LogCase{"AppendsToExistingFile", "earlier run\n", {key("M"), send("M\nmonitoring on\n")},
                "monitoring on\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Client, TwoArgumentsWriteNoFileAndSayNothing)
{
    const std::string a = t.dir() + "/a.txt", b = t.dir() + "/b.txt";
    LaunchOptions opts;
    opts.args = {a, b};
    t.start(opts);
    ASSERT_TRUE(t.console_shows(kBanner));
    t.instrument_sends("T=1000\n");
    ASSERT_TRUE(t.console_shows("T=1000\n"));
    t.type("q");
    EXPECT_EQ(t.wait_exit(), 0);
    EXPECT_EQ(t.console(), kBanner + "T=1000\nExit! (0)\n");
    EXPECT_NE(access(a.c_str(), F_OK), 0);
    EXPECT_NE(access(b.c_str(), F_OK), 0);
}

// ---- failures ----------------------------------------------------------

struct FailCase {
    const char *name;
    std::vector<std::string> args;  // file names, relative to the test's directory
    Port port;
    bool stdin_null;
    bool unplug;              // hang up the instrument once the loop runs
    std::string output;       // everything the console shows
    int status;
    bool settings_restored;   // console and port as before afterwards
};

void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class ClientFailure : public Client, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ClientFailure, GivesMessageAndStatus)
{
    const FailCase &c = GetParam();
    LaunchOptions opts;
    for (const auto &a : c.args)
        opts.args.push_back(t.dir() + a);
    opts.port = c.port;
    opts.stdin_null = c.stdin_null;
    t.start(opts);
    if (c.unplug) {
        ASSERT_TRUE(t.console_shows(kBanner));
        t.unplug();
    }
    EXPECT_EQ(t.wait_exit(), c.status);
    EXPECT_EQ(t.console(), c.output);
    if (c.settings_restored) {
        EXPECT_TRUE(SameTermios(t.console_before(), t.console_termios())) << "console";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClientFailure,
    ::testing::Values(
        FailCase{"OutputFileCannotBeOpened", {"/missing/log.txt"}, Port::Pty, false, false,
                 "Can't open output file: No such file or directory\n", 255, true},
        FailCase{"ConsoleSettingsCannotBeApplied", {}, Port::Pty, true, false, "Exit! (-2)\n",
                 254, true},
        FailCase{"PortMissing", {}, Port::Missing, false, false,
                 "\nOpen port...\nCan't use port /dev/ttyACM0\nExit! (1)\n", 1, true},
        FailCase{"PortIsNotATerminal", {}, Port::NotATerminal, false, false,
                 "\nOpen port...\n OK\nGet current settings...\n", 255, true},
        FailCase{"InstrumentUnplugged", {}, Port::Pty, false, true,
                 kBanner + "USB error or disconnected!\nExit! (1)\n", 1, true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace client_test
