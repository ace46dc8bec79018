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
// A new subsystem is one more Workload below and one line in main().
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
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bench_args.h"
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

namespace {

// --- The workloads ----------------------------------------------------------------

// One subsystem kept busy for the run. start() runs once the board is up with
// the USB port open; step() every millisecond of virtual time after it.
class Workload {
public:
    virtual ~Workload() = default;
    virtual void start(Rig &) {}
    virtual void step(Rig &) = 0;
    // One line: what it did over the run.
    virtual std::string report(Rig &) const = 0;
};

// The program holding /dev/ttyACM0 open: one single-byte command at a time,
// the next at least `gap` after the previous one has been answered (a reply
// ends in a line feed and the command's echo, or is the echo alone). Other
// workloads put their commands in front of the cycle with send().
class UsbProgram : public Workload, public UsbHostListener {
public:
    explicit UsbProgram(Rig &board) : host_(board.usb_host()) { host_.listeners().attach(this); }
    ~UsbProgram() override { host_.listeners().detach(this); }

    void send(char c) { extra_.push_back(c); }

    void step(Rig &board) override {
        const Time now = board.now();
        if (waiting_) {
            if (now - sent_at_ < kTimeout) return;
            ++unanswered_;
            waiting_ = false;
            answered_at_ = now;
        }
        if (now - answered_at_ < kGap) return;
        if (!extra_.empty()) {
            echo_ = extra_.front();
            extra_.pop_front();
        } else {
            echo_ = kCycle[next_++ % (sizeof kCycle - 1)];
        }
        host_.write(std::string_view(&echo_, 1));
        waiting_ = true;
        fresh_ = true;
        sent_at_ = now;
        ++sent_;
    }

    std::string report(Rig &) const override {
        return strprintf("USB port: %llu commands, %llu answered (longest %.1f ms to answer), %llu unanswered "
                         "after %.0f ms, %llu bytes received",
                         (unsigned long long)sent_, (unsigned long long)answered_, double(slowest_) / kMs,
                         (unsigned long long)unanswered_, double(kTimeout) / kMs, (unsigned long long)bytes_);
    }

    // UsbHostListener
    void received(std::string_view bytes) override {
        for (char c : bytes) {
            ++bytes_;
            if (waiting_ && c == echo_ && (prev_ == '\n' || fresh_)) {
                waiting_ = false;
                ++answered_;
                answered_at_ = machine().sched.now();
                slowest_ = std::max(slowest_, answered_at_ - sent_at_);
            }
            prev_ = c;
            fresh_ = false;
        }
    }

private:
    static constexpr char kCycle[] = "TuAhpsF";
    static constexpr Time kGap = 3 * kMs, kTimeout = 500 * kMs;
    UsbHost &host_;
    std::deque<char> extra_;
    size_t next_ = 0;
    char echo_ = 0, prev_ = 0;
    bool waiting_ = false, fresh_ = false;  // fresh: nothing received since the command went out
    Time sent_at_ = 0, answered_at_ = 0, slowest_ = 0;
    uint64_t sent_ = 0, answered_ = 0, unanswered_ = 0, bytes_ = 0;
};

// A terminal on USART1 that keeps every axis moving: a new move for each motor
// that has stopped, turrets back and forth over several sensed positions,
// stages across most of their travel. A number command goes out in three
// parts, each once the previous one has had time to be answered: the number
// with its line feed, the confirming '+', and a line feed that applies it.
// The ten-second monitoring line is on as well.
class Steppers : public Workload, public UartTerminal::Listener {
public:
    explicit Steppers(Rig &board) : term_(board.uart1()) { term_.attach(this); }
    ~Steppers() override { term_.detach(this); }

    void start(Rig &) override { term_.write("M"); }

