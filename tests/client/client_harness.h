// Runs the real client binary between two pseudo-terminals: pty A is its
// console (stdin, stdout, stderr and controlling terminal), pty B stands in
// for the instrument, its slave bind-mounted onto /dev/ttyACM0 inside a
// private mount namespace so that nothing outside the test sees it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>
#include <termios.h>
#include <vector>

namespace client_test {

// What /dev/ttyACM0 is inside the client's namespace.
enum class Port { Pty, Missing, NotATerminal };

struct LaunchOptions {
    std::vector<std::string> args;  // command-line arguments after the program name
    Port port = Port::Pty;
    bool stdin_null = false;        // stdin from /dev/null instead of the console
    bool ignore_hangup = false;     // SIGHUP ignored, as under nohup
    // When above 0: the client runs traced from its exec on, and at its N-th
    // system-call stop (entries and exits counted alike) it is sent SIGTERM
    // and let go.
    int sigterm_at_stop = 0;
};

// What the launcher found at the stop where it sent SIGTERM.
struct StopReport {
    bool reached = false;  // false: the client ended before that many stops
    long syscall = -1;     // the client's system call there (its own ABI's number)
};

// Launcher exit codes that no run of the client produces by itself.
constexpr int kLauncherFailed = 126;  // namespace or device set-up failed
constexpr int kExecFailed = 127;
constexpr int kClientStopped = 199;   // the client was stopped by a signal

// Everything the console shows before the main loop starts.
inline const std::string kBanner = "\nOpen port...\n OK\nGet current settings...\n OK\n";

::testing::AssertionResult SameTermios(const termios &expected, const termios &actual);

class Terminals {
public:
    Terminals();
    ~Terminals();
    Terminals(const Terminals &) = delete;
    Terminals &operator=(const Terminals &) = delete;

    void start(const LaunchOptions &opts = {});

    // Console side: keys typed and what the screen shows.
    void type(const std::string &keys);
    // Waits until `text` shows on the console after what an earlier call found.
    ::testing::AssertionResult console_shows(const std::string &text);
    const std::string &console() const { return console_; }

    // Instrument side.
    void instrument_sends(const std::string &text);
    // Waits until the instrument has received at least `n` bytes in all.
    ::testing::AssertionResult instrument_got(size_t n);
    const std::string &port_input() const { return port_; }
    void unplug();  // closes the instrument's end: the port hangs up
    void hang_up_console();  // closes the console's far end, as a closed terminal window
    // After start() with sigterm_at_stop: where the signal went in.
    StopReport stop_report();

    // Waits for the client to end and collects the rest of its console
    // output. Returns the exit status, or -1 if it did not end in time.
    int wait_exit();
    // After the client has ended: everything it ever wrote to the port.
    const std::string &drain_port();

    void send_signal(int signo);
    ::testing::AssertionResult running();

    termios console_termios() const;
    termios port_termios() const;
    termios console_before() const { return console_before_; }
    termios port_before() const { return port_before_; }

    // Waits until the file at `path` holds exactly `expected`.
    ::testing::AssertionResult file_holds(const std::string &path, const std::string &expected);
    std::string dir() const { return dir_; }

private:
    bool pump(int timeout_ms);
    template <class Pred> bool pump_until(Pred done);

    int con_master_ = -1, con_slave_ = -1;
    int port_master_ = -1, port_slave_ = -1;
    termios console_before_{}, port_before_{};
    pid_t launcher_ = -1;  // session leader that forks and watches the client
    pid_t client_ = -1;
    int report_fd_ = -1;   // the launcher's report of the traced stop
    bool exited_ = false;
    std::string console_, port_;
    size_t console_seen_ = 0;
    std::string dir_;
};

}  // namespace client_test
