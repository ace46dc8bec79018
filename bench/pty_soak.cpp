// Memory soak of board-sim itself: at full speed with a program holding its USB port
// open and replies flowing, for many virtual hours. Prints board-sim's
// resident memory at every virtual hour, read from the replies' own time
// stamps, so the figure belongs to the instrument's clock, not the wall's.
//   pty-soak BOARD_SIM [virtual hours, default 24] [report every N virtual minutes, default 60]
//
// The program on the port sends 'T' and waits for its reply, then 'u' and
// its reply, over and over: the firmware answers on USB while the step clocks
// and SysTick run, so the host's transfers, the bridge and the firmware's
// buffers all work for the whole run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench_args.h"
#include "proc_stats.h"

using bench::resident_kib;

namespace {

[[noreturn]] void die(const char *what) {
    std::perror(what);
    std::exit(1);
}

// Reads from fd until `tail` ends what was read or timeout_ms pass.
bool read_until(int fd, std::string &got, const std::string &tail, int timeout_ms) {
    got.clear();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < tail.size() || got.compare(got.size() - tail.size(), tail.size(), tail) != 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0) continue;
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, size_t(n));
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const bench::Args args(argc, argv,
                           "pty-soak BOARD_SIM [virtual hours, default 24] [minutes between reports, default 60]");
    if (argc < 2) args.fail("BOARD_SIM is needed");
    const double hours = args.number(2, 24.0, 0.0001, 1e5);
    const double every = args.number(3, 60.0, 0.001, 1e7);  // virtual minutes
    char dir[] = "/tmp/soak-XXXXXX";
    if (!mkdtemp(dir)) die("mkdtemp");
    const std::string link = std::string(dir) + "/ttyACM0";
    const std::string duration = std::to_string(long(hours * 3600) + 5);

    const pid_t sim = fork();
    if (sim < 0) die("fork");
    if (sim == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(argv[1], argv[1], "--speed", "max", "--usb-link", link.c_str(), "--duration", duration.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (access(link.c_str(), F_OK) == 0) fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    }
    if (fd < 0) die("open the USB link");
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(fd, TCSANOW, &t);

    std::printf("virtual min  resident KiB  commands  wall s\n");
    std::fflush(stdout);
    const auto wall0 = std::chrono::steady_clock::now();
    unsigned long commands = 0;
    double next_report = 0;  // virtual minutes
    std::string got;
    int status = 0;
    while (next_report <= hours * 60 + 1e-9) {
        // "<wraps> <ms>\nT": the firmware's millisecond counter is the virtual clock.
        if (write(fd, "T", 1) != 1) die("write");
        if (!read_until(fd, got, "\nT", 10000)) {
            std::fprintf(stderr, "pty-soak: no reply to 'T' (got \"%s\")\n", got.c_str());
            status = 1;
            break;
        }
        unsigned long wraps = 0, ms = 0;
        const size_t start = got.rfind('\n', got.size() - 3);
        std::sscanf(got.c_str() + (start == std::string::npos ? 0 : start + 1), "%lu %lu", &wraps, &ms);
        if (write(fd, "u", 1) != 1) die("write");
        if (!read_until(fd, got, "\nu", 10000)) {
            std::fprintf(stderr, "pty-soak: no reply to 'u'\n");
            status = 1;
            break;
        }
        commands += 2;
        const double virtual_minutes = (double(wraps) * 4294967296.0 + double(ms)) / 6e4;
        if (virtual_minutes >= next_report) {
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
            std::printf("%11.0f  %12ld  %8lu  %6.0f\n", next_report, resident_kib(sim), commands, wall);
            std::fflush(stdout);
            next_report += every;
        }
    }
    close(fd);
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    rmdir(dir);
    return status;
}
