#include "bridge/pty_bridge.h"

#include <algorithm>

namespace sim {

namespace {

// Output kept for a program that does not read. Without flow control what
// comes past kProgramBacklog is lost, as on a UART line. With flow control
// the port is throttled past kThrottleBacklog, the size of a tty's flip
// buffer (TTYB_DEFAULT_MEM_LIMIT): the kernel hands a pty's bytes on to the
// reader from a work queue, which a loaded machine delays by tens of
// milliseconds, and such a delay must not look like a reader that stopped
// (the firmware gives a stalled reader 10 ms before it drops its output).
constexpr size_t kProgramBacklog = 4096;
constexpr size_t kThrottleBacklog = 64 * 1024;

}  // namespace

PtyBridge::PtyBridge(std::string link_path, SerialPort &port, const std::function<void(termios &)> &setup)
    : port_(port), pty_(std::move(link_path), setup) {
    termios t;
    if (pty_.settings(t)) last_ = line_settings(t);
    port_.set_line(last_);
    port_.on_output([this](std::string_view bytes) { deliver(bytes); });
    port_.on_notice([this](const std::string &what) {
        if (!attached_ || what == last_notice_) return;
        last_notice_ = what;
        if (notice_) notice_(what);
    });
}

PtyBridge::~PtyBridge() {
    port_.on_output(nullptr);
    port_.on_notice(nullptr);
}

void PtyBridge::deliver(std::string_view bytes) {
    if (!attached_ || !open_) return;  // a closed port's output goes nowhere
    to_program_.append(bytes);
    flush_to_program();
    if (!port_.flow_control() && to_program_.size() > kProgramBacklog) to_program_.resize(kProgramBacklog);
}

void PtyBridge::flush_to_program() {
    const size_t n = pty_.write(to_program_.data(), to_program_.size());
    to_program_.erase(0, n);
    activity_ += n;
    delivered_ += n;
}

void PtyBridge::apply(const LineSettings &now) {
    if (now == last_) return;
    port_.set_line(now);
    last_ = now;
    ++activity_;
}

void PtyBridge::move_to_port(const LineSettings &now, size_t budget) {
    // As much as the port takes now, and no more than the pty held when the
    // look began (what came since is ordered against the settings at the
    // next look): the rest waits in the pty, whose full buffer holds the
    // program's writes back. Held bytes go first, at the settings they were
    // written under; the settings made after them apply once they are out.
    for (bool again = true; again;) {
        again = false;
        const bool held = held_ > 0;
        for (size_t room = port_.room(); room > 0 && budget > 0;) {
            char buf[1024];
            const size_t n = pty_.read(buf, std::min({room, budget, sizeof buf, held ? held_ : SIZE_MAX}));
            if (n == 0) {
                held_ = 0;  // the pty has fewer than were counted: none is held any more
                break;
            }
            port_.write(std::string_view(buf, n));
            activity_ += n;
            room -= n;
            budget -= n;
            if (held && (held_ -= std::min(n, held_)) == 0) break;
        }
        if (held && held_ == 0) {
            apply(now);
            again = true;
        }
    }
}

void PtyBridge::program_closed(const LineSettings &now) {
    // What the program wrote before it closed still goes out as far as the
    // port has room for it now, as a close lets written data leave first
    // (tty_port_close_start): a line with nothing at the far end carries what
    // fits in its transmit buffer. The rest is dropped and counted, as is
    // everything when no port was open: it has nowhere to go, and the next
    // program must not send it. Held bytes go first, at their settings.
    size_t room = open_ ? port_.room() : 0;
    uint64_t dropped = 0;
    const auto take = [&](size_t limit) {
        char buf[1024];
        for (size_t n; limit > 0 && (n = pty_.read(buf, std::min(limit, sizeof buf))) > 0;) {
            const size_t fits = std::min(n, room);
            if (fits > 0) port_.write(std::string_view(buf, fits));
            room -= fits;
            dropped += n - fits;
            activity_ += n;
            limit -= n;
        }
    };
    take(held_);
    held_ = 0;
    open_unwritten_ = false;  // the pty is read to its end
    apply(now);  // the termios diff before the close (picocom restores its settings)
    if (open_) room = std::min(room, port_.room());
    take(SIZE_MAX);
    dropped_ += dropped;
    if (dropped > 0 && open_ && notice_)
        notice_(std::to_string(dropped) + " bytes written before the close did not fit the line's buffer; dropped");
    attached_ = false;
    if (open_) port_.close();
    open_ = false;
    to_program_.clear();
    // Output written between the close and this look waits in the pty for
    // the next program: it belongs to nobody now (Linux discards what arrives
    // for a closed ttyACM0; a serial line with nothing plugged in loses it).
    stale_ = !pty_.discard_unread();
    port_.throttle(false);
    ++activity_;
}

void PtyBridge::sync() {
    // Output a failed discard left for nobody, tried again while no program
    // holds the pty.
    if (stale_ && !attached_) stale_ = !pty_.discard_unread();
    // The settings first, then the count of waiting bytes, then the events:
    // each read after the one before, so that an open in the events came
    // after the settings seen, and every byte counted was written before the
    // events that follow it.
    termios t;
    const LineSettings now = pty_.settings(t) ? line_settings(t) : last_;
    const bool hup = !pty_.attached();
    const size_t queued = pty_.unread_input();
    // Another program opened the slave, and nobody has written since that
    // open: what waits in the pty was written before it, at the settings
    // seen before it (the opener may have changed them since: stty -F, the
    // next program at another speed). Those bytes are held to these
    // settings, and what the opener set applies after them, as a close that
    // lets its output drain first keeps the next program's settings off it.
    // Until a write comes, bytes counted at later looks were written before
    // the open too.
    const PtyLink::Events ev = pty_.take_events();
    if (ev.unknown) open_unwritten_ = false;
    else if (ev.opened || ev.written_since_open) open_unwritten_ = ev.opened && !ev.written_since_open;
    if (open_unwritten_) held_ = std::max(held_, queued);

    // A program that opened, wrote and closed between two looks left its
    // bytes in the pty: its session is played now, open to close, so that
    // they do not wait for the next program.
    const bool missed = hup && !attached_ && queued > 0;
    if ((!hup && !attached_) || missed) {
        attached_ = true;
        open_ = false;
        to_program_.clear();
        ++activity_;
    }
    // The device went away under the program (a pulled cable): what it had
    // sent is gone with the connection, and the port is opened again once
    // the device is back, as the program's reopen would do.
    if (open_ && port_.hung_up()) {
        open_ = false;
        hung_up_ = true;
        to_program_.clear();
        ++activity_;
    }
    if (attached_) {
        // Termios changes while open, and the last ones before a close,
        // unless bytes written before them are held.
        if (held_ == 0) apply(now);
        if (!open_ && (!hup || missed)) open_ = port_.open();
        if (open_) hung_up_ = false;
    }
    if (hup && attached_) {
        program_closed(now);
        hung_up_ = false;
        return;
    }
    if (!attached_ || !open_) {
        // What the program writes while the device is gone is lost, as a
        // write to a hung-up tty fails.
        char buf[1024];
        if (attached_ && hung_up_) {
            for (size_t n; (n = pty_.read(buf, sizeof buf)) > 0;) activity_ += n;
            held_ = 0;
        }
        return;
    }

    // Program -> port.
    move_to_port(now, queued);
    // Port -> program; a program that does not read throttles the port.
    flush_to_program();
    if (port_.flow_control()) port_.throttle(to_program_.size() > kThrottleBacklog);
}

}  // namespace sim
