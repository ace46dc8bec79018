// The cost of a logic trace on simulator speed: the same busy board run
// twice, without and with a VcdWriter on every board signal (what board-sim
// --vcd attaches), each in a process of its own (one board per process).
// The board runs the converter's scan (SPI1 busy), turret 0 on a long move
// (both step clocks run all the time) and a 'T' on USART1 every 100 ms.
//   vcd-bench [virtual seconds, default 30]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_args.h"
#include "board/board_signals.h"
#include "host/rig.h"
#include "probe/vcd_writer.h"

namespace {

struct Result {
    double wall = 0;
    long long bytes = 0;
};

Result run(double seconds, bool trace) {
    static sim::Rig board;
    const std::string file = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/vcd-bench-" +
                             std::to_string(getpid()) + ".vcd";
    std::unique_ptr<sim::VcdWriter> vcd;
    if (trace) {
        std::vector<sim::VcdWriter::Signal> signals;
        sim::VcdSerialLine line{&board.uart1()};
        for (const sim::BoardSignal &s : sim::kBoardSignals) {
            if (s.name == "USART1_TX") line.tx = int(signals.size());
            if (s.name == "USART1_RX") line.rx = int(signals.size());
            signals.push_back({std::string(s.name), &board.gpio(s.port), s.pin});
        }
        vcd = std::make_unique<sim::VcdWriter>(file, std::move(signals), line);
    }
    board.run_for(50 * sim::kMs);  // start-up, the calibration record written
    board.uart1().write("i");
    board.run_for(5 * sim::kMs);
    for (const char *part : {"0100000\n", "+", "\n"}) {
        board.uart1().write(part);
        board.run_for(5 * sim::kMs);
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (double t = 0; t < seconds; t += 0.1) {
        board.uart1().write("T");
        board.run_for(100 * sim::kMs);
    }
    Result r;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (vcd) {
        vcd->finish();
        if (std::FILE *f = std::fopen(file.c_str(), "rb")) {
            std::fseek(f, 0, SEEK_END);
            r.bytes = std::ftell(f);
            std::fclose(f);
        }
        std::remove(file.c_str());
    }
    return r;
}

// Runs one pass in a child process; its result comes back through a pipe.
Result in_child(double seconds, bool trace) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        const Result r = run(seconds, trace);
        if (write(fds[1], &r, sizeof r) != sizeof r) std::_Exit(1);
        std::_Exit(0);  // the firmware's context stays parked
    }
    Result r;
    if (read(fds[0], &r, sizeof r) != sizeof r) std::exit(1);
    waitpid(pid, nullptr, 0);
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    const bench::Args args(argc, argv, "vcd-bench [virtual seconds, default 30]");
    const double seconds = args.number(1, 30.0, 0.001, 1e6);
    const Result plain = in_child(seconds, false), traced = in_child(seconds, true);
    std::printf("vcd-bench: %.0f virtual s of a busy board (converter scan, turret 0 moving, 'T' every 100 ms)\n",
                seconds);
    std::printf("  without a trace: %.3f wall s (%.1f virtual s per wall s)\n", plain.wall, seconds / plain.wall);
    std::printf("  with --vcd on all %zu signals: %.3f wall s (%.1f virtual s per wall s), %.1f MB of trace\n",
                sim::kBoardSignals.size(), traced.wall, seconds / traced.wall, double(traced.bytes) / 1e6);
    std::printf("  cost of the trace: %+.0f %% wall time\n", 100.0 * (traced.wall / plain.wall - 1));
    return 0;
}
