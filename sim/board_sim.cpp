// board-sim: the simulated instrument as a program. Runs the unchanged firmware
// on the simulated chip and board, and offers its USB serial port and USART1
// as pseudo-terminals so that picocom, client or a script can drive it
// without hardware. The USB cable is plugged in at start (unless --usb-link
// none): a Linux-like host enumerates the device, and the USB pty behaves as
// /dev/ttyACM0.
//
//   board-sim [--usb-link PATH] [--uart1-link PATH] [--speed realtime|max]
//             [--duration SECONDS] [--usb-pcap FILE] [--trace FILE] [--flash FILE]
//             [--scenario FILE] [--control PATH] [--vcd FILE [--vcd-pins LIST]]
//             [--image ELF]
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/board_signals.h"
#include "bridge/control_socket.h"
#include "bridge/flash_file.h"
#include "bridge/link_lock.h"
#include "bridge/pty_bridge.h"
#include "bridge/run_loop.h"
#include "bridge/usb_pcap.h"
#include "bridge/usb_tty_port.h"
#include "core/log.h"
#include "image/image_cpu.h"
#include "probe/vcd_writer.h"
#include "scenario/scenario.h"

namespace {

// The longest run that --duration gives (some months of virtual time, as
// the latest scenario event); without it the run goes on until a signal.
constexpr double kMaxDuration = 1e7;

volatile std::sig_atomic_t stop_signal = 0;
void on_signal(int sig) { stop_signal = sig; }

// The USB host's log lines go to stderr as they happen.
class UsbLogPrinter : public sim::UsbHostListener {
public:
    void log_line(const std::string &line) override { std::fprintf(stderr, "board-sim: usb host: %s\n", line.c_str()); }
};

[[noreturn]] void usage(const char *msg) {
    if (msg) std::fprintf(stderr, "board-sim: %s\n", msg);
    std::fprintf(stderr,
                 "usage: board-sim [--usb-link PATH] [--uart1-link PATH] [--speed realtime|max] [--duration SECONDS]\n"
                 "                 [--usb-pcap FILE] [--trace FILE] [--flash FILE]\n"
                 "                 [--scenario FILE] [--control PATH] [--vcd FILE [--vcd-pins LIST]] [--image ELF]\n");
    std::exit(2);
}

// --help: every option with a line of its own, on standard output.
void help() {
    std::printf(
        "usage: board-sim [OPTION]...\n"
        "The simulated instrument: the unchanged firmware on a simulated STM32F103 and board, its USB\n"
        "serial port and USART1 offered as pseudo-terminals. Runs until SIGINT or SIGTERM.\n\n"
        "  --usb-link PATH     the USB serial port as a pty at PATH, like /dev/ttyACM0 (./ttyACM0); none: no cable\n"
        "  --uart1-link PATH   USART1 as a pty at PATH (none by default)\n"
        "  --speed realtime|max  virtual time paced to the wall clock (realtime), or as fast as the host allows\n"
        "  --duration SECONDS  stop after that much virtual time (at most 10000000)\n"
        "  --usb-pcap FILE     every USB request block in the Linux usbmon format, for tshark or Wireshark\n"
        "  --trace FILE        a line per register write and per interrupt handler entry and exit\n"
        "  --flash FILE        keep the chip's flash data (the calibration record) in FILE across runs\n"
        "  --scenario FILE     the board's initial state and a timeline of events, from JSON\n"
        "  --control PATH      take board events on a Unix socket at PATH, one JSON object a line\n"
        "  --vcd FILE          the board's pins as a Value Change Dump\n"
        "  --vcd-pins LIST     with --vcd: only these signals or pins (USART1_TX,STEP_T,PC11)\n"
        "  --image ELF         run this firmware image (firmware.elf) on the emulated Cortex-M3 instead of the\n"
        "                      firmware built into board-sim; its stack, pass and handler figures at exit\n"
        "  --help              this text\n"
        "  --version           the version\n"
        "See board-sim(1).\n");
}

// The pins of a --vcd-pins list (board signal names or pins like PA9,
// separated by commas), or every board signal for an empty list.
std::vector<sim::BoardSignal> vcd_pins(const std::string &list, std::vector<std::string> &names) {
    std::vector<sim::BoardSignal> pins;
    if (list.empty()) return {sim::kBoardSignals.begin(), sim::kBoardSignals.end()};
    for (size_t pos = 0; pos <= list.size();) {
        const size_t comma = std::min(list.find(',', pos), list.size());
        names.push_back(list.substr(pos, comma - pos));
        pos = comma + 1;
    }
    for (const std::string &n : names) {
        const auto s = sim::find_board_signal(n);
        if (!s) usage(("--vcd-pins: no signal or pin " + n + " (names as USART1_TX, STEP_T, or pins as PA9)").c_str());
        pins.push_back(*s);
    }
    return pins;
}

// Whether two link paths name the same file: the same text once made
// absolute and normal ("./x" and "x", "a/../x" and "x").
bool same_path(const std::string &a, const std::string &b) {
    std::error_code ec;
    const auto norm = [&](const std::string &p) { return std::filesystem::absolute(p, ec).lexically_normal(); };
    return norm(a) == norm(b);
}

// Each line of text with the prefix.
std::string prefixed(const std::string &prefix, const std::string &text) {
    std::string out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out += prefix + text.substr(start, end - start + 1);
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    // A file size limit (ulimit -f) shows as a failed write, as a full disk does.
    std::signal(SIGXFSZ, SIG_IGN);
    std::string uart1_link, trace_file, usb_link = "./ttyACM0", usb_pcap, flash_file;
    std::string scenario_file, control_path, vcd_file, vcd_list, image_file;
    bool vcd_list_given = false;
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
        else if (a == "--flash") flash_file = value();
        else if (a == "--scenario") scenario_file = value();
        else if (a == "--control") control_path = value();
        else if (a == "--vcd") vcd_file = value();
        else if (a == "--image") image_file = value();
        else if (a == "--vcd-pins") vcd_list = value(), vcd_list_given = true;
        else if (a == "--speed") {
            const std::string v = value();
            if (v == "realtime") realtime = true;
            else if (v == "max") realtime = false;
            else usage("--speed takes realtime or max");
        } else if (a == "--duration") {
            char *end = nullptr;
            const std::string v = value();
            duration = std::strtod(v.c_str(), &end);
            if (!end || *end || !(duration > 0 && duration <= kMaxDuration))
                usage("--duration takes a number of seconds above 0, at most 10000000");
        } else if (a == "-h" || a == "--help") help(), std::exit(0);
        else if (a == "--version") std::printf("board-sim %s\n", BOARD_SIM_VERSION), std::exit(0);
        else usage(("unknown option " + a).c_str());
    }

