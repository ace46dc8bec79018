// Main-loop pass lengths in virtual time while all five motors move and the
// firmware reports on USART1, against the 650 us between step-clock updates.
//   stepper-pass [virtual seconds, default 30] [9600]
//
// With 9600 the USB cable is plugged in first: the host's cdc-acm probe sets
// 9600 8N1, so USART1 carries the same traffic at 9600 bit/s, as on a board
// that a Linux host has enumerated.
// A pass is measured from the return of the main loop's wait hint to its next
// call (the link wraps wait_hint for this program only), so the clock jump of
// an idle hint is not counted, while interrupt handlers that run during the
// pass are. The motors get new moves whenever they stop, one command at a
// time over the USART1 line, with the ten-second monitoring line on.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "bench_args.h"
#include "host/rig.h"
#include "probe/uart_recorder.h"
#include "stepper_motors.h"

using namespace sim;

extern "C" void __real_wait_hint(void);

namespace {

bool measuring = false;
Time last_exit = 0;
uint64_t frames_at_exit = 0;

struct Pass {
    Time start, length;
    bool sent;  // the pass started frames on USART1
};
std::vector<Pass> passes;

Usart *usart1 = nullptr;

}  // namespace

extern "C" void __wrap_wait_hint(void) {
    const Time now = machine().sched.now();
    if (measuring && last_exit)
        passes.push_back({last_exit, now - last_exit, usart1->frames_sent() != frames_at_exit});
    __real_wait_hint();
    last_exit = machine().sched.now();
    frames_at_exit = usart1->frames_sent();
}

