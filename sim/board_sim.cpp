// board-sim: the simulated instrument as a program. Runs the unchanged firmware
// on the simulated chip and board, and offers its USB serial port and USART1
// as pseudo-terminals so that picocom, client or a script can drive it
// without hardware. The USB cable is plugged in at start (unless --usb-link
// none): a Linux-like host enumerates the device, and the USB pty behaves as
// /dev/ttyACM0.
//
//   board-sim [--usb-link PATH] [--uart1-link PATH] [--speed realtime|max]
//             [--duration SECONDS] [--usb-pcap FILE] [--trace FILE]
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "board/board.h"
#include "bridge/pty_link.h"
#include "bridge/usb_pcap.h"
#include "bridge/usb_pty.h"
#include "core/log.h"

namespace {

volatile std::sig_atomic_t stop_signal = 0;
void on_signal(int sig) { stop_signal = sig; }

[[noreturn]] void usage(const char *msg) {
    if (msg) std::fprintf(stderr, "board-sim: %s\n", msg);
    std::fprintf(stderr,
                 "usage: board-sim [--usb-link PATH] [--uart1-link PATH] [--speed realtime|max] [--duration SECONDS]\n"
                 "                 [--usb-pcap FILE] [--trace FILE]\n");
    std::exit(2);
}

// The terminal on the far end of USART1 takes the line settings that the
// program on the pty asked for, so a wrong baud rate shows as a mismatch.
void follow_settings(sim::PtyLink &pty, sim::UartTerminal &term) {
    termios t;
    if (!pty.settings(t)) return;
    const unsigned baud = sim::baud_of(cfgetospeed(&t));
    if (!baud) return;
    unsigned bits = 8;
    switch (t.c_cflag & CSIZE) {
    case CS5: bits = 5; break;
    case CS6: bits = 6; break;
    case CS7: bits = 7; break;
    default: break;
    }
    const char parity = !(t.c_cflag & PARENB) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
    term.set_format(baud, bits, parity, (t.c_cflag & CSTOPB) ? 2 : 1);
}

}  // namespace

int main(int argc, char **argv) {
    std::string uart1_link, trace_file, usb_link = "./ttyACM0", usb_pcap;
    bool realtime = true;
    double duration = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        if (a == "--uart1-link") uart1_link = value();
        else if (a == "--usb-link") usb_link = value();
        else if (a == "--usb-pcap") usb_pcap = value();
        else if (a == "--trace") trace_file = value();
        else if (a == "--speed") {
            const std::string v = value();
            if (v == "realtime") realtime = true;
            else if (v == "max") realtime = false;
            else usage("--speed takes realtime or max");
        } else if (a == "--duration") {
            char *end = nullptr;
            const std::string v = value();
            duration = std::strtod(v.c_str(), &end);
            if (!end || *end || duration <= 0) usage("--duration takes a positive number of seconds");
        } else if (a == "-h" || a == "--help") usage(nullptr);
        else usage(("unknown option " + a).c_str());
    }

    if (!trace_file.empty()) sim::open_trace(trace_file.c_str());
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN);

    static sim::Board board;  // lives until exit: the firmware never ends
    std::unique_ptr<sim::PtyLink> uart1;
    if (!uart1_link.empty()) {
        uart1 = std::make_unique<sim::PtyLink>(uart1_link);
        board.uart1().on_byte([&](uint8_t b) { uart1->write(reinterpret_cast<const char *>(&b), 1); });
        std::printf("board-sim: USART1 on %s (%s)\n", uart1->link().c_str(), uart1->slave_name().c_str());
    }
    std::unique_ptr<sim::UsbPcap> pcap;
    if (!usb_pcap.empty()) {
        pcap = std::make_unique<sim::UsbPcap>(usb_pcap);
        board.usb_host().set_monitor(pcap.get());
    }
    std::unique_ptr<sim::UsbPtyLink> usb;
    if (usb_link != "none") {
        usb = std::make_unique<sim::UsbPtyLink>(usb_link, board.usb_host());
        std::printf("board-sim: USB serial port on %s (%s)\n", usb->link().c_str(), usb->slave_name().c_str());
        board.usb_host().plug();
    }
    std::fflush(stdout);
    size_t usb_log_shown = 0;

    // Slices of virtual time between looks at the ptys: 1 ms keeps a person's
    // keystrokes prompt in real time; at full speed longer slices spend less
    // on handing over between the simulator and the firmware's context.
    const sim::Time slice = realtime ? sim::kMs : 10 * sim::kMs;
    const sim::Time end = duration > 0 ? sim::Time(duration * 1e9) : ~sim::Time(0);
    const auto wall_start = std::chrono::steady_clock::now();
    size_t errors_shown = 0;
    std::string last_error;
    while (!stop_signal && board.now() < end) {
        if (usb) usb->sync();
        if (uart1) {
            follow_settings(*uart1, board.uart1());
            char buf[256];
            if (size_t n = uart1->read(buf, sizeof buf)) board.uart1().write(std::string_view(buf, n));
        }
        board.run_for(std::min(slice, end - board.now()));
        // Line errors matter to the program on the USART1 pty; with nobody
        // attached nothing listens, and a run of the same error is shown once.
        const auto &errs = board.uart1().errors();
        const bool listening = uart1 && uart1->attached();
        for (; errors_shown < errs.size(); ++errors_shown) {
            if (!listening || errs[errors_shown] == last_error) continue;
            last_error = errs[errors_shown];
            std::fprintf(stderr, "board-sim: USART1 line: %s\n", last_error.c_str());
        }
        const auto &usb_log = board.usb_host().log();
        for (; usb_log_shown < usb_log.size(); ++usb_log_shown)
            std::fprintf(stderr, "board-sim: usb host: %s\n", usb_log[usb_log_shown].c_str());
        if (realtime) {
            const auto due = wall_start + std::chrono::nanoseconds(board.now());
            const auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
            if (ahead.count() > 0) {
                // Wake early for input; a pty nobody holds open reports hang-up
                // at once, so it is only watched while a program is attached.
                pollfd p[2] = {{uart1 && uart1->attached() ? uart1->master() : -1, POLLIN, 0},
                               {usb ? usb->poll_fd() : -1, POLLIN, 0}};
                poll(p, 2, int(std::min<long long>(ahead.count(), 10)));
            }
        }
    }
    if (uart1) uart1->remove_link();
    if (usb) usb->remove_link();
    std::fflush(nullptr);
    std::_Exit(0);  // the firmware's thread stays parked; nothing to unwind
}
