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

#include "board/board_signals.h"
#include "bridge/control_socket.h"
#include "bridge/flash_file.h"
#include "bridge/link_lock.h"
#include "bridge/pty_bridge.h"
#include "bridge/run_loop.h"
#include "bridge/usb_pcap.h"
#include "bridge/usb_tty_port.h"
#include "core/log.h"
#include "host/rig.h"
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

// What the command line asks for.
struct Options {
    std::string usb_link = "./ttyACM0", uart1_link, usb_pcap, trace_file, flash_file;
    std::string scenario_file, control_path, vcd_file, image_file;
    // With --vcd: the signals drawn, by the names the list gave them.
    struct Pin {
        std::string name;
        char port;
        unsigned pin;
    };
    std::vector<Pin> vcd_pins;
    bool realtime = true;
    double duration = 0;  // seconds of virtual time; 0: until a signal
};

// The pins of a --vcd-pins list (board signal names or pins like PA9,
// separated by commas), or every board signal for an empty list.
std::vector<Options::Pin> vcd_pins(const std::string &list) {
    std::vector<Options::Pin> pins;
    if (list.empty()) {
        for (const sim::BoardSignal &s : sim::kBoardSignals) pins.push_back({std::string(s.name), s.port, s.pin});
        return pins;
    }
    for (size_t pos = 0; pos <= list.size();) {
        const size_t comma = std::min(list.find(',', pos), list.size());
        const std::string n = list.substr(pos, comma - pos);
        pos = comma + 1;
        const auto s = sim::find_board_signal(n);
        if (!s) usage(("--vcd-pins: no signal or pin " + n + " (names as USART1_TX, STEP_T, or pins as PA9)").c_str());
        pins.push_back({std::string(s->name), s->port, s->pin});
    }
    return pins;
}

// The command line; usage() for one that is wrong, and --help and --version
// answer and exit.
Options parse_options(int argc, char **argv) {
    Options o;
    std::string vcd_list;
    bool vcd_list_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        if (a == "--uart1-link") o.uart1_link = value();
        else if (a == "--usb-link") o.usb_link = value();
        else if (a == "--usb-pcap") o.usb_pcap = value();
        else if (a == "--trace") o.trace_file = value();
        else if (a == "--flash") o.flash_file = value();
        else if (a == "--scenario") o.scenario_file = value();
        else if (a == "--control") o.control_path = value();
        else if (a == "--vcd") o.vcd_file = value();
        else if (a == "--image") o.image_file = value();
        else if (a == "--vcd-pins") vcd_list = value(), vcd_list_given = true;
        else if (a == "--speed") {
            const std::string v = value();
            if (v == "realtime") o.realtime = true;
            else if (v == "max") o.realtime = false;
            else usage("--speed takes realtime or max");
        } else if (a == "--duration") {
            char *end = nullptr;
            const std::string v = value();
            o.duration = std::strtod(v.c_str(), &end);
            if (!end || *end || !(o.duration > 0 && o.duration <= kMaxDuration))
                usage("--duration takes a number of seconds above 0, at most 10000000");
        } else if (a == "-h" || a == "--help") help(), std::exit(0);
        else if (a == "--version") std::printf("board-sim %s\n", BOARD_SIM_VERSION), std::exit(0);
        else usage(("unknown option " + a).c_str());
    }
    if (vcd_list_given && o.vcd_file.empty()) usage("--vcd-pins needs --vcd FILE");
    if (vcd_list_given && vcd_list.empty()) usage("--vcd-pins takes a list of signals");
    // Every name of the list is checked now, before anything is built.
    o.vcd_pins = vcd_pins(vcd_list);
    return o;
}

// Whether two link paths name the same file: the same text once made
// absolute and normal ("./x" and "x", "a/../x" and "x").
bool same_path(const std::string &a, const std::string &b) {
    std::error_code ec;
    const auto norm = [&](const std::string &p) { return std::filesystem::absolute(p, ec).lexically_normal(); };
    return norm(a) == norm(b);
}

