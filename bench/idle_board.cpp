// Simulator speed with an idle board: virtual seconds simulated per wall
// second, and what it took (register accesses, interrupts, clock jumps).
//   idle-board [virtual seconds, default 100]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench_args.h"
#include "host/rig.h"

int main(int argc, char **argv) {
    const bench::Args args(argc, argv, "idle-board [virtual seconds, default 100]");
    const double seconds = args.number(1, 100.0, 0.001, 1e6);
    sim::Rig board;
    board.run_for(20 * sim::kMs);  // start-up
    const auto t0 = std::chrono::steady_clock::now();
    const sim::Cpu::Stats before = board.cpu_stats();
    board.run_for(static_cast<sim::Time>(seconds * 1e9));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const sim::Cpu::Stats &after = board.cpu_stats();
    std::printf("idle board: %.0f virtual s in %.3f wall s = %.0f virtual s per wall s\n", seconds, wall,
                seconds / wall);
    std::printf("  per virtual second: %.0f register accesses, %.0f interrupts, %.0f clock jumps\n",
                double(after.accesses - before.accesses) / seconds,
                double(after.interrupts - before.interrupts) / seconds, double(after.jumps - before.jumps) / seconds);
    std::fflush(stdout);
    std::_Exit(0);
}