int main(int argc, char **argv) {
    const bench::Args args(argc, argv, "stepper-pass [virtual seconds, default 30] [9600]");
    const double seconds = args.number(1, 30.0, 0.001, 1e6);
    const bool slow = args.word(2, "9600");
    Rig board;
    usart1 = &board.chip().usart(1);
    board.run_for(20 * kMs);

    UartTerminal &term = board.uart1();
    if (slow) {
        board.usb_host().plug();
        if (!board.run_until([&] { return board.usb_host().bound(); }, 2 * kSec)) {
            std::fprintf(stderr, "stepper-pass: the USB host did not bind\n");
            return 1;
        }
        term.set_format(9600);
        board.run_for(100 * kMs);  // the traces of enumeration leave USART1
    }
    const UartRecorder heard(term);  // the benchmark reports what came back
    term.write("M");  // the monitoring line every 10 s, on top of the motor reports
    board.run_for(5 * kMs);

    // Moves that keep every axis running: turrets back and forth over several
    // sensed positions, stages across most of their travel.
    const int span[5] = {900, 700, 1400, 3000, 3000};
    int direction[5] = {1, 1, 1, 1, -1};
    std::deque<std::string> queue;
    bool queued[5] = {};
    // A command goes out in three parts, each once the previous one has been
    // answered: the number and its line feed, the confirming '+' (in the
    // chunk of the number it would be refused), and a line feed that applies it.
    Time next_send = 0;
    int phase = 0;      // 0: next command, 1: '+' due, 2: applying line feed due
    int applying = -1;  // motor whose move was just applied

    const Time t_end = board.now() + Time(seconds * 1e9);
    const Cpu::Stats before = board.cpu_stats();
    const uint64_t upd0[2] = {board.chip().tim(3).updates(), board.chip().tim(4).updates()};
    // Step-line toggles, counted by listeners on the lines (the ports keep no history).
    uint64_t toggled[2] = {};
    board.gpio('C').on_change(6, [&](bool) { ++toggled[0]; });
    board.gpio('D').on_change(15, [&](bool) { ++toggled[1]; });
    measuring = true;
    while (board.now() < t_end) {
        for (int n = 0; n < 5; ++n) {
            if (!Motor_active[n] && !queued[n]) {
                char cmd[16];
                std::snprintf(cmd, sizeof cmd, "%d%d\n", n, direction[n] * span[n]);
                queue.push_back(cmd);
                direction[n] = -direction[n];
                queued[n] = true;
            }
        }
        if (board.now() >= next_send) {
            if (phase == 1) {
                term.write("+");
                phase = 2;
                next_send = board.now() + 5 * kMs;
            } else if (phase == 2) {
                term.write("\n");
                phase = 0;
                next_send = board.now() + 5 * kMs;
            } else {
                if (applying >= 0) {  // its handler has run: running now, or refused and queued again
                    queued[applying] = false;
                    applying = -1;
                }
                if (!queue.empty()) {
                    const std::string cmd = queue.front();
                    queue.pop_front();
                    applying = cmd[0] - '0';
                    term.write(cmd);
                    phase = 1;
                    next_send = board.now() + 6 * kMs;
                }
            }
        }
        board.run_for(1 * kMs);
    }
    measuring = false;
    const Cpu::Stats &after = board.cpu_stats();

    std::vector<Pass> sorted = passes;
    std::sort(sorted.begin(), sorted.end(), [](const Pass &a, const Pass &b) { return a.length > b.length; });
    uint64_t over = 0, quiet_over = 0;
    Time longest_quiet = 0;
    for (const Pass &p : passes) {
        over += p.length > 650 * kUs;
        if (!p.sent) {
            longest_quiet = std::max(longest_quiet, p.length);
            quiet_over += p.length > 650 * kUs;
        }
    }
    std::printf("stepper-pass: %.0f virtual s, all five motors moving, USART1 at %d bit/s, %zu bytes received on it\n",
                seconds, slow ? 9600 : 115200,
                heard.received().size());
    std::printf("  main-loop passes: %zu; longer than 650 us: %llu (%llu of them without output)\n", passes.size(),
                (unsigned long long)over, (unsigned long long)quiet_over);
    std::printf("  longest passes (us):");
    for (size_t i = 0; i < std::min<size_t>(5, sorted.size()); ++i)
        std::printf(" %.1f%s", double(sorted[i].length) / 1000.0, sorted[i].sent ? "" : " (no output)");
    std::printf("\n  longest pass that started no USART1 frame: %.1f us\n", double(longest_quiet) / 1000.0);
    if (!sorted.empty()) {  // what the longest pass sent: the frames that started during it
        std::string text;
        size_t bytes = 0;
        for (const UartFrame &f : heard.frames())
            if (f.start >= sorted[0].start && f.start <= sorted[0].start + sorted[0].length) {
                const char c = char(f.data);
                ++bytes;
                if (c == '\n') text += "\\n";
                else text += c;
            }
        std::printf("  the longest pass, at %.3f s, sent %zu bytes: \"%s\"\n", double(sorted[0].start) / 1e9,
                    bytes, text.c_str());
    }
    const char *group[2] = {"turrets (TIM3)", "stages (TIM4)"};
    const uint64_t upd1[2] = {board.chip().tim(3).updates(), board.chip().tim(4).updates()};
    for (int g = 0; g < 2; ++g) {
        const uint64_t updates = upd1[g] - upd0[g], toggles = toggled[g];
        std::printf("  %s: %llu timer updates, %llu step-line toggles, %llu merged into a later pass\n", group[g],
                    (unsigned long long)updates, (unsigned long long)toggles,
                    (unsigned long long)(updates - std::min(updates, uint64_t(toggles))));
    }
    std::printf("  per virtual second: %.0f register accesses, %.0f interrupts\n",
                double(after.accesses - before.accesses) / seconds,
                double(after.interrupts - before.interrupts) / seconds);
    for (int n = 0; n < 5; ++n) std::printf("  motor %d: %lld steps made\n", n, (long long)board.motor(n).steps());
    if (std::getenv("STEPPER_PASS_LOG")) std::printf("%s", heard.received().c_str());
    std::fflush(stdout);
    std::_Exit(0);
}
