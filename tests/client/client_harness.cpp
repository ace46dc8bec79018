#include "client_harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CLIENT_BIN
#error "CLIENT_BIN must name the client executable"
#endif

namespace client_test {
namespace {

// Only for waiting on output that is expected to come; nothing asserts on it.
constexpr auto kPatience = std::chrono::seconds(15);

void set_cloexec(int fd)
{
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

void set_nonblock(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::string escaped(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 32 || c >= 127) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return "\"" + out + "\"";
}

// In the launcher, between fork and exec: report and give up.
[[noreturn]] void die(const char *what)
{
    char msg[160];
    int n = snprintf(msg, sizeof msg, "client launcher: %s: %s\n", what, strerror(errno));
    ssize_t w = write(STDERR_FILENO, msg, n > 0 ? static_cast<size_t>(n) : 0);
    (void)w;
    _exit(kLauncherFailed);
}

void bind_fd(int fd, const char *target)
{
    char src[40];
    snprintf(src, sizeof src, "/proc/self/fd/%d", fd);
    if (mount(src, target, nullptr, MS_BIND, nullptr) < 0)
        die(target);
}

void make_file(const char *path)
{
    int fd = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        die(path);
    close(fd);
}

// Gives this process a private /dev: a tmpfs holding the host's /dev/pts,
// null and tty, and /dev/ttyACM0 as the test asks for it.
void private_dev(Port port, const char *port_slave)
{
    if (unshare(CLONE_NEWNS) < 0)
        die("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        die("make / private");
    int pts = open("/dev/pts", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int null = open("/dev/null", O_PATH | O_CLOEXEC);
    if (pts < 0 || null < 0)
        die("open /dev entries");
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") < 0)
        die("tmpfs on /dev");
    if (mkdir("/dev/pts", 0755) < 0)
        die("mkdir /dev/pts");
    bind_fd(pts, "/dev/pts");
    make_file("/dev/null");
    bind_fd(null, "/dev/null");
    if (mknod("/dev/tty", S_IFCHR | 0666, makedev(5, 0)) < 0)
        die("mknod /dev/tty");
    if (symlink("pts/ptmx", "/dev/ptmx") < 0)
        die("symlink /dev/ptmx");
    switch (port) {
    case Port::Pty:
        // By path: a descriptor opened before unshare() belongs to the old
        // namespace's mounts and cannot be the source of a bind mount here.
        make_file("/dev/ttyACM0");
        if (mount(port_slave, "/dev/ttyACM0", nullptr, MS_BIND, nullptr) < 0)
            die("bind the instrument's pty on /dev/ttyACM0");
        break;
    case Port::NotATerminal:
        make_file("/dev/ttyACM0");
        bind_fd(null, "/dev/ttyACM0");
        break;
    case Port::Missing:
        break;
    }
    close(pts);
    close(null);
}

// In the launcher: runs the traced child (stopped at its exec) up to its
// n-th system-call stop, sends it SIGTERM there and lets it go. Writes a
// StopReport to report_fd.
void sigterm_at_stop(pid_t child, int n, int report_fd)
{
    StopReport report;
    int st = 0;
    if (waitpid(child, &st, 0) != child || !WIFSTOPPED(st))
        die("trace: no stop at exec");
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) < 0)
        die("ptrace options");
    int count = 0, pass_on = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void *>(static_cast<long>(pass_on))) < 0)
            die("ptrace syscall");
        pass_on = 0;
        if (waitpid(child, &st, 0) != child)
            die("trace: waitpid");
        if (!WIFSTOPPED(st))
            break;  // it ended on its own before the n-th stop
        const int sig = WSTOPSIG(st);
        if (sig != (SIGTRAP | 0x80)) {
            pass_on = sig == SIGTRAP ? 0 : sig;  // a signal of its own: deliver it
            continue;
        }
        if (++count < n)
            continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/syscall", child);
        if (FILE *f = fopen(path, "r")) {
            if (fscanf(f, "%ld", &report.syscall) != 1)
                report.syscall = -1;
            fclose(f);
        }
        report.reached = true;
        // Queued while the child is stopped: taken as soon as it runs again.
        if (kill(child, SIGTERM) < 0 || ptrace(PTRACE_DETACH, child, nullptr, nullptr) < 0)
            die("send SIGTERM and detach");
        break;
    }
    ssize_t w = write(report_fd, &report, sizeof report);
    (void)w;
    if (!report.reached) {
        // The launcher's own wait must still see how it ended.
        if (WIFEXITED(st))
            _exit(WEXITSTATUS(st));
        _exit(WIFSIGNALED(st) ? 128 + WTERMSIG(st) : kLauncherFailed);
    }
}

}  // namespace

