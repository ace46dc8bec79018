// Whole-board soak: the simulated instrument for many virtual hours under a
// seeded random mix of every command on both links (the USB serial port and
// USART1), with the USB cable pulled and plugged in again, the program on
// /dev/ttyACM0 closing and opening it, changing its speed (which retunes
// USART1) and stalling as a reader, a terminal at the wrong speed typing on
// USART1, faults of the shutter's power stage and of the 1-wire bus, and
// quiet stretches of up to a minute.
//   soak [virtual hours, default 24] [seed, default 1]
//
// After every command the same link is asked 'T': the board must answer
// within 5 virtual seconds with a time later than any it gave before. Each
// virtual hour prints the resident memory of this process (the models and
// the firmware), the commands sent and the longest latency of those checks
// on each link (from writing 'T' to the end of its reply, so a command's own
// work and output shows in the check after it). A board that stops
// answering ends the run with status 1 and the last command. SOAK_DEBUG=1
// prints every check (virtual time, command, the time answered) on stderr.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "host/rig.h"
#include "host/uart_terminal.h"
#include "host/usb_host_listener.h"

#include "bench_args.h"
#include "proc_stats.h"

using namespace sim;

using bench::resident_kib;

namespace {

// What a link's reader has received since the last clear(). Cleared before
// every command, so it holds one command's replies at most (and whatever the
// board reports meanwhile).
struct Inbox : UsbHostListener, UartTerminal::Listener {
    std::string text;
    void received(std::string_view b) override { text.append(b); }
    void frame(const UartFrame &) override {}
    void byte(uint8_t b) override { text.push_back(char(b)); }
    void error(const std::string &) override {}  // a frame sent just before a speed change
};

// The time of the last answer to 'T' in text ("<wraps> <ms>\nT"), in
// milliseconds. The echo of an earlier command may stand right before it on
// its line ('4' and the 0 of its number make "400 <ms>"), so the wrap count
// is taken as its last digit, which must be 0: a run stays far below the
// 49.7 days of a 32-bit millisecond counter.
bool last_time_reply(const std::string &text, unsigned long long &ms) {
    const size_t end = text.rfind("\nT");
    if (end == std::string::npos) return false;
    size_t i = end;
    while (i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9') --i;
    if (i == end || i < 2 || text[i - 1] != ' ' || text[i - 2] != '0') return false;
    ms = std::strtoull(text.c_str() + i, nullptr, 10);
    return true;
}

// Bytes as they can be printed: \n for a line feed, \xNN for the rest
// outside printable ASCII.
std::string printable(const std::string &bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        char b[8];
        if (c == '\n') out += "\\n";
        else if (c < 32 || c > 126) {
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else out += char(c);
    }
    return out;
}

struct Hour {
    unsigned long commands = 0, checks = 0, pulls = 0, reopens = 0, speeds = 0, stalls = 0, strays = 0, faults = 0;
    Time worst[2] = {0, 0};  // USB, USART1
    std::string worst_after[2];
};

}  // namespace

int main(int argc, char **argv) {
    const bench::Args args(argc, argv, "soak [virtual hours > 0, default 24] [seed, default 1]");
    const double hours = args.number(1, 24.0, 0.0001, 1e5);
    const unsigned seed = unsigned(args.number(2, 1, 0, 4294967295.0));
    std::mt19937 rng(seed);
    auto pick = [&](unsigned n) { return unsigned(rng() % n); };
    auto between = [&](long lo, long hi) { return lo + long(rng() % (unsigned long)(hi - lo + 1)); };

    Rig board;
    UsbHost &host = board.usb_host();
    Inbox usb_in, uart_in;
    host.listeners().attach(&usb_in);
    board.uart1().attach(&uart_in);
    board.run_for(20 * kMs);

    // USART1 follows the line coding the USB host last sent (9600 after the
    // cdc-acm probe); the terminal on its line follows it too.
    auto follow_line_coding = [&] {
        const auto &l = host.line();
        const uint32_t baud = uint32_t(l[0]) | uint32_t(l[1]) << 8 | uint32_t(l[2]) << 16 | uint32_t(l[3]) << 24;
        if (baud) board.uart1().set_format(double(baud));
    };
    auto settle = [&] { board.run_until([&] { return host.idle(); }, 1 * kSec); };
    auto plug_in = [&] {
        host.plug();
        if (!board.run_until([&] { return host.bound(); }, 5 * kSec)) {
            std::fprintf(stderr, "soak: the device did not enumerate after a plug-in at %.3f s\n",
                         double(board.now()) / kSec);
            std::exit(1);
        }
        settle();
        follow_line_coding();
    };
    plug_in();
    host.open();
    settle();

    const char *simple = "TuMAhpFzBisIDSoctrP";
    const long periods[] = {0, 1, 24, 25, 60, 200, 600, 1300, 5000, 65535, 70000};
    const uint32_t bauds[] = {9600, 19200, 38400, 57600, 115200, 230400};

    std::printf("virtual h  resident KiB  commands  checks  pulls  reopens  speeds  stalls  strays  faults  worst USB ms  worst USART1 ms  wall s\n");
    std::fflush(stdout);
    const auto wall0 = std::chrono::steady_clock::now();
    const Time end = Time(hours * 3600.0 * double(kSec));
    Time next_report = board.now() + 3600 * kSec;
    unsigned long long last_ms = 0;
    Hour h;
    std::string last_command = "(none)";

    auto report = [&] {
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        std::printf("%9.2f  %12ld  %8lu  %6lu  %5lu  %7lu  %6lu  %6lu  %6lu  %6lu  %12.3f  %15.3f  %6.0f\n",
                    double(board.now()) / double(3600 * kSec), resident_kib(),
                    h.commands, h.checks, h.pulls, h.reopens, h.speeds, h.stalls, h.strays, h.faults,
                    double(h.worst[0]) / kMs,
                    double(h.worst[1]) / kMs, wall);
        std::printf("           worst after: USB %s, USART1 %s\n", h.worst_after[0].c_str(), h.worst_after[1].c_str());
        std::fflush(stdout);
        h = Hour{};
    };

    while (board.now() < end) {
        const unsigned what = pick(100);
        const bool usb_ready = host.bound() && host.is_open();
        if (what < 70) {
            // A command on one link, then 'T' on the same link.
            const bool on_usb = usb_ready && pick(2) == 0;
            // Opening the tty sends its speed again: the terminal keeps up.
            if (host.bound()) follow_line_coding();
            Inbox &in = on_usb ? usb_in : uart_in;
            auto send = [&](const std::string &bytes) {
                if (on_usb) host.write(bytes);
                else board.uart1().write(bytes);
            };
            std::string command;
            std::string confirm;
            const unsigned kind = pick(10);
            if (kind < 5) {
                command = std::string(1, simple[pick(unsigned(std::char_traits<char>::length(simple)))]);
            } else if (kind < 7) {
                command = std::string(1, char('0' + pick(5))) + std::to_string(between(-3000, 3000)) + "\n";
            } else if (kind < 8) {
                command = std::string(1, pick(2) ? 'x' : 'X') + std::to_string(periods[pick(std::size(periods))]) + "\n";
            } else if (kind < 9) {
                command = "g" + std::to_string(pick(8)) + "\n";
            } else {
                command = std::string(1, char(1 + pick(255)));  // any byte, commands or not
            }
            if (command.size() > 1) confirm = pick(10) ? "+" : "-";
            last_command = (on_usb ? "USB " : "USART1 ") + printable(command + confirm);
            in.text.clear();
            send(command);
            board.run_for(Time(between(1, 20)) * kMs);
            if (!confirm.empty()) {
                send(confirm);
                board.run_for(Time(between(1, 20)) * kMs);
                send("\n");
                board.run_for(1 * kMs);
            }
            ++h.commands;

            in.text.clear();
            const Time asked = board.now();
            send("T");
            unsigned long long ms = 0;
            const bool fresh = board.run_until(
                [&] { return last_time_reply(in.text, ms) && ms > last_ms; }, 5 * kSec, 50 * kUs);
            if (!fresh) {
                std::fprintf(stderr, "soak: no fresh answer to 'T' on %s within 5 s after %s at %.3f s; got \"%s\"\n",
                             on_usb ? "USB" : "USART1", last_command.c_str(), double(board.now()) / kSec,
                             printable(in.text.substr(0, 200)).c_str());
                const auto &l = host.line();
                std::fprintf(stderr, "soak: USART1's terminal at %.0f baud; the USB host last sent %u baud\n",
                             board.uart1().format().baud(),
                             unsigned(l[0] | l[1] << 8 | l[2] << 16 | unsigned(l[3]) << 24));
                return 1;
            }
            if (std::getenv("SOAK_DEBUG"))
                std::fprintf(stderr, "%.3f %s -> %llu\n", double(board.now()) / kSec, last_command.c_str(), ms);
            last_ms = ms;
            ++h.checks;
            const int l = on_usb ? 0 : 1;
            if (board.now() - asked > h.worst[l]) {
                h.worst[l] = board.now() - asked;
                h.worst_after[l] = last_command;
            }
        } else if (what < 74) {
            // The cable pulled, and plugged in again a while later.
            host.unplug();
            board.run_for(Time(between(10, 3000)) * kMs);
            plug_in();
            if (pick(4)) host.open();
            settle();
            ++h.pulls;
        } else if (what < 82) {
            // The program on /dev/ttyACM0 ends; another opens it later.
            if (host.bound()) {
                if (host.is_open()) host.close();
                settle();
                board.run_for(Time(between(1, 2000)) * kMs);
                host.open();
                settle();
                ++h.reopens;
            }
        } else if (what < 86) {
            // A program sets another speed: SET_LINE_CODING, and USART1 follows.
            if (usb_ready) {
                UsbHost::Termios t = host.termios();
                t.baud = bauds[pick(std::size(bauds))];
                host.set_termios(t);
                settle();
                board.run_for(2 * kMs);
                follow_line_coding();
                ++h.speeds;
            }
        } else if (what < 89) {
            // A reader that stops reading for a while (the firmware gives it
            // 10 ms, then drops its output until it reads again).
            if (usb_ready) {
                host.throttle(true);
                board.run_for(Time(between(5, 500)) * kMs);
                host.throttle(false);
                board.run_for(5 * kMs);
                ++h.stalls;
            }
        } else if (what < 92) {
            // USART1's cable moved to a terminal at another speed, which
            // types a few bytes (the USART sees them as framing errors or
            // stray bytes), and back.
            const double keep = board.uart1().format().baud();
            board.uart1().set_format(double(bauds[pick(std::size(bauds))]));
            std::string junk;
            for (unsigned n = 1 + pick(8); n > 0; --n) junk.push_back(char(pick(256)));
            board.uart1().write(junk);
            board.run_for(Time(between(20, 200)) * kMs);
            board.uart1().set_format(keep);
            ++h.strays;
        } else if (what < 94) {
            // A fault for a while: of the shutter's power stage (a broken coil
            // wire, a short, overtemperature, no source or a sagging one) or
            // of the 1-wire bus (the line held low, the probe silent or
            // unplugged).
            ShutterStage &stage = board.shutter_stage();
            const unsigned fault = pick(8);
            auto set = [&](bool on) {
                switch (fault) {
                case 0: stage.break_wire(on); break;
                case 1: stage.short_circuit(on); break;
                case 2: stage.overheat(on); break;
                case 3: stage.connect_source(!on); break;
                case 4: stage.set_source_volts(on ? 12.0 + pick(10) : ShutterStage::kSourceVolts); break;
                case 5: board.onewire().hold_low(on); break;
                case 6: board.onewire_device(0).set_answering(!on); break;
                default:
                    if (on) board.remove_onewire_devices();
                    else board.add_onewire_device(Board::kProbeRom);
                    break;
                }
            };
            set(true);
            board.run_for(Time(between(10, 5000)) * kMs);
            set(false);
            ++h.faults;
        } else {
            // Nobody types for a while.
            board.run_for(Time(between(1, 60000)) * kMs);
        }
        while (board.now() >= next_report) {
            report();
            next_report += 3600 * kSec;
        }
    }
    if (h.commands) report();
    return 0;
}
