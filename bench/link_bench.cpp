// board-sim's two links measured from outside, as a program on the ptys sees
// them (a normal 64-bit program driving board-sim):
//   link-bench BOARD_SIM idle              CPU over 10 s at realtime with nothing
//                                          attached, then with both links held open
//   link-bench BOARD_SIM latency [N]       'T' round trips on the USB link at
//                                          realtime: min, median, 99th, max
//   link-bench BOARD_SIM storm [SECONDS] [realtime|max]
//                                          both links flooded with seeded random
//                                          commands as fast as they take them,
//                                          every reply checked in order
// Each run prints board-sim's resident memory (now and peak) at its end.
//
// The storm's commands have replies that can be predicted byte for byte: on
// the USB link 'T' (a time line), 'u' (the connection line) and bytes that are
// no command ('?'); on USART1 only bytes that are no command and NULs (ignored),
// so that the line out carries no more than the line in. A reply missing,
// changed or out of order stops the check at that point.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "proc_stats.h"

using bench::cpu_ns;
using bench::status_field;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char *what) {
    std::perror(what);
    std::exit(1);
}

// board-sim in a folder of its own with both links.
struct Sim {
    pid_t pid = -1;
    std::string dir, usb, uart;
    Sim(const char *bin, const char *speed) {
        char d[] = "/tmp/link-bench-XXXXXX";
        if (!mkdtemp(d)) die("mkdtemp");
        dir = d;
        usb = dir + "/ttyACM0";
        uart = dir + "/ttyUSART1";
        pid = fork();
        if (pid < 0) die("fork");
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(bin, bin, "--usb-link", usb.c_str(), "--uart1-link", uart.c_str(), "--speed", speed, nullptr);
            _exit(127);
        }
        for (int i = 0; i < 200 && (access(usb.c_str(), F_OK) || access(uart.c_str(), F_OK)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // enumeration
    }
    ~Sim() {
        std::printf("board-sim resident memory: %ld KiB, peak %ld KiB\n", status_field(pid, "VmRSS"),
                    status_field(pid, "VmHWM"));
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        unlink(usb.c_str());
        unlink(uart.c_str());
        rmdir(dir.c_str());
    }
};

int open_raw(const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) die(path.c_str());
    termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

size_t drain(int fd, std::string *into = nullptr) {
    char buf[65536];
    size_t total = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        total += size_t(n);
        if (into) into->append(buf, size_t(n));
    }
    return total;
}

int idle(const char *bin) {
    Sim sim(bin, "realtime");
    auto measure = [&](const char *what) {
        const long long c0 = cpu_ns(sim.pid);
        const long s0 = status_field(sim.pid, "voluntary_ctxt_switches");
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double used = double(cpu_ns(sim.pid) - c0) * 1e-9;
        const long sw = status_field(sim.pid, "voluntary_ctxt_switches") - s0;
        std::printf("idle at realtime, %s: %.1f ms of CPU over 10 s (%.2f %% of a core), %ld context switches/s\n",
                    what, used * 1e3, used * 10, sw / 10);
    };
    measure("nothing attached");
    const int usb = open_raw(sim.usb), uart = open_raw(sim.uart);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    drain(usb);
    drain(uart);
    measure("both links held open");
    close(usb);
    close(uart);
    return 0;
}

int latency(const char *bin, int count) {
    Sim sim(bin, "realtime");
    const int fd = open_raw(sim.usb);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    drain(fd);
    std::vector<double> us;
    for (int i = 0; i < count; ++i) {
        std::string got;
        const auto t0 = Clock::now();
        if (write(fd, "T", 1) != 1) die("write");
        while (got.size() < 2 || got.compare(got.size() - 2, 2, "\nT") != 0) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) {
                std::fprintf(stderr, "link-bench: no reply to T\n");
                return 1;
            }
            drain(fd, &got);
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(7 + i % 13));  // not in step with any slice
    }
    close(fd);
    std::sort(us.begin(), us.end());
    std::printf("'T' round trip on the USB link, %d times: min %.0f us, median %.0f us, 99th %.0f us, max %.0f us\n",
                count, us.front(), us[us.size() / 2], us[us.size() * 99 / 100], us.back());
    return 0;
}

// One link of the storm: what was sent, what the replies must be, what came.
struct Flow {
    const char *name = "";
    int fd = -1;
    std::string alphabet;
    std::string expect;  // replies to come, in order ('#' stands for a time line), from `at` on
    size_t at = 0;
    size_t sent = 0, received = 0, checked = 0;
    std::string pending;  // received bytes not yet matched
    bool broken = false;