// Links that cannot be made are refused before anything is made, so that a
// refused start leaves no link of its own behind: one path for both, a path
// that is something else than a link, one a live board-sim holds. The exit
// status of the refusal, or 0.
int refuse_links(const Options &o) {
    if (!o.uart1_link.empty() && o.uart1_link != "none" && o.usb_link != "none" && same_path(o.uart1_link, o.usb_link))
        usage(("--usb-link and --uart1-link both name " + o.usb_link).c_str());
    for (const std::string &path : {o.uart1_link, o.usb_link}) {
        struct stat st;
        if (path.empty() || path == "none" || lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        std::fprintf(stderr, "board-sim: %s exists and is not a symlink; not replacing it\n", path.c_str());
        return 2;
    }
    for (const std::string &path : {o.uart1_link, o.usb_link}) {
        pid_t owner = 0;
        if (path.empty() || path == "none" || !sim::LinkLock::taken(path, owner)) continue;
        std::fprintf(stderr, "board-sim: %s belongs to a running board-sim (pid %ld); not taking it over\n",
                     path.c_str(), long(owner));
        return sim::PtyLink::kLinkTaken;
    }
    return 0;
}

// What the rig is attached to for a run: the files it keeps and writes, the
// control socket, and one pty bridge per link.
class Session {
public:
    // Builds them in the order their outputs begin: the flash file, the
    // scenario, the logic trace from power-on, the control socket, the links
    // (the USB cable plugged in last).
    Session(const Options &o, sim::Rig &rig, const sim::Scenario *scenario);
    // Runs until the options' duration or a signal.
    void run(const Options &o, const volatile std::sig_atomic_t &stop);
    // Removes the links and the socket, finishes the files; the exit status.
    int finish();

private:
    void open_flash(const std::string &file);
    void open_vcd(const Options &o);
    void open_links(const Options &o);

    sim::Rig &rig_;
    std::unique_ptr<sim::FlashFile> flash_;
    std::unique_ptr<sim::VcdWriter> vcd_;
    std::unique_ptr<sim::ControlSocket> control_;
    std::unique_ptr<sim::UsbTtyPort> usb_tty_;
    std::vector<std::unique_ptr<sim::PtyBridge>> links_;
    std::unique_ptr<sim::UsbPcap> pcap_;
    UsbLogPrinter usb_log_;
};

Session::Session(const Options &o, sim::Rig &rig, const sim::Scenario *scenario) : rig_(rig) {
    if (!o.flash_file.empty()) open_flash(o.flash_file);
    if (scenario) scenario->start(rig_);
    if (!o.vcd_file.empty()) open_vcd(o);
    // Live events, one JSON object per line, answered with ok or the error.
    if (!o.control_path.empty()) {
        control_ = std::make_unique<sim::ControlSocket>(
            o.control_path, [&rig](std::string_view line) { return sim::Scenario::control(rig, line); });
        std::printf("board-sim: control on %s\n", o.control_path.c_str());
    }
    open_links(o);
    std::fflush(stdout);
    rig_.usb_host().listeners().attach(&usb_log_);
}

// The chip's flash kept across runs, as across power cycles.
void Session::open_flash(const std::string &file) {
    try {
        flash_ = std::make_unique<sim::FlashFile>(rig_.flash(), file);
    } catch (const sim::FlashFileError &e) {
        std::fprintf(stderr, "board-sim: %s\n", e.what());
        std::fflush(nullptr);
        std::_Exit(2);  // the firmware's thread stays parked
    }
}

// The logic trace, from power-on: the pins by their board names, and USART1's
// line drawn from its terminal's frames.
void Session::open_vcd(const Options &o) {
    std::vector<sim::VcdWriter::Signal> signals;
    sim::VcdSerialLine line{&rig_.uart1()};
    for (const Options::Pin &p : o.vcd_pins) {
        if (p.port == 'A' && p.pin == 9) line.tx = int(signals.size());
        if (p.port == 'A' && p.pin == 10) line.rx = int(signals.size());
        signals.push_back({p.name, &rig_.gpio(p.port), p.pin});
    }
    vcd_ = std::make_unique<sim::VcdWriter>(o.vcd_file, std::move(signals), line);
}

// One pty bridge per link, each driving its serial port the same way:
// USART1's terminal, and the USB host's ttyACM0.
void Session::open_links(const Options &o) {
    if (!o.uart1_link.empty()) {
        auto &link = *links_.emplace_back(std::make_unique<sim::PtyBridge>(o.uart1_link, rig_.uart1()));
        // Line errors matter to the program on the pty: the bridge passes
        // them on while someone is attached, a run of the same error once.
        link.on_notice([](const std::string &what) { std::fprintf(stderr, "board-sim: USART1 line: %s\n", what.c_str()); });
        std::printf("board-sim: USART1 on %s (%s)\n", link.link().c_str(), link.slave_name().c_str());
    }
    if (!o.usb_pcap.empty()) {
        pcap_ = std::make_unique<sim::UsbPcap>(o.usb_pcap);
        rig_.usb_host().set_monitor(pcap_.get());
    }
    if (o.usb_link != "none") {
        usb_tty_ = std::make_unique<sim::UsbTtyPort>(rig_.usb_host());
        auto &link = *links_.emplace_back(
            std::make_unique<sim::PtyBridge>(o.usb_link, *usb_tty_, sim::UsbTtyPort::fresh_termios));
        std::printf("board-sim: USB serial port on %s (%s)\n", link.link().c_str(), link.slave_name().c_str());
        rig_.usb_host().plug();
    }
}

void Session::run(const Options &o, const volatile std::sig_atomic_t &stop) {
    const sim::Time end = o.duration > 0 ? sim::Time(o.duration * 1e9) : ~sim::Time(0);
    std::vector<sim::PtyBridge *> bridges;
    for (auto &link : links_) bridges.push_back(link.get());
    sim::RunLoop loop(rig_, bridges, o.realtime ? sim::RunLoop::Speed::Realtime : sim::RunLoop::Speed::Max);
    // The control socket is looked at with the links.
    if (control_) loop.on_look([this] { control_->service(); });
    loop.run(end, stop);
}

int Session::finish() {
    for (auto &link : links_) link->remove_link();
    if (control_) control_->remove();
    if (vcd_) vcd_->finish();
    if (pcap_) {
        rig_.usb_host().set_monitor(nullptr);
        pcap_.reset();
    }
    sim::close_trace();
    std::fflush(nullptr);
    // An output that could not be written whole fails the run.
    return sim::output_failed() ? 1 : 0;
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
    const Options opt = parse_options(argc, argv);
    // The scenario is checked whole before the board is built.
    std::unique_ptr<sim::Scenario> scenario;
    if (!opt.scenario_file.empty()) {
        try {
            scenario = std::make_unique<sim::Scenario>(sim::Scenario::load(opt.scenario_file));
        } catch (const sim::ScenarioError &e) {
            std::fprintf(stderr, "board-sim: %s\n", e.what());
            return 2;
        }
    }

    if (!opt.trace_file.empty()) sim::open_trace(opt.trace_file.c_str());
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN);
    if (const int refused = refuse_links(opt)) return refused;

    // The image replaces the built-in firmware before the board is built: the
    // chip's models find the firmware's memory through the backend.
    sim::image::ImageCpu *image = nullptr;
    if (!opt.image_file.empty()) {
        std::string error;
        image = sim::image::use_image(opt.image_file, error);
        if (!image) {
            std::fprintf(stderr, "board-sim: %s\n", error.c_str());
            return 2;
        }
    }
    static sim::Rig rig;  // lives until exit: the firmware never ends
    Session session(opt, rig, scenario.get());
    session.run(opt, stop_signal);
    const int status = session.finish();
    if (image) std::fprintf(stderr, "%s", prefixed("board-sim: image: ", sim::image::stats_report(*image)).c_str());
    std::_Exit(status);  // the firmware's thread stays parked; nothing to unwind
}
