#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace e2e {

namespace {
std::vector<char *> c_argv(const std::vector<std::string> &argv) {
    std::vector<char *> v;
    for (const std::string &a : argv) v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}
// A shell word: the text in single quotes.
std::string quoted(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}
}  // namespace

std::string board_sim_image() {
    const char *image = std::getenv("BOARD_SIM_IMAGE");
    return image ? image : "";
}

std::vector<std::string> board_sim(const std::vector<std::string> &args) {
    std::vector<std::string> argv{BOARD_SIM};
    if (const std::string image = board_sim_image(); !image.empty()) {
        argv.push_back("--image");
        argv.push_back(image);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string board_sim_command() {
    std::string cmd;
    for (const std::string &a : board_sim({})) cmd += (cmd.empty() ? "" : " ") + quoted(a);
    return cmd;
}

Process::Process(const std::vector<std::string> &argv, bool on_pty) {
    auto args = c_argv(argv);
    if (on_pty) {
        winsize ws{24, 80, 0, 0};
        pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    } else {
        pid_ = fork();
    }
    if (pid_ == 0) {
        if (!on_pty) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
        }
        execv(args[0], args.data());
        // Reached only if execv fails; stop() then reports 127.
        _exit(127);
    }
    if (master_ >= 0) fcntl(master_, F_SETFL, O_NONBLOCK);
}

Process::~Process() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
}

void Process::type(const std::string &keys) {
    for (char c : keys) {
        if (write(master_, &c, 1) != 1) return;
    }
}

// Text accumulates over calls, so a needle already on the screen returns without reading.
const std::string &Process::wait_for(const std::string &needle, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (screen_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
        // Without a pty master_ is -1, which poll ignores: the loop just runs out its time.
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            char buf[512];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) {
                for (ssize_t i = 0; i < n; ++i)
                    if (!(drop_cr_ && buf[i] == '\r')) screen_.push_back(buf[i]);
            }
            else if (n == 0 || (n < 0 && errno != EAGAIN)) break;
        }
    }
    return screen_;
}

int Process::stop(int sig, int timeout_ms) {
    if (pid_ <= 0) return -1;
    // Signal 0 sends nothing, so stop(0, ms) only waits for the child to leave by itself.
    kill(pid_, sig);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // Once reaped, the pid may be reused; clearing it keeps the destructor from killing a
            // stranger.
            pid_ = -1;
            // Death by SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

std::string temp_dir(const std::string &tag) {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/e2e-" + tag + "-XXXXXX";
    // mkdtemp replaces the X's in place.
    return mkdtemp(tmpl.data()) ? tmpl : "";
}

bool wait_for_path(const std::string &path, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    struct stat st;
    // lstat looks at the link itself, so a dangling one counts.
    while (lstat(path.c_str(), &st) != 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool read_fd(int fd, std::string &got, const std::function<bool(const std::string &)> &done, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done(got)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, size_t(n));
    }
    return true;
}

bool read_until(int fd, std::string &got, const std::string &tail, int timeout_ms) {
    return read_fd(fd, got, [&](const std::string &s) { return s.ends_with(tail); }, timeout_ms);
}

std::string read_for(int fd, int ms) {
    std::string got;
    read_fd(fd, got, [](const std::string &) { return false; }, ms);
    return got;
}

std::string read_bytes(int fd, size_t want, int timeout_ms) {
    std::string got;
    read_fd(fd, got, [&](const std::string &s) { return s.size() >= want; }, timeout_ms);
    return got;
}

}  // namespace e2e