    void step(Rig &board) override {
        for (int n = 0; n < 5; ++n)
            if (!Motor_active[n] && !queued_[n]) {
                queue_.push_back(strprintf("%d%d\n", n, direction_[n] * kSpan[n]));
                direction_[n] = -direction_[n];
                queued_[n] = true;
            }
        if (board.now() < next_send_) return;
        if (phase_ == 1) {
            term_.write("+");
            phase_ = 2;
            next_send_ = board.now() + 5 * kMs;
        } else if (phase_ == 2) {
            term_.write("\n");
            phase_ = 0;
            next_send_ = board.now() + 5 * kMs;
        } else {
            if (applying_ >= 0) {  // its handler has run: running now, or refused and queued again
                queued_[applying_] = false;
                applying_ = -1;
            }
            if (!queue_.empty()) {
                const std::string cmd = queue_.front();
                queue_.pop_front();
                applying_ = cmd[0] - '0';
                term_.write(cmd);
                ++moves_;
                phase_ = 1;
                next_send_ = board.now() + 6 * kMs;
            }
        }
    }

    std::string report(Rig &board) const override {
        std::string s = strprintf("USART1: %llu moves commanded, %llu bytes received, %llu line errors; steps made:",
                                  (unsigned long long)moves_, (unsigned long long)bytes_,
                                  (unsigned long long)errors_);
        for (int n = 0; n < 5; ++n) s += strprintf(" %lld", (long long)board.motor(n).steps());
        return s;
    }

    // UartTerminal::Listener
    void frame(const UartFrame &) override {}
    void byte(uint8_t) override { ++bytes_; }
    void error(const std::string &) override { ++errors_; }

private:
    static constexpr int kSpan[5] = {900, 700, 1400, 3000, 3000};
    UartTerminal &term_;
    int direction_[5] = {1, 1, 1, 1, -1};
    bool queued_[5] = {};
    std::deque<std::string> queue_;
    Time next_send_ = 0;
    int phase_ = 0;      // 0: next command, 1: '+' due, 2: applying line feed due
    int applying_ = -1;  // motor whose move was just applied
    uint64_t moves_ = 0, bytes_ = 0, errors_ = 0;
};

// ADC1 sweeps its ten inputs into DMA all the time; the thermoresistor
// dividers and the power supply drift every 50 ms, each on a slow triangle of
// its own, so the values read change (the shutter supply is the power stage's).
class AnalogInputs : public Workload {
public:
    void start(Rig &board) override { conversions0_ = board.chip().adc().conversions(); }
    void step(Rig &board) override {
        if (board.now() < next_) return;
        next_ = board.now() + 50 * kMs;
        ++changes_;
        for (unsigned in = 0; in < AnalogFrontEnd::kInputs; ++in) {
            if (in == AnalogFrontEnd::ShutterSupply) continue;  // the shutter's power stage sets it
            const unsigned phase = (changes_ + 7 * in) % 40;
            const double x = phase < 20 ? phase / 20.0 : (40 - phase) / 20.0;
            board.analog().set_voltage(AnalogFrontEnd::Input(in), 0.3 + 2.7 * x);
        }
    }
    std::string report(Rig &board) const override {
        return strprintf("ADC1: %llu conversions, the inputs changed %llu times",
                         (unsigned long long)(board.chip().adc().conversions() - conversions0_),
                         (unsigned long long)changes_);
    }

private:
    Time next_ = 0;
    uint64_t changes_ = 0, conversions0_ = 0;
};

// The thermoresistor scan, started with 'i' on the USB port (its messages go
// there whatever link asked); the USB program's cycle reads it with 's'.
// Channels are counted on the multiplexer's enable line (PD13).
class Scan : public Workload {
public:
    explicit Scan(UsbProgram &usb) : usb_(usb) {}
    void start(Rig &board) override {
        board.thermoresistors().set_temperature(3, 35.0);
        usb_.send('i');
        board.gpio('D').on_change(13, [this](bool level) { channels_ += level; });
    }
    void step(Rig &) override {}
    std::string report(Rig &) const override {
        return strprintf("thermoresistor scan: %llu channels selected", (unsigned long long)channels_);
    }

private:
    UsbProgram &usb_;
    uint64_t channels_ = 0;
};

// The shutter opened and closed in turn every 100 ms through the USB program
// (a pulse and its checks take about 25 ms).
class Shutter : public Workload {
public:
    explicit Shutter(UsbProgram &usb) : usb_(usb) {}
    void start(Rig &board) override { pulses0_ = board.shutter_stage().pulses(); }
    void step(Rig &board) override {
        if (board.now() < next_) return;
        next_ = board.now() + 100 * kMs;
        usb_.send(open_ ? 'o' : 'c');
        open_ = !open_;
        ++requests_;
        const bool is_open = board.shutter_stage().position() == ShutterStage::Position::Open;
        moves_ += is_open != was_open_;
        was_open_ = is_open;
    }
    std::string report(Rig &board) const override {
        return strprintf("shutter: %llu requests, %llu pulses, %llu moves seen",
                         (unsigned long long)requests_,
                         (unsigned long long)(board.shutter_stage().pulses() - pulses0_),
                         (unsigned long long)moves_);
    }

private:
    UsbProgram &usb_;
    Time next_ = 0;
    bool open_ = false, was_open_ = false;
    uint64_t requests_ = 0, pulses0_ = 0, moves_ = 0;
};

// The 1-wire probe's ROM code read every 500 ms through the USB program
// (its captures and ID follow the echo on the USB port).
class OneWire : public Workload {
public:
    explicit OneWire(UsbProgram &usb) : usb_(usb) {}
    void step(Rig &board) override {
        if (board.now() < next_) return;
        next_ = board.now() + 500 * kMs;
        usb_.send('P');
        ++requests_;
    }
    std::string report(Rig &) const override {
        return strprintf("1-wire: %llu ID reads asked for", (unsigned long long)requests_);
    }

private:
    UsbProgram &usb_;
    Time next_ = 0;
    uint64_t requests_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
    const bench::Args args(argc, argv, "busy-board [virtual seconds, default 60] [9600]");
    const double seconds = args.number(1, 60.0, 0.001, 1e6);
    const bool slow = args.word(2, "9600");
    Rig board;
    board.run_for(20 * kMs);
    UsbHost &host = board.usb_host();
    host.plug();
    if (!board.run_until([&] { return host.bound(); }, 2 * kSec)) {
        std::fprintf(stderr, "busy-board: the USB host did not bind\n");
        return 1;
    }
    UsbHost::Termios tio;
    tio.baud = slow ? 9600 : 115200;
    host.set_termios(tio);
    host.open();
    if (!board.run_until([&] { return host.is_open() && host.idle(); }, 2 * kSec)) {
        std::fprintf(stderr, "busy-board: the USB port did not open\n");
        return 1;
    }
    board.uart1().set_format(tio.baud);
    board.run_for(100 * kMs);  // the traces of the class requests leave USART1

