// The load of busy-board, on any CPU backend: every subsystem of the board
// kept busy at once through the board's own interfaces (the USB host's tty,
// a terminal on USART1, the analog inputs, the 1-wire probe), as a program
// and a person would. The only thing read from the firmware is which motors
// run, through the memory a bus master sees (Cpu::ram), at an address the
// caller gives: the host build's Motor_active, or the image's symbol.
#pragma once
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "host/rig.h"
#include "core/log.h"

namespace bench {

using namespace sim;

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
    Steppers(Rig &board, uint32_t motor_active) : term_(board.uart1()), motor_active_(motor_active) {
        term_.attach(this);
    }
    ~Steppers() override { term_.detach(this); }

    void start(Rig &) override { term_.write("M"); }

    void step(Rig &board) override {
        const uint8_t *active = machine().cpu.ram(motor_active_, 5);
        for (int n = 0; n < 5; ++n)
            if (!active[n] && !queued_[n]) {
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
    const uint32_t motor_active_;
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

// The whole load on a board that has started: the USB cable plugged in and
// the port opened at 115200 (or left at the cdc-acm probe's 9600 when slow),
// USART1 at the same speed, every workload started. motor_active: the
// address of the firmware's five running flags. Null, with a message on
// standard error, when the port does not come up.
struct BusyLoad {
    std::unique_ptr<UsbProgram> usb;
    std::vector<std::unique_ptr<Workload>> work;
    uint32_t baud = 0;

    // One millisecond of virtual time with every workload stepped.
    void step(Rig &board) {
        usb->step(board);
        for (auto &w : work) w->step(board);
        board.run_for(1 * kMs);
    }
    void report(Rig &board) const {
        std::printf("  %s\n", usb->report(board).c_str());
        for (auto &w : work) std::printf("  %s\n", w->report(board).c_str());
    }
};

inline std::unique_ptr<BusyLoad> start_busy_load(Rig &board, uint32_t motor_active, bool slow, const char *who) {
    board.run_for(20 * kMs);
    UsbHost &host = board.usb_host();
    host.plug();
    if (!board.run_until([&] { return host.bound(); }, 2 * kSec)) {
        std::fprintf(stderr, "%s: the USB host did not bind\n", who);
        return nullptr;
    }
    UsbHost::Termios tio;
    tio.baud = slow ? 9600 : 115200;
    host.set_termios(tio);
    host.open();
    if (!board.run_until([&] { return host.is_open() && host.idle(); }, 2 * kSec)) {
        std::fprintf(stderr, "%s: the USB port did not open\n", who);
        return nullptr;
    }
    board.uart1().set_format(tio.baud);
    board.run_for(100 * kMs);  // the traces of the class requests leave USART1

    auto load = std::make_unique<BusyLoad>();
    load->baud = tio.baud;
    load->usb = std::make_unique<UsbProgram>(board);
    UsbProgram &usb = *load->usb;
    load->work.push_back(std::make_unique<Steppers>(board, motor_active));
    load->work.push_back(std::make_unique<AnalogInputs>());
    load->work.push_back(std::make_unique<Scan>(usb));
    load->work.push_back(std::make_unique<Shutter>(usb));
    load->work.push_back(std::make_unique<OneWire>(usb));
    for (auto &w : load->work) w->start(board);
    return load;
}

}  // namespace bench
