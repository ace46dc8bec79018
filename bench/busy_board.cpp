// Simulator speed with the whole board busy: every subsystem working at once
// for a stretch of virtual time, and what that costs the host.
//   busy-board [virtual seconds, default 60] [9600]
//
// The USB cable is plugged in and a program holds /dev/ttyACM0 open (at
// 115200, as `picocom -b 115200` sets it, so USART1 runs at 115200 too; with
// 9600 the port is left at the speed the cdc-acm probe set). At 9600 the
// digits of a number typed on USART1 arrive a millisecond apart, and a USB
// command taken in between ends the number (number entry is shared by both
// links), so many of the moves come out mangled or refused. The workloads,
// one class each, run side by side:
//   - the program on the USB port sends a single-byte command every few ms,
//     each once the previous one has been answered;
//   - a terminal on USART1 keeps all five axes moving with number commands
//     and has the ten-second monitoring line on;
//   - the analog inputs change every 50 ms while the ADC sweeps into DMA;
//   - the thermoresistor scan runs ('i' on the USB port) and 's' reads it;
//   - the shutter opens and closes every 100 ms ('o' and 'c' on the USB port);
//   - the 1-wire probe's ID is read every 500 ms ('P' on the USB port).
// The workloads are in busy_load.h (backend-bench runs the same load); a new
// subsystem is one more Workload there and one line in start_busy_load().
//
// Prints virtual seconds per wall second, register accesses, interrupts and
// clock jumps per virtual second, and the longest main-loop passes with where
// their time went. A pass runs from the return of the main loop's wait hint
// to its next call (the link wraps wait_hint for this program only). The
// time of a pass is split by the firmware call it was spent in (the link
// wraps the interpreter, the USB poll, the stepper step, the converter driver
// and the interrupt handlers); interrupt time goes to the handler, nested
// calls to the innermost one.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_args.h"
#include "busy_load.h"
#include "cdcacm.h"
#include "host/rig.h"
#include "stepper_motors.h"
#include "user_proto.h"

using namespace sim;

// The wrapped firmware calls (C++ ones by their mangled names).
extern "C" {
void __real_wait_hint(void);
void __real_usbd_poll(usbd_device *dev);
void __real__Z18parce_incoming_bufPciPFvhE(char *buf, int len, sendfun s);
void __real__Z22process_stepper_motorsv(void);
void __real__Z15process_shutterv(void);
uint8_t __real__Z12reset_AD7794v(void);
uint8_t __real__Z12setup_AD7794th(uint16_t config, uint8_t io);
uint32_t __real__Z11read_AD7794h(uint8_t channel);
uint8_t __real__Z18AD7794_calibrationh(uint8_t channel);
void __real_sys_tick_handler(void);
void __real_tim3_isr(void);
void __real_tim4_isr(void);
void __real_usart1_isr(void);
void __real_spi1_isr(void);
void __real_tim5_isr(void);
}

namespace {

// --- Where a pass spends its time ----------------------------------------------

enum What : unsigned {
    kMainLoop,  // the loop's own code outside the calls below
    kUsbPoll,
    kCommandUsb,
    kCommandUsart1,
    kSteppers,
    kShutter,
    kConverter,
    kSysTick,
    kTim3,
    kTim4,
    kUsart1Irq,
    kSpi1Irq,
    kTim5,
    kWhatCount
};
const char *const kWhatName[kWhatCount] = {
    "main loop",       "usbd_poll",    "USB command",  "USART1 command", "stepper step", "shutter step",
    "converter driver", "SysTick handler", "TIM3 handler", "TIM4 handler",   "USART1 handler", "SPI1 handler",
    "TIM5 handler",
};

struct PassLog {
    Time start = 0, length = 0;
    std::array<Time, kWhatCount> spent{};
    uint64_t interrupts = 0;
    std::string commands;  // what the interpreter was given during the pass
};

bool measuring = false;
bool in_hint = false;   // between passes: time is not counted
Time mark = 0;          // time accounted up to here
unsigned stack[32];
unsigned depth = 0;
PassLog cur;
uint64_t interrupts_at_start = 0;
std::array<PassLog, 3> longest;  // longest first
uint64_t passes = 0, passes_over = 0;
std::array<Time, kWhatCount> total{};
constexpr Time kBudget = 650 * kUs;  // between step-clock updates

void account() {
    const Time now = machine().sched.now();
    if (!in_hint) cur.spent[depth ? stack[depth - 1] : kMainLoop] += now - mark;
    mark = now;
}

struct Scope {
    explicit Scope(What w) {
        account();
        if (depth < std::size(stack)) stack[depth] = w;
        ++depth;
    }
    ~Scope() {
        account();
        --depth;
    }
};

void end_pass() {
    cur.length = machine().sched.now() - cur.start;
    cur.interrupts = machine().cpu.stats().interrupts - interrupts_at_start;
    ++passes;
    passes_over += cur.length > kBudget;
    for (unsigned w = 0; w < kWhatCount; ++w) total[w] += cur.spent[w];
    for (size_t i = 0; i < longest.size(); ++i)
        if (cur.length > longest[i].length) {
            for (size_t j = longest.size() - 1; j > i; --j) longest[j] = std::move(longest[j - 1]);
            longest[i] = cur;
            break;
        }
}

void begin_pass() {
    cur = PassLog{};
    cur.start = mark = machine().sched.now();
    interrupts_at_start = machine().cpu.stats().interrupts;
}

std::string escaped(const char *buf, int len) {
    std::string s;
    for (int i = 0; i < len; ++i) {
        const char c = buf[i];
        if (c == '\n') s += "\\n";
        else if (c == '\r') s += "\\r";
        else if (c >= ' ' && c < 127) s += c;
        else s += '.';
    }
    return s;
}

}  // namespace

