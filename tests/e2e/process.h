// Child processes for end-to-end tests: a program on a pseudo-terminal (as a
// person at a terminal would run it) or a plain background program.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace e2e {

// board-sim's command line with `args`: the program, then `--image FILE` when
// the environment names an ARM image in BOARD_SIM_IMAGE (CTest sets it for the
// e2e-image label, so the same test runs the shipped firmware.elf), then args.
std::vector<std::string> board_sim(const std::vector<std::string> &args);
// The same as the start of a shell command ("board-sim [--image 'FILE']").
std::string board_sim_command();
// The image board_sim() runs, "" on the host backend.
std::string board_sim_image();

class Process {
public:
    // Starts argv; with a pty the child's stdin/stdout/stderr are its slave.
    Process(const std::vector<std::string> &argv, bool on_pty);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // Keystrokes (pty) - written to the terminal's input.
    void type(const std::string &keys);
    // Reads what the program showed until `needle` appears or timeout_ms pass;
    // returns everything shown so far.
    const std::string &wait_for(const std::string &needle, int timeout_ms);
    const std::string &screen() const { return screen_; }
    // A terminal that maps line feeds to CR LF (ONLCR, the default): keep the
    // screen without the carriage returns, so it reads as the program wrote it.
    void drop_carriage_returns() { drop_cr_ = true; }
    // Sends a signal and waits for the exit; returns the status, -1 on timeout.
    int stop(int sig, int timeout_ms);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::string screen_;
    bool drop_cr_ = false;
};

// Makes a new private folder for one test's links and files, e2e-<tag>-XXXXXX
// under $TMPDIR (or /tmp); returns its path, empty on failure.
std::string temp_dir(const std::string &tag);

// The whole content of a file ("" when it cannot be read).
std::string slurp(const std::string &path);
// Whether something (a file, a link, a socket) is at path.
bool exists(const std::string &path);

// Waits until path exists (a link board-sim creates); false on timeout.
bool wait_for_path(const std::string &path, int timeout_ms);

// Reading a link or a port opened O_NONBLOCK: appends what arrives on fd
// to got until `done` says so (true) or timeout_ms pass (false).
bool read_fd(int fd, std::string &got, const std::function<bool(const std::string &)> &done, int timeout_ms);
// Until got ends with tail.
bool read_until(int fd, std::string &got, const std::string &tail, int timeout_ms);
// Everything that arrives for ms milliseconds.
std::string read_for(int fd, int ms);
// Until `want` bytes have come (fewer on timeout).
std::string read_bytes(int fd, size_t want, int timeout_ms);

}  // namespace e2e
