// A terminal program between two pseudo-terminals (its console, and the
// instrument's port), measured from outside: CPU used while idle for 10 s, and
// the time from the instrument's first byte of 1 MiB to the last byte shown on
// the console.
//   terminal-bench COMMAND [ARG...]   ("{}" in an argument becomes the port's path)
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "proc_stats.h"

using bench::cpu_seconds;

namespace {

// Reads until the descriptor has nothing more to give and returns the bytes taken. It relies on
// O_NONBLOCK: an empty pty then makes read() return -1 and ends the loop, where a blocking one
// would wait here.
size_t drain(int fd) {
    char buf[65536];
    size_t total = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) total += size_t(n);
    return total;
}

}  // namespace

int main(int argc, char **argv) {
    const bench::Args cli(argc, argv, "terminal-bench COMMAND [ARG...]   (\"{}\" in an argument becomes the port's path)");
    if (argc < 2) cli.fail("COMMAND is needed");
    int port_m, port_s, con_m, con_s;
    if (openpty(&port_m, &port_s, nullptr, nullptr, nullptr) || openpty(&con_m, &con_s, nullptr, nullptr, nullptr)) {
        std::perror("openpty");
        return 1;
    }
    termios t;
    // Raw mode on the port's slave side keeps the line discipline from echoing the instrument's
    // bytes back or translating them.
    tcgetattr(port_s, &t);
    cfmakeraw(&t);
    tcsetattr(port_s, TCSANOW, &t);
    const std::string port = ttyname(port_s);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Only an argument that is exactly "{}" is replaced; "--port={}" goes through unchanged.
        if (a == "{}") a = port;
        args.push_back(a);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // TIOCSCTTY needs a session leader without a controlling terminal, so setsid() comes
        // first.
        setsid();
        ioctl(con_s, TIOCSCTTY, 0);
        dup2(con_s, 0);
        dup2(con_s, 1);
        dup2(con_s, 2);
        std::vector<char *> av;
        for (auto &a : args) av.push_back(a.data());
        av.push_back(nullptr);
        execvp(av[0], av.data());
        // Reached only if execvp fails; _exit leaves the stdio buffers copied from the parent
        // unflushed.
        _exit(127);
    }
    fcntl(con_m, F_SETFL, O_NONBLOCK);
    fcntl(port_m, F_SETFL, O_NONBLOCK);

    std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up
    drain(con_m);
    const double cpu0 = cpu_seconds(pid);
    // 100 waits of 100 ms make the 10 s; draining in between keeps output from filling a pty and
    // blocking the program.
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        drain(con_m);
        drain(port_m);
    }
    const double idle = cpu_seconds(pid) - cpu0;

    const size_t total = 1 << 20;
    std::string data(total, 'x');
    for (size_t i = 0; i < total; ++i) data[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[i % 36];
    size_t sent = 0, shown = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (shown < total) {
        // POLLOUT is requested only while data remain, since a writable port would otherwise wake
        // poll at once on every turn.
        pollfd p[2] = {{con_m, POLLIN, 0}, {port_m, sent < total ? short(POLLOUT) : short(0), 0}};
        // Five seconds without an event end the loop with shown below total, which gives exit
        // status 1.
        if (poll(p, 2, 5000) <= 0) break;
        if (p[1].revents & POLLOUT) {
            // A write may be short, so sent advances by what was accepted.
            const ssize_t n = write(port_m, data.data() + sent, std::min<size_t>(4096, total - sent));
            if (n > 0) sent += size_t(n);
        }
        if (p[0].revents & POLLIN) shown += drain(con_m);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s: idle CPU over 10 s: %.3f s; 1 MiB shown in %.3f s (%zu of %zu bytes)\n", args[0].c_str(), idle,
                secs, shown, total);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return shown >= total ? 0 : 1;
}