extern "C" {

void __wrap_wait_hint(void) {
    // Waits inside a call (an SPI transfer, the converter's reset delay) are
    // part of the pass they are in.
    if (!measuring || depth) return __real_wait_hint();
    account();
    if (cur.start) end_pass();
    in_hint = true;
    __real_wait_hint();
    in_hint = false;
    begin_pass();
}

void __wrap_usbd_poll(usbd_device *dev) {
    Scope s(kUsbPoll);
    __real_usbd_poll(dev);
}
void __wrap__Z18parce_incoming_bufPciPFvhE(char *buf, int len, sendfun send) {
    const bool usb = send == usb_send;
    if (measuring && cur.commands.size() < 160) {
        cur.commands += usb ? " USB \"" : " USART1 \"";
        cur.commands += escaped(buf, len);
        cur.commands += '"';
    }
    Scope s(usb ? kCommandUsb : kCommandUsart1);
    __real__Z18parce_incoming_bufPciPFvhE(buf, len, send);
}
void __wrap__Z22process_stepper_motorsv(void) {
    Scope s(kSteppers);
    __real__Z22process_stepper_motorsv();
}
void __wrap__Z15process_shutterv(void) {
    Scope s(kShutter);
    __real__Z15process_shutterv();
}
uint8_t __wrap__Z12reset_AD7794v(void) {
    Scope s(kConverter);
    return __real__Z12reset_AD7794v();
}
uint8_t __wrap__Z12setup_AD7794th(uint16_t config, uint8_t io) {
    Scope s(kConverter);
    return __real__Z12setup_AD7794th(config, io);
}
uint32_t __wrap__Z11read_AD7794h(uint8_t channel) {
    Scope s(kConverter);
    return __real__Z11read_AD7794h(channel);
}
uint8_t __wrap__Z18AD7794_calibrationh(uint8_t channel) {
    Scope s(kConverter);
    return __real__Z18AD7794_calibrationh(channel);
}
void __wrap_sys_tick_handler(void) {
    Scope s(kSysTick);
    __real_sys_tick_handler();
}
void __wrap_tim3_isr(void) {
    Scope s(kTim3);
    __real_tim3_isr();
}
void __wrap_tim4_isr(void) {
    Scope s(kTim4);
    __real_tim4_isr();
}
void __wrap_usart1_isr(void) {
    Scope s(kUsart1Irq);
    __real_usart1_isr();
}
void __wrap_spi1_isr(void) {
    Scope s(kSpi1Irq);
    __real_spi1_isr();
}
void __wrap_tim5_isr(void) {
    Scope s(kTim5);
    __real_tim5_isr();
}

}  // extern "C"

int main(int argc, char **argv) {
    const bench::Args args(argc, argv, "busy-board [virtual seconds, default 60] [9600]");
    const double seconds = args.number(1, 60.0, 0.001, 1e6);
    const bool slow = args.word(2, "9600");
    Rig board;
    const auto load = bench::start_busy_load(board, uint32_t(uintptr_t(Motor_active)), slow, "busy-board");
    if (!load) return 1;

    const Cpu::Stats before = board.cpu_stats();
    const Time t_end = board.now() + Time(seconds * 1e9);
    const auto t0 = std::chrono::steady_clock::now();
    measuring = true;
    while (board.now() < t_end) load->step(board);
    measuring = false;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Cpu::Stats &after = board.cpu_stats();

    std::printf("busy-board: %.0f virtual s in %.3f wall s = %.1f virtual s per wall s (USART1 at %u bit/s)\n",
                seconds, wall, seconds / wall, load->baud);
    std::printf("  per virtual second: %.0f register accesses, %.0f interrupts, %.0f clock jumps\n",
                double(after.accesses - before.accesses) / seconds,
                double(after.interrupts - before.interrupts) / seconds, double(after.jumps - before.jumps) / seconds);
    load->report(board);
    std::printf("  main-loop passes: %llu, longer than %.0f us: %llu\n", (unsigned long long)passes,
                double(kBudget) / kUs, (unsigned long long)passes_over);
    std::printf("  time in passes by call:");
    for (unsigned w = 0; w < kWhatCount; ++w)
        if (total[w]) std::printf(" %s %.3f s;", kWhatName[w], double(total[w]) / kSec);
    std::printf("\n");
    for (const PassLog &p : longest) {
        if (!p.length) break;
        std::printf("  pass of %.1f us at %.6f s, %llu interrupts:", double(p.length) / kUs, double(p.start) / kSec,
                    (unsigned long long)p.interrupts);
        std::array<unsigned, kWhatCount> order{};
        for (unsigned w = 0; w < kWhatCount; ++w) order[w] = w;
        std::sort(order.begin(), order.end(), [&](unsigned a, unsigned b) { return p.spent[a] > p.spent[b]; });
        for (unsigned w : order)
            if (p.spent[w]) std::printf(" %s %.1f us;", kWhatName[w], double(p.spent[w]) / kUs);
        std::printf("\n    given:%s\n", p.commands.empty() ? " no command" : p.commands.c_str());
    }
    std::fflush(stdout);
    std::_Exit(0);
}
