// The ID transaction ('P') in virtual time: from the command to the end of
// the slot run, split into the reset window and the run, the time until the
// ID line has reached USART1's terminal, and the longest main-loop passes:
// while the transaction runs, and the pass that ends it (the hand-back of
// DMA1 channel 1, the decoding and the queueing of the capture lines and the
// ID, which waits for room in USART1's transmit ring).
//   onewire-bench [transactions, default 5]
//
// A pass is measured from the return of the main loop's wait hint to its next
// call (the link wraps wait_hint for this program only).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_args.h"
#include "host/rig.h"
#include "onewire.h"
#include "probe/uart_recorder.h"

using namespace sim;

extern "C" void __real_wait_hint(void);

namespace {
bool measuring = false;
Time last_exit = 0;
std::vector<Time> passes, pass_ends;
}  // namespace

extern "C" void __wrap_wait_hint(void) {
    const Time now = machine().sched.now();
    if (measuring && last_exit) {
        passes.push_back(now - last_exit);
        pass_ends.push_back(now);
    }
    __real_wait_hint();
    last_exit = machine().sched.now();
}

int main(int argc, char **argv) {
    const bench::Args args(argc, argv, "onewire-bench [transactions, default 5]");
    const int n = int(args.number(1, 5, 1, 100000));
    Rig board;
    UartRecorder rec(board.uart1());
    board.run_for(20 * kMs);
    std::printf("onewire-bench: %d 'P' transactions over USART1 at 115200, virtual time\n", n);
    std::printf("%4s %10s %10s %10s %12s %14s %14s\n", "#", "total us", "reset us", "run us", "ID line us",
                "longest pass", "last pass");
    Time worst = 0, worst_last = 0;
    for (int i = 0; i < n; ++i) {
        rec.clear();
        passes.clear();
        pass_ends.clear();
        board.uart1().write("P");
        // The byte takes a frame (87 us) to arrive; the transaction starts when
        // the interpreter has queued its slots.
        board.run_until([] { return OW_State != OW_OFF_STATE; }, 10 * kMs, 1 * kUs);
        const Time start = board.now();
        measuring = true;
        board.run_until([] { return OW_State == OW_READ_STATE; }, 10 * kMs, 1 * kUs);
        const Time run = board.now();
        board.run_until([] { return OW_State == OW_OFF_STATE; }, 20 * kMs, 1 * kUs);
        const Time end = board.now();  // within the pass that ends the transaction
        board.run_until([&] { return rec.received().find("\n0x") != std::string::npos && rec.received().ends_with("\n"); },
                        200 * kMs, 10 * kUs);
        const Time line = board.now();
        board.run_for(100 * kUs);
        measuring = false;
        Time longest = 0, last = 0;
        for (size_t k = 0; k < passes.size(); ++k) {
            if (pass_ends[k] < end) longest = std::max(longest, passes[k]);
            else if (pass_ends[k] - passes[k] <= end) last = std::max(last, passes[k]);
        }
        worst = std::max(worst, longest);
        worst_last = std::max(worst_last, last);
        std::printf("%4d %10.1f %10.1f %10.1f %12.1f %11.2f us %11.1f us\n", i, (end - start) / 1e3,
                    (run - start) / 1e3, (end - run) / 1e3, (line - start) / 1e3, longest / 1e3, last / 1e3);
        board.run_for(5 * kMs);
    }
    std::printf("longest main-loop pass while a transaction runs: %.2f us; the pass that ends it: %.1f us\n",
                worst / 1e3, worst_last / 1e3);
    return 0;
}
