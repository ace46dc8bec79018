// The ID transaction ('P') in virtual time: from the command to the end of
// the transaction (ID decoded), split into the reset window and the slot run,
// the time until the ID line has reached USART1's terminal, and the longest
// main-loop passes meanwhile.
//   onewire-bench [transactions, default 5]
//
// A pass is measured from the return of the main loop's wait hint to its next
// call (the link wraps wait_hint for this program only).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "board/board.h"
#include "onewire.h"
#include "probe/uart_recorder.h"

using namespace sim;

extern "C" void __real_wait_hint(void);

namespace {
bool measuring = false;
Time last_exit = 0;
std::vector<Time> passes;
}  // namespace

extern "C" void __wrap_wait_hint(void) {
    const Time now = machine().sched.now();
    if (measuring && last_exit) passes.push_back(now - last_exit);
    __real_wait_hint();
    last_exit = machine().sched.now();
}

int main(int argc, char **argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 5;
    Board board;
    UartRecorder rec(board.uart1());
    board.run_for(20 * kMs);
    std::printf("onewire-bench: %d 'P' transactions over USART1 at 115200, virtual time\n", n);
    std::printf("%4s %12s %12s %12s %14s %14s\n", "#", "total us", "reset us", "run us", "ID line us",
                "longest pass");
    Time worst = 0;
    for (int i = 0; i < n; ++i) {
        rec.clear();
        passes.clear();
        board.uart1().write("P");
        // The byte takes a frame (87 us) to arrive; the transaction starts when
        // the interpreter has queued its slots.
        board.run_until([] { return OW_State != OW_OFF_STATE; }, 10 * kMs, 1 * kUs);
        const Time start = board.now();
        measuring = true;
        board.run_until([] { return OW_State == OW_READ_STATE; }, 10 * kMs, 1 * kUs);
        const Time run = board.now();
        board.run_until([] { return OW_State == OW_OFF_STATE; }, 20 * kMs, 1 * kUs);
        const Time end = board.now();
        measuring = false;
        board.run_until([&] { return rec.received().find("\n0x") != std::string::npos && rec.received().ends_with("\n"); },
                        200 * kMs, 10 * kUs);
        const Time line = board.now();
        const Time longest = passes.empty() ? 0 : *std::max_element(passes.begin(), passes.end());
        worst = std::max(worst, longest);
        std::printf("%4d %12.1f %12.1f %12.1f %14.1f %12.2f us\n", i, (end - start) / 1e3, (run - start) / 1e3,
                    (end - run) / 1e3, (line - start) / 1e3, longest / 1e3);
        board.run_for(5 * kMs);
    }
    std::printf("longest main-loop pass during the transactions: %.2f us\n", worst / 1e3);
    return 0;
}
