// The thermoresistor scan in virtual time: how long one channel and a full
// cycle of eight take with double ('D') and single ('S') conversion, and the
// longest main-loop passes while the scan runs.
//   scan-bench [cycles per mode, default 2]
//
// A pass is measured from the return of the main loop's wait hint to its next
// call; the wait hints inside the SPI transfers and the converter reset's
// Delay belong to the pass they are in (the link wraps those calls for this
// program only). Channel times are read from the multiplexer's enable line
// (PD13): from one rise to the next.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_args.h"
#include "host/rig.h"
#include "probe/edge_recorder.h"

using namespace sim;

extern "C" void __real_wait_hint(void);
// The firmware's C++ functions are wrapped by their mangled names.
extern "C" uint8_t __real__Z9write_SPIPhh(uint8_t *data, uint8_t len);
extern "C" uint8_t *__real__Z8read_SPIPhh(uint8_t *data, uint8_t len);
extern "C" void __real__Z5Delayt(uint16_t time);

namespace {
bool measuring = false;
int inner = 0;  // inside a wait that is part of a pass
Time last_exit = 0;
std::vector<Time> passes;
}  // namespace

extern "C" void __wrap_wait_hint(void) {
    if (inner) return __real_wait_hint();
    const Time now = machine().sched.now();
    if (measuring && last_exit) passes.push_back(now - last_exit);
    __real_wait_hint();
    last_exit = machine().sched.now();
}
extern "C" uint8_t __wrap__Z9write_SPIPhh(uint8_t *data, uint8_t len) {
    ++inner;
    const uint8_t r = __real__Z9write_SPIPhh(data, len);
    --inner;
    return r;
}
extern "C" uint8_t *__wrap__Z8read_SPIPhh(uint8_t *data, uint8_t len) {
    ++inner;
    uint8_t *r = __real__Z8read_SPIPhh(data, len);
    --inner;
    return r;
}
extern "C" void __wrap__Z5Delayt(uint16_t time) {
    ++inner;
    __real__Z5Delayt(time);
    --inner;
}

int main(int argc, char **argv) {
    const bench::Args args(argc, argv, "scan-bench [cycles per mode, default 2]");
    const int cycles = int(args.number(1, 2, 1, 1000));
    Rig board;
    board.run_for(20 * kMs);
    EdgeRecorder enable(board.gpio('D'), 13);
    const char *modes[2] = {"D", "S"};
    std::printf("scan-bench: %d cycles per mode, virtual time\n", cycles);
    for (const char *mode : modes) {
        board.uart1().write(mode);
        board.uart1().write("i");
        board.run_for(10 * kMs);
        enable.clear();
        passes.clear();
        measuring = true;
        auto rises = [&] {
            std::vector<Time> r;
            for (const EdgeRecorder::Edge &e : enable.edges())
                if (e.level) r.push_back(e.t);
            return r;
        };
        // One rise more than the channels measured: the first starts cycle 1.
        const size_t want = size_t(8 * cycles + 1);
        while (rises().size() < want) board.run_for(100 * kMs);
        measuring = false;
        const std::vector<Time> r = rises();
        Time longest_channel = 0, shortest_channel = ~Time(0), longest_cycle = 0;
        for (size_t i = 1; i < want; ++i) {
            longest_channel = std::max(longest_channel, r[i] - r[i - 1]);
            shortest_channel = std::min(shortest_channel, r[i] - r[i - 1]);
        }
        for (size_t i = 8; i < want; i += 8) longest_cycle = std::max(longest_cycle, r[i] - r[i - 8]);
        std::sort(passes.begin(), passes.end(), std::greater<Time>());
        std::printf("'%s': channel %.1f .. %.1f ms, cycle of eight %.1f ms\n", mode, shortest_channel / 1e6,
                    longest_channel / 1e6, longest_cycle / 1e6);
        std::printf("     %zu main-loop passes, longest:", passes.size());
        for (size_t i = 0; i < 5 && i < passes.size(); ++i) std::printf(" %.1f us", passes[i] / 1e3);
        std::printf("\n");
        board.uart1().write("I");
        board.run_for(10 * kMs);
    }
    return 0;
}