    void queue_reply(char c) {
        switch (c) {
        case 'T': expect += "#T"; break;
        case 'u': expect += "\nUSB connected\nu"; break;
        case '\0': break;
        default: expect += '?'; break;
        }
    }
    // Matches what arrived against what must come; a time line is
    // "digits blank digits line feed". Matched replies are dropped in bulk,
    // so that the check keeps up with the link.
    void check() {
        size_t i = 0;
        while (!broken && at < expect.size() && i < pending.size()) {
            if (expect[at] == '#') {
                const size_t nl = pending.find('\n', i);
                if (nl == std::string::npos) break;
                const std::string line = pending.substr(i, nl - i);
                const size_t sp = line.find(' ');
                if (sp == std::string::npos || sp == 0 || sp + 1 >= line.size() ||
                    line.find_first_not_of("0123456789 ") != std::string::npos) {
                    broken = true;
                    std::printf("%s: not a time line after %zu checked bytes: %s\n", name, checked, line.c_str());
                    break;
                }
                checked += nl + 1 - i;
                i = nl + 1;
                ++at;
                continue;
            }
            if (pending[i] != expect[at]) {
                broken = true;
                std::printf("%s: reply differs after %zu checked bytes: got %s, want %s\n", name, checked,
                            pending.substr(i, 40).c_str(), expect.substr(at, 40).c_str());
                break;
            }
            ++i;
            ++checked;
            ++at;
        }
        pending.erase(0, i);
        if (at > 65536) {
            expect.erase(0, at);
            at = 0;
        }
    }
    size_t missing() const { return expect.size() - at; }
};

int storm(const char *bin, double seconds, const char *speed) {
    Sim sim(bin, speed);
    Flow flows[2];
    flows[0].name = "USB";
    flows[0].fd = open_raw(sim.usb);
    flows[0].alphabet = "TTTTuuQQ!#";
    flows[1].name = "USART1";
    flows[1].fd = open_raw(sim.uart);
    flows[1].alphabet = std::string("QQQQ!!#~") + std::string(2, '\0');
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (Flow &f : flows) drain(f.fd);
    // One writer and one reader per link, so that the reader is never held
    // up by the writer or by the other link.
    std::mutex lock;
    std::atomic<bool> writing{true}, reading{true};
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        Flow &f = flows[i];
        threads.emplace_back([&, i] {
            std::mt19937 rng(20261220 + i);
            char buf[256];
            while (Clock::now() < end) {
                pollfd p{f.fd, POLLOUT, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                const size_t n = 1 + rng() % sizeof buf;
                for (size_t k = 0; k < n; ++k) buf[k] = f.alphabet[rng() % f.alphabet.size()];
                std::lock_guard<std::mutex> g(lock);  // the replies are queued before they can come
                const ssize_t w = write(f.fd, buf, n);
                for (ssize_t k = 0; k < w; ++k) f.queue_reply(buf[k]);
                if (w > 0) f.sent += size_t(w);
            }
        });
        threads.emplace_back([&] {
            std::string got;
            while (reading) {
                pollfd p{f.fd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                got.clear();
                const size_t n = drain(f.fd, &got);
                std::lock_guard<std::mutex> g(lock);
                f.received += n;
                f.pending += got;
                f.check();
            }
        });
    }
    threads[0].join();
    threads[2].join();
    writing = false;
    // What is still on its way: wait until nothing more comes for 3 s (at
    // most 30 s: a link that queued far more than its line carries is cut off).
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    size_t last = 0;
    for (auto quiet = Clock::now(); Clock::now() - quiet < std::chrono::seconds(3) && Clock::now() < give_up;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard<std::mutex> g(lock);
        if (flows[0].received + flows[1].received != last) quiet = Clock::now();
        last = flows[0].received + flows[1].received;
    }
    reading = false;
    threads[1].join();
    threads[3].join();
    int status = 0;
    for (Flow &f : flows) {
        std::printf("%s storm (%s, %.0f s): %zu bytes in, %zu bytes out, %zu replies' bytes still missing%s\n", f.name,
                    speed, seconds, f.sent, f.received, f.missing(), f.broken ? ", replies broken" : "");
        if (f.broken || f.missing()) status = 1;
        close(f.fd);
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    const bench::Args args(argc, argv, "link-bench BOARD_SIM idle | latency [N] | storm [SECONDS] [realtime|max]");
    if (argc < 3) args.fail("BOARD_SIM and a measurement are needed");
    signal(SIGPIPE, SIG_IGN);
    const std::string what = argv[2];
    if (what == "idle") return idle(argv[1]);
    if (what == "latency") return latency(argv[1], int(args.number(3, 200, 1, 1e6)));
    if (what == "storm") {
        if (argc > 4 && std::strcmp(argv[4], "max") != 0) args.word(4, "realtime");
        return storm(argv[1], args.number(3, 180, 0.001, 1e6), argc > 4 ? argv[4] : "realtime");
    }
    args.fail("unknown measurement " + what);
}