    UsbProgram usb(board);
    std::vector<std::unique_ptr<Workload>> work;
    work.push_back(std::make_unique<Steppers>(board));
    work.push_back(std::make_unique<AnalogInputs>());
    work.push_back(std::make_unique<Scan>(usb));
    work.push_back(std::make_unique<Shutter>(usb));
    work.push_back(std::make_unique<OneWire>(usb));
    for (auto &w : work) w->start(board);

    const Cpu::Stats before = board.cpu_stats();
    const Time t_end = board.now() + Time(seconds * 1e9);
    const auto t0 = std::chrono::steady_clock::now();
    measuring = true;
    while (board.now() < t_end) {
        usb.step(board);
        for (auto &w : work) w->step(board);
        board.run_for(1 * kMs);
    }
    measuring = false;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Cpu::Stats &after = board.cpu_stats();

    std::printf("busy-board: %.0f virtual s in %.3f wall s = %.1f virtual s per wall s (USART1 at %u bit/s)\n",
                seconds, wall, seconds / wall, tio.baud);
    std::printf("  per virtual second: %.0f register accesses, %.0f interrupts, %.0f clock jumps\n",
                double(after.accesses - before.accesses) / seconds,
                double(after.interrupts - before.interrupts) / seconds, double(after.jumps - before.jumps) / seconds);
    std::printf("  %s\n", usb.report(board).c_str());
    for (auto &w : work) std::printf("  %s\n", w->report(board).c_str());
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