    if (vcd_list_given && vcd_file.empty()) usage("--vcd-pins needs --vcd FILE");
    if (vcd_list_given && vcd_list.empty()) usage("--vcd-pins takes a list of signals");
    std::vector<std::string> vcd_names;
    const std::vector<sim::BoardSignal> vcd_signals = vcd_pins(vcd_list, vcd_names);
    // The scenario is checked whole before the board is built.
    std::unique_ptr<sim::Scenario> scenario;
    if (!scenario_file.empty()) {
        try {
            scenario = std::make_unique<sim::Scenario>(sim::Scenario::load(scenario_file));
        } catch (const sim::ScenarioError &e) {
            std::fprintf(stderr, "board-sim: %s\n", e.what());
            return 2;
        }
    }

    if (!trace_file.empty()) sim::open_trace(trace_file.c_str());
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN);

    // Links that cannot be made are refused before anything is made, so that
    // a refused start leaves no link of its own behind: one path for both,
    // a path that is something else than a link, one a live board-sim holds.
    if (!uart1_link.empty() && uart1_link != "none" && usb_link != "none" && same_path(uart1_link, usb_link))
        usage(("--usb-link and --uart1-link both name " + usb_link).c_str());
    for (const std::string &path : {uart1_link, usb_link}) {
        struct stat st;
        if (path.empty() || path == "none" || lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        std::fprintf(stderr, "board-sim: %s exists and is not a symlink; not replacing it\n", path.c_str());
        return 2;
    }
    for (const std::string &path : {uart1_link, usb_link}) {
        pid_t owner = 0;
        if (path.empty() || path == "none" || !sim::LinkLock::taken(path, owner)) continue;
        std::fprintf(stderr, "board-sim: %s belongs to a running board-sim (pid %ld); not taking it over\n",
                     path.c_str(), long(owner));
        return sim::PtyLink::kLinkTaken;
    }

    // The image replaces the built-in firmware before the board is built: the
    // chip's models find the firmware's memory through the backend.
    sim::image::ImageCpu *image = nullptr;
    if (!image_file.empty()) {
        std::string error;
        image = sim::image::use_image(image_file, error);
        if (!image) {
            std::fprintf(stderr, "board-sim: %s\n", error.c_str());
            return 2;
        }
    }
    static sim::Board board;  // lives until exit: the firmware never ends
    // The chip's flash kept across runs, as across power cycles.
    std::unique_ptr<sim::FlashFile> flash;
    if (!flash_file.empty()) {
        try {
            flash = std::make_unique<sim::FlashFile>(board.flash(), flash_file);
        } catch (const sim::FlashFileError &e) {
            std::fprintf(stderr, "board-sim: %s\n", e.what());
            std::fflush(nullptr);
            std::_Exit(2);  // the firmware's thread stays parked
        }
    }
    if (scenario) scenario->start(board);
    // The logic trace, from power-on: the pins by their board names, and
    // USART1's line drawn from its terminal's frames.
    std::unique_ptr<sim::VcdWriter> vcd;
    if (!vcd_file.empty()) {
        std::vector<sim::VcdWriter::Signal> signals;
        sim::VcdSerialLine line{&board.uart1()};
        for (const sim::BoardSignal &s : vcd_signals) {
            if (s.port == 'A' && s.pin == 9) line.tx = int(signals.size());
            if (s.port == 'A' && s.pin == 10) line.rx = int(signals.size());
            signals.push_back({std::string(s.name), &board.gpio(s.port), s.pin});
        }
        vcd = std::make_unique<sim::VcdWriter>(vcd_file, std::move(signals), line);
    }
    // Live events, one JSON object per line, answered with ok or the error.
    std::unique_ptr<sim::ControlSocket> control;
    if (!control_path.empty()) {
        control = std::make_unique<sim::ControlSocket>(
            control_path, [](std::string_view line) { return sim::Scenario::control(board, line); });
        std::printf("board-sim: control on %s\n", control_path.c_str());
    }
    // One pty bridge per link, each driving its serial port the same way:
    // USART1's terminal, and the USB host's ttyACM0.
    std::unique_ptr<sim::UsbTtyPort> usb_tty;
    std::vector<std::unique_ptr<sim::PtyBridge>> links;
    if (!uart1_link.empty()) {
        auto &link = *links.emplace_back(std::make_unique<sim::PtyBridge>(uart1_link, board.uart1()));
        // Line errors matter to the program on the pty: the bridge passes
        // them on while someone is attached, a run of the same error once.
        link.on_notice([](const std::string &what) { std::fprintf(stderr, "board-sim: USART1 line: %s\n", what.c_str()); });
        std::printf("board-sim: USART1 on %s (%s)\n", link.link().c_str(), link.slave_name().c_str());
    }
    std::unique_ptr<sim::UsbPcap> pcap;
    if (!usb_pcap.empty()) {
        pcap = std::make_unique<sim::UsbPcap>(usb_pcap);
        board.usb_host().set_monitor(pcap.get());
    }
    if (usb_link != "none") {
        usb_tty = std::make_unique<sim::UsbTtyPort>(board.usb_host());
        auto &link = *links.emplace_back(
            std::make_unique<sim::PtyBridge>(usb_link, *usb_tty, sim::UsbTtyPort::fresh_termios));
        std::printf("board-sim: USB serial port on %s (%s)\n", link.link().c_str(), link.slave_name().c_str());
        board.usb_host().plug();
    }
    std::fflush(stdout);
    UsbLogPrinter usb_log;
    board.usb_host().listeners().attach(&usb_log);

    const sim::Time end = duration > 0 ? sim::Time(duration * 1e9) : ~sim::Time(0);
    std::vector<sim::PtyBridge *> bridges;
    for (auto &link : links) bridges.push_back(link.get());
    sim::RunLoop loop(board, bridges, realtime ? sim::RunLoop::Speed::Realtime : sim::RunLoop::Speed::Max);
    // The control socket is looked at with the links.
    if (control) loop.on_look([&] { control->service(); });
    loop.run(end, stop_signal);
    for (auto &link : links) link->remove_link();
    if (control) control->remove();
    if (vcd) vcd->finish();
    if (pcap) {
        board.usb_host().set_monitor(nullptr);
        pcap.reset();
    }
    sim::close_trace();
    if (image) std::fprintf(stderr, "%s", prefixed("board-sim: image: ", sim::image::stats_report(*image)).c_str());
    std::fflush(nullptr);
    // An output that could not be written whole fails the run.
    std::_Exit(sim::output_failed() ? 1 : 0);  // the firmware's thread stays parked; nothing to unwind
}
