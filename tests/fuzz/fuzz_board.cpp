#include "fuzz_board.h"

#include <cstdio>
#include <cstdlib>

#include "flash.h"
#include "main.h"

namespace sim::test {

namespace {

// The calibration record the firmware writes on its first start (magic,
// multipliers, divisors), loaded so that the board starts as a device that
// has run before.
void load_default_record(Rig &board) {
    const uint32_t words[21] = {0xAA55A55A, 100000, 100000, 100000, 100000, 100000, 100000, 100000, 100000, 26, 2,
                                1,          1,      1,      1,      1,      1,      1,      1,      25, 7};
    uint8_t bytes[sizeof words];
    for (unsigned i = 0; i < 21; ++i)
        for (unsigned k = 0; k < 4; ++k) bytes[4 * i + k] = uint8_t(words[i] >> (8 * k));
    board.flash().load(uint32_t(reinterpret_cast<uintptr_t>(Stored_Data)), bytes, sizeof bytes);
}

bool is_text(char c) { return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t' || c == '\r'; }

// The last "<wraps> <ms>\nT" in s: its two numbers, or false. Other
// messages may come before or after it (a shutter test that reports while
// 'T' is answered).
bool parse_time_reply(const std::string &s, uint64_t &wraps, uint64_t &ms) {
    for (size_t end = s.rfind("\nT"); end != std::string::npos && end > 0; end = s.rfind("\nT", end - 1)) {
        size_t start = s.rfind('\n', end - 1);
        start = start == std::string::npos ? 0 : start + 1;
        const std::string line = s.substr(start, end - start);
        // The line may start with the tail of another reply: take the last two numbers.
        const size_t blank = line.rfind(' ');
        if (blank == std::string::npos || blank + 1 == line.size()) continue;
        size_t first = blank;
        while (first > 0 && line[first - 1] >= '0' && line[first - 1] <= '9') --first;
        if (first == blank) continue;
        bool digits = true;
        for (size_t i = blank + 1; i < line.size(); ++i) digits = digits && line[i] >= '0' && line[i] <= '9';
        if (!digits) continue;
        wraps = std::stoull(line.substr(first, blank - first));
        ms = std::stoull(line.substr(blank + 1));
        return true;
    }
    return false;
}

uint64_t last_wraps = 0, last_ms = 0;

}  // namespace

FuzzBoard &FuzzBoard::get() {
    static FuzzBoard b;
    return b;
}

FuzzBoard::FuzzBoard() {
    load_default_record(board_);
    board_.run_for(20 * kMs);
    UsbHost &host = board_.usb_host();
    host.plug();
    if (!board_.run_until([&] { return host.bound() || host.failed(); }, 2 * kSec) || !host.bound())
        fail("the USB host did not bind the device");
    // Opened at 115200: the line coding puts USART1 there too, where its
    // terminal already is.
    UsbHost::Termios t = host.termios();
    t.baud = 115200;
    host.set_termios(t);
    if (!host.open()) fail("the tty did not open");
    if (!settle(5 * kMs, 2 * kSec)) fail("the board did not settle after the port was opened");
    restore();
}

void FuzzBoard::fail(const std::string &what) const {
    std::fprintf(stderr, "fuzz board at t=%llu ns: %s\n  USART1 heard: \"%s\"\n  USB heard: \"%s\"\n",
                 static_cast<unsigned long long>(board_.now()), what.c_str(), uart_rec_.received().c_str(),
                 usb_rec_.received().c_str());
    std::abort();
}

void FuzzBoard::send(Link link, std::string_view bytes) {
    if (link == Link::Uart1) board_.uart1().write(bytes);
    else if (!board_.usb_host().write(bytes)) fail("the tty refused a write");
}

void FuzzBoard::toggle_port() {
    UsbHost &host = board_.usb_host();
    if (host.is_open()) host.close();
    else if (!host.open()) fail("the tty did not open");
}

bool FuzzBoard::settle(Time quiet, Time timeout) {
    UsbHost &host = board_.usb_host();
    const Time end = board_.now() + timeout;
    size_t seen = ~size_t(0);
    Time last_change = board_.now();
    while (board_.now() < end) {
        board_.run_for(200 * kUs);
        const size_t now_seen = uart_rec_.frames().size() + usb_rec_.received().size();
        if (now_seen != seen) {
            seen = now_seen;
            last_change = board_.now();
            continue;
        }
        // USART1 may be sending at a slow rate a host set: quiet is judged
        // once it has nothing in its shift register either.
        if (board_.now() - last_change >= quiet && board_.uart1().busy_until() <= board_.now() &&
            !board_.chip().usart(1).transmitting() && host.idle())
            return true;
    }
    return false;
}

void FuzzBoard::restore() {
    settle(3 * kMs, 3 * kSec);
    if (!board_.usb_host().is_open()) {
        if (!board_.usb_host().open()) fail("the tty did not open");
        settle(3 * kMs, 3 * kSec);
    }
    // '\r' ends a number being entered (it is then printed), '-' discards a
    // printed one ('?' when there is none), 'B' stops the motors, 'I' the scan.
    std::string cmds = "\r-BI";
    if (ADC_monitoring) cmds += 'M';
    if (!doubleconv) cmds += 'D';
    send(Link::Uart1, cmds);
    if (!settle(3 * kMs, 3 * kSec)) fail("the board did not settle after the restoring commands");
    if (ADC_monitoring || !doubleconv || ad7794_on) fail("the restoring commands left the scan or monitoring on");
    expect_converter_answers();  // a reply that came late, while the restoring commands waited
    uart_rec_.clear();
    usb_rec_.clear();
    expect_alive(Link::Uart1, 200 * kMs);
    expect_alive(Link::Usb, 200 * kMs);
}

void FuzzBoard::expect_alive(Link link, Time timeout) {
    expect_converter_answers();
    uart_rec_.clear();
    usb_rec_.clear();
    send(link, "T");
    const std::string &heard = link == Link::Uart1 ? uart_rec_.received() : usb_rec_.received();
    uint64_t wraps = 0, ms = 0;
    if (!board_.run_until([&] { return parse_time_reply(heard, wraps, ms); }, timeout))
        fail(link == Link::Uart1 ? "no time line on USART1" : "no time line on the USB port");
    if (wraps < last_wraps || (wraps == last_wraps && ms <= last_ms)) fail("the millisecond counter did not advance");
    last_wraps = wraps;
    last_ms = ms;
    settle(2 * kMs, 100 * kMs);  // the rest of the reply, and what else was coming
    // What a command of the input printed after a long wait (a converter
    // transfer's 100 ms) comes before this answer.
    expect_converter_answers();
    uart_rec_.clear();
    usb_rec_.clear();
}

void FuzzBoard::expect_text() const {
    for (const std::string *s : {&uart_rec_.received(), &usb_rec_.received()})
        for (char c : *s)
            if (!is_text(c)) fail("a reply byte that is no text: " + std::to_string(uint8_t(c)));
    if (!uart_rec_.errors().empty()) fail("USART1's terminal could not decode a frame: " + uart_rec_.errors().front());
    expect_converter_answers();
}

void FuzzBoard::expect_converter_answers() const {
    // The converter is fitted and answers whatever the input: a failed SPI
    // transfer or an absent converter is a fault of the firmware.
    for (const std::string *s : {&uart_rec_.received(), &usb_rec_.received()})
        for (const char *m : {"SPI error", "ADC signal is absent!"})
            if (s->find(m) != std::string::npos) fail(std::string("a reply says \"") + m + "\"");
}

}  // namespace sim::test