::testing::AssertionResult SameTermios(const termios &e, const termios &a)
{
    std::ostringstream diff;
    auto field = [&](const char *name, unsigned long ev, unsigned long av) {
        if (ev != av)
            diff << " " << name << ": expected 0" << std::oct << ev << " got 0" << av << std::dec;
    };
    field("c_iflag", e.c_iflag, a.c_iflag);
    field("c_oflag", e.c_oflag, a.c_oflag);
    field("c_cflag", e.c_cflag, a.c_cflag);
    field("c_lflag", e.c_lflag, a.c_lflag);
    field("c_line", e.c_line, a.c_line);
    for (size_t i = 0; i < NCCS; ++i) {
        std::string name = "c_cc[" + std::to_string(i) + "]";
        field(name.c_str(), e.c_cc[i], a.c_cc[i]);
    }
    field("ispeed", cfgetispeed(&e), cfgetispeed(&a));
    field("ospeed", cfgetospeed(&e), cfgetospeed(&a));
    if (diff.str().empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "termios differ:" << diff.str();
}

Terminals::Terminals()
{
    if (openpty(&con_master_, &con_slave_, nullptr, nullptr, nullptr) < 0 ||
        openpty(&port_master_, &port_slave_, nullptr, nullptr, nullptr) < 0) {
        ADD_FAILURE() << "openpty: " << strerror(errno);
        return;
    }
    for (int fd : {con_master_, con_slave_, port_master_, port_slave_})
        set_cloexec(fd);
    set_nonblock(con_master_);
    set_nonblock(port_master_);

    // The console passes output through unchanged, so the test sees the
    // client's bytes exactly; everything else keeps the pty's defaults.
    termios t;
    tcgetattr(con_slave_, &t);
    t.c_oflag &= ~OPOST;
    tcsetattr(con_slave_, TCSANOW, &t);
    tcgetattr(con_slave_, &console_before_);
    tcgetattr(port_slave_, &port_before_);

    char tmpl[] = "/tmp/client_test.XXXXXX";
    if (mkdtemp(tmpl))
        dir_ = tmpl;
    else
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
}

Terminals::~Terminals()
{
    if (launcher_ > 0 && !exited_) {
        if (client_ > 0)
            kill(client_, SIGKILL);
        kill(launcher_, SIGKILL);
        waitpid(launcher_, nullptr, 0);
    }
    for (int fd : {con_master_, con_slave_, port_master_, port_slave_, report_fd_})
        if (fd >= 0)
            close(fd);
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

void Terminals::start(const LaunchOptions &opts)
{
    std::vector<std::string> args = {CLIENT_BIN};
    args.insert(args.end(), opts.args.begin(), opts.args.end());
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    char port_name[64];
    ASSERT_EQ(ptsname_r(port_master_, port_name, sizeof port_name), 0);

    int pid_pipe[2];
    ASSERT_EQ(pipe2(pid_pipe, O_CLOEXEC), 0) << strerror(errno);

    launcher_ = fork();
    ASSERT_GE(launcher_, 0) << strerror(errno);
    if (launcher_ == 0) {
        // The launcher is a session leader with the console as controlling
        // terminal, like a login shell; the client runs as its child in a
        // foreground process group of its own, which is therefore not
        // orphaned and would really be stopped by an unhandled SIGTSTP.
        close(con_master_);
        close(port_master_);
        close(pid_pipe[0]);
        if (setsid() < 0)
            die("setsid");
        if (ioctl(con_slave_, TIOCSCTTY, 0) < 0)
            die("TIOCSCTTY");
        private_dev(opts.port, port_name);
        if (opts.ignore_hangup)
            signal(SIGHUP, SIG_IGN);  // kept by the client across exec

        pid_t child = fork();
        if (child < 0)
            die("fork");
        if (child == 0) {
            setpgid(0, 0);
            signal(SIGTTOU, SIG_IGN);
            tcsetpgrp(con_slave_, getpid());
            signal(SIGTTOU, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            int in = con_slave_;
            if (opts.stdin_null && (in = open("/dev/null", O_RDONLY)) < 0)
                die("open /dev/null");
            dup2(in, STDIN_FILENO);
            dup2(con_slave_, STDOUT_FILENO);
            dup2(con_slave_, STDERR_FILENO);
            if (opts.sigterm_at_stop > 0 && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0)
                die("ptrace traceme");
            execv(argv[0], argv.data());
            _exit(kExecFailed);
        }
        setpgid(child, child);
        ssize_t w = write(pid_pipe[1], &child, sizeof child);
        (void)w;
        if (opts.sigterm_at_stop > 0)
            sigterm_at_stop(child, opts.sigterm_at_stop, pid_pipe[1]);
        close(pid_pipe[1]);
        // Only the client keeps the console and the port open, so their
        // masters see end of file once it is gone.
        close(con_slave_);
        close(port_slave_);
        for (;;) {
            int st = 0;
            if (waitpid(child, &st, WUNTRACED) < 0) {
                if (errno == EINTR)
                    continue;
                die("waitpid");
            }
            if (WIFSTOPPED(st)) {
                kill(child, SIGKILL);
                waitpid(child, &st, 0);
                _exit(kClientStopped);
            }
            if (WIFEXITED(st))
                _exit(WEXITSTATUS(st));
            if (WIFSIGNALED(st))
                _exit(128 + WTERMSIG(st));
        }
    }

    close(pid_pipe[1]);
    // The client's console must end with the client, so the test drops its
    // own copy of the console slave; it keeps the port's to read settings.
    close(con_slave_);
    con_slave_ = -1;
    ssize_t n = read(pid_pipe[0], &client_, sizeof client_);
    if (n != sizeof client_)
        client_ = -1;
    if (opts.sigterm_at_stop > 0)
        report_fd_ = pid_pipe[0];
    else
        close(pid_pipe[0]);
}

StopReport Terminals::stop_report()
{
    StopReport r;
    if (report_fd_ < 0) {
        ADD_FAILURE() << "the client was not started traced";
        return r;
    }
    ssize_t n = read(report_fd_, &r, sizeof r);
    close(report_fd_);
    report_fd_ = -1;
    if (n != sizeof r) {
        ADD_FAILURE() << "the launcher gave no report of the traced stop";
        r = StopReport{};
    }
    return r;
}

void Terminals::hang_up_console()
{
    close(con_master_);
    con_master_ = -1;
}

bool Terminals::pump(int timeout_ms)
{
    pollfd fds[2] = {{con_master_, POLLIN, 0}, {port_master_, POLLIN, 0}};
    int r = poll(fds, 2, timeout_ms);
    if (r <= 0)
        return false;
    bool got = false;
    char buf[4096];
    for (auto &p : fds) {
        if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        ssize_t n = read(p.fd, buf, sizeof buf);
        if (n > 0) {
            (p.fd == con_master_ ? console_ : port_).append(buf, static_cast<size_t>(n));
            got = true;
        }
    }
    return got;
}

template <class Pred> bool Terminals::pump_until(Pred done)
{
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (!pump(20)) {
            // Nothing readable or the other side is closed: do not spin.
            usleep(1000);
        }
    }
    return true;
}

void Terminals::type(const std::string &keys)
{
    ssize_t n = write(con_master_, keys.data(), keys.size());
    ASSERT_EQ(n, static_cast<ssize_t>(keys.size())) << strerror(errno);
}

::testing::AssertionResult Terminals::console_shows(const std::string &text)
{
    size_t at = std::string::npos;
    bool ok = pump_until([&] {
        at = console_.find(text, console_seen_);
        return at != std::string::npos;
    });
    if (!ok)
        return ::testing::AssertionFailure()
               << "console never showed " << escaped(text) << "; it shows " << escaped(console_);
    console_seen_ = at + text.size();
    return ::testing::AssertionSuccess();
}

void Terminals::instrument_sends(const std::string &text)
{
    ssize_t n = write(port_master_, text.data(), text.size());
    ASSERT_EQ(n, static_cast<ssize_t>(text.size())) << strerror(errno);
}

::testing::AssertionResult Terminals::instrument_got(size_t n)
{
    if (pump_until([&] { return port_.size() >= n; }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "instrument got " << escaped(port_) << ", waited for " << n << " bytes";
}

void Terminals::unplug()
{
    close(port_master_);
    port_master_ = -1;
}

int Terminals::wait_exit()
{
    int st = 0;
    bool ended = pump_until([&] { return waitpid(launcher_, &st, WNOHANG) == launcher_; });
    if (!ended)
        return -1;
    exited_ = true;
    // Every copy of the console slave is closed now: the master reads the
    // rest of the output and then reports end of file.
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (con_master_ >= 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {con_master_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = read(con_master_, buf, sizeof buf);
        if (n > 0)
            console_.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EAGAIN)
            break;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

const std::string &Terminals::drain_port()
{
    // With the last slave closed the master reads what is left, then EIO.
    if (port_slave_ >= 0) {
        close(port_slave_);
        port_slave_ = -1;
    }
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (port_master_ >= 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {port_master_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = read(port_master_, buf, sizeof buf);
        if (n > 0)
            port_.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EAGAIN)
            break;
    }
    return port_;
}

void Terminals::send_signal(int signo)
{
    ASSERT_GT(client_, 0);
    ASSERT_EQ(kill(client_, signo), 0) << strerror(errno);
}

::testing::AssertionResult Terminals::running()
{
    int st = 0;
    if (launcher_ > 0 && !exited_ && waitpid(launcher_, &st, WNOHANG) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the client is not running";
}

termios Terminals::console_termios() const
{
    termios t{};
    tcgetattr(con_master_, &t);  // a pty master reports its slave's settings
    return t;
}

termios Terminals::port_termios() const
{
    termios t{};
    tcgetattr(port_master_, &t);
    return t;
}

::testing::AssertionResult Terminals::file_holds(const std::string &path, const std::string &expected)
{
    std::string got;
    auto read_all = [&] {
        std::ifstream f(path, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        got = s.str();
        return got == expected;
    };
    if (pump_until(read_all))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path << " holds " << escaped(got) << ", expected "
                                         << escaped(expected);
}

}  // namespace client_test
