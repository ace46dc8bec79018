/*
 * Drives a USB serial function from the host side: it picks the endpoints out of the configuration
 * descriptor, then turns tty operations into control requests and URBs. Operations enter through
 * queue() and one worker coroutine drains them in order, while URB completions arrive as callbacks
 * that put read and notification URBs back on the bus as long as acm_.activated holds. Everything
 * tied to one connection sits in acm_, which probe() and disconnect() replace whole; termios_ and
 * the two read-stopping flags outlive it. A coroutine or callback carries the epoch it started in
 * and compares it before touching acm_ again, because the device can vanish during any wait.
 */
#include "host/cdc_acm.h"

#include <algorithm>

#include "core/log.h"
#include "core/machine.h"

namespace sim {

namespace {

Scheduler &sched() { return machine().sched; }

constexpr unsigned kReadUrbs = 16, kWriteUrbs = 16;  // ACM_NR, ACM_NW
constexpr uint16_t kDtr = 0x01, kRts = 0x02;         // ACM_CTRL_DTR, ACM_CTRL_RTS

}  // namespace

// All three arguments are kept as references, so they must outlive the driver.
CdcAcm::CdcAcm(UsbCore &core, UsbHcd &hcd, const UsbHostListeners &events)
    : core_(core), hcd_(hcd), events_(events) {}

// --- Probe and disconnect -------------------------------------------------------------

Task<bool> CdcAcm::probe(uint64_t epoch) {
    acm_ = Acm{};
    if (!parse_config()) co_return false;
    // The rate is little-endian: 0x2580 is 9600. This equals coding_of() of a default Termios, so
    // a first open with default settings sends no second line coding.
    acm_.line = {0x80, 0x25, 0x00, 0x00, 0, 0, 8};  // 9600 bit/s, 1 stop bit, no parity, 8 data bits
    co_await set_line(acm_.line);                   // its result is ignored, as in acm_probe
    // The device may have gone while the request ran; marking bound then would let open() queue
    // work for a dead connection.
    if (!core_.alive(epoch)) co_return false;
    acm_.bound = true;
    core_.note("cdc_acm 1-1:1.0: ttyACM0: USB ACM device");
    co_return true;
}

void CdcAcm::disconnect() {
    // Read before the reset below, which zeroes the count.
    const bool was_open = acm_.open_count > 0;
    acm_ = Acm{};
    tty_ops_.clear();
    unsent_ = 0;
    // A worker of the old connection ends at its next look and leaves the
    // flag alone, so the next connection's operations can start their own.
    tty_busy_ = false;
    if (was_open) core_.note("ttyACM0: hung up");
    // A writer waiting for room wakes up, sees the connection gone and ends.
    write_room_.notify();
}

// Works in two passes: the first groups endpoint and class-specific descriptors under the
// interface they follow, the second picks interfaces and endpoints. The pointers into ifaces are
// taken only after the vector has stopped growing. False means the device cannot be bound.
bool CdcAcm::parse_config() {
    struct Iface {
        uint8_t number = 0, klass = 0, subclass = 0, num_ep = 0;
        std::vector<uint8_t> extra;
        std::vector<std::array<uint8_t, 7>> eps;
    };
    std::vector<Iface> ifaces;
    const std::vector<uint8_t> &c = core_.device().config;
    // Starts past the configuration descriptor by its own length byte; the loop condition keeps
    // the length and type bytes readable.
    for (size_t i = c.empty() ? 0 : c[0]; i + 2 <= c.size();) {
        const uint8_t len = c[i], type = c[i + 1];
        // A length of 0 would never advance the walk, and one past the end would read outside the
        // vector. Interfaces collected so far are still used.
        if (len < 2 || i + len > c.size()) {
            core_.note(strprintf("usb 1-1: config 1 has an invalid descriptor of length %u, skipping remainder", len));
            break;
        }
        if (type == 4 && len >= 9) {
            ifaces.push_back({c[i + 2], c[i + 5], c[i + 6], c[i + 4], {}, {}});
        } else if (type == 5 && len >= 7 && !ifaces.empty()) {
            // Of these 7 bytes, [2] is the address, [3] the attributes, [4] and [5] the packet
            // size, low byte first, and [6] the interval.
            std::array<uint8_t, 7> e{};
            std::copy(c.begin() + long(i), c.begin() + long(i) + 7, e.begin());
            ifaces.back().eps.push_back(e);
        } else if (!ifaces.empty()) {
            // Kept whole and back to back, so the search below can step through them by their
            // length bytes.
            ifaces.back().extra.insert(ifaces.back().extra.end(), c.begin() + long(i), c.begin() + long(i) + len);
        }
        i += len;
    }
    // acm_probe: the union descriptor names the control and data interfaces.
    const Iface *ctrl = nullptr, *data = nullptr;
    for (const Iface &f : ifaces) {
        if (f.klass != 2 || f.subclass != 2) continue;
        for (size_t i = 0; i + 2 < f.extra.size(); i += f.extra[i]) {
            // The subtype is the third byte, so a shorter entry cannot be examined, and a zero
            // length would loop forever.
            if (f.extra[i] < 3) break;
            // Type 0x24 with subtype 0x06 is the CDC union descriptor; 5 bytes are needed to reach
            // the control interface number at +3 and the first data interface number at +4.
            if (f.extra[i + 1] == 0x24 && f.extra[i + 2] == 0x06 && f.extra[i] >= 5) {
                for (const Iface &g : ifaces) {
                    if (g.number == f.extra[i + 3]) ctrl = &g;
                    if (g.number == f.extra[i + 4]) data = &g;
                }
            }
        }
    }
    if (!ctrl || !data) {
        core_.note("cdc_acm 1-1:1.0: No union descriptor, giving up");
        return false;
    }
    if (ctrl->eps.empty() || data->eps.size() < 2) return false;
    const auto &notify = ctrl->eps[0];
    // Transfer type 3 is interrupt, and bit 7 of the address means IN.
    if ((notify[3] & 3) != 3 || !(notify[2] & 0x80)) return false;
    const std::array<uint8_t, 7> *in = nullptr, *out = nullptr;
    for (const auto &e : data->eps) {
        if ((e[3] & 3) != 2) continue;
        if (e[2] & 0x80) in = &e;
        else out = &e;
    }
    if (!in || !out) return false;
    acm_.ctrl_if = ctrl->number;
    acm_.data_if = data->number;
    acm_.notify_ep = notify[2];
    acm_.notify_mps = uint16_t(notify[4] | notify[5] << 8);
    acm_.in_ep = (*in)[2];
    acm_.in_mps = uint16_t((*in)[4] | (*in)[5] << 8);
    acm_.out_ep = (*out)[2];
    acm_.out_mps = uint16_t((*out)[4] | (*out)[5] << 8);
    // cdc-acm asks for bInterval (16 when 0); the controller schedules a
    // full-speed interrupt endpoint on a power-of-two number of frames.
    uint32_t want = notify[6] ? notify[6] : 16, period = 1;
    while (period * 2 <= want) period *= 2;
    // The largest power of two not above the request: 10 gives 8, 255 gives 128, and 0 counts as
    // 16.
    acm_.notify_interval = period;
    hcd_.configure_pipe(acm_.notify_ep, UsbUrb::Type::Interrupt, acm_.notify_mps, period);
    hcd_.configure_pipe(acm_.in_ep, UsbUrb::Type::Bulk, acm_.in_mps, 0);
    hcd_.configure_pipe(acm_.out_ep, UsbUrb::Type::Bulk, acm_.out_mps, 0);
    // A zero packet size must be refused: tty_write() would cut chunks of 0 bytes and never
    // advance.
    return acm_.in_mps && acm_.out_mps && acm_.notify_mps;
}


// --- The tty --------------------------------------------------------------------------

std::array<uint8_t, 7> CdcAcm::coding_of(const Termios &t) {
    // acm_tty_set_termios: rate, stop bits (CSTOPB: 2, else 1), parity, data bits.
    const uint32_t rate = t.baud;
    // Gives 1 odd, 2 even, 3 mark, 4 space; parodd selects the first of each pair and cmspar adds
    // 2.
    const uint8_t parity = t.parenb ? uint8_t((t.parodd ? 1 : 2) + (t.cmspar ? 2 : 0)) : 0;
    // Rate goes low byte first: 115200 is 0x1C200, sent as 00 C2 01 00.
    return {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16), uint8_t(rate >> 24), uint8_t(t.cstopb ? 2 : 0),
            parity, uint8_t(t.csize)};
}

Task<> CdcAcm::set_control(uint64_t epoch, uint16_t ctrl) {
    // Recorded before the request, so ctrlout() shows the state last asked for even if the device
    // refuses it.
    acm_.ctrlout = ctrl;
    UsbCore::ControlResult r = co_await core_.control(0x21, 0x22, ctrl, acm_.ctrl_if, 0);
    if (core_.alive(epoch) && r.status < 0) core_.note("cdc_acm 1-1:1.0: failed to set dtr/rts");
}

Task<> CdcAcm::set_line(std::array<uint8_t, 7> line) {
    // cdc-acm ignores a refused line coding.
    (void)co_await core_.control(0x21, 0x20, 0, acm_.ctrl_if, 7, std::vector<uint8_t>(line.begin(), line.end()));
}

void CdcAcm::queue(TtyOp op) {
    tty_ops_.push_back(std::move(op));
    // A running worker finds the new entry on its next pass; a second one would break the order of
    // operations.
    if (!tty_busy_) tasks_.start(tty_worker(core_.epoch()));
}

bool CdcAcm::open() {
    if (!acm_.bound) return false;
    queue({TtyOp::Open, {}, {}});
    return true;
}

void CdcAcm::close() {
    if (acm_.bound) queue({TtyOp::Close, {}, {}});
}

void CdcAcm::set_termios(const Termios &t) {
    // A queued open still shows a count of 0, so busy() is checked too; otherwise new settings
    // could overtake operations already waiting.
    if (!acm_.bound || (acm_.open_count == 0 && !busy())) {
        termios_ = t;  // kept for the next open, as tty_save_termios does
        return;
    }
    // tcsetattr holds its caller until cdc-acm has sent the requests; a
    // program on a pty is not held, so changes that pile up behind the one
    // running coalesce to the latest: the line ends up where the program left
    // it, and the queue stays bounded however fast the program changes it.
    if (!tty_ops_.empty() && tty_ops_.back().kind == TtyOp::SetTermios) {
        tty_ops_.back().termios = t;
        return;
    }
    queue({TtyOp::SetTermios, t, {}});
}

bool CdcAcm::write(std::string_view bytes) {
    if (!acm_.bound) return false;
    // Copied, because the write runs later, when the caller's buffer may be gone.
    queue({TtyOp::Write, {}, std::string(bytes)});
    return true;
}

Task<> CdcAcm::tty_worker(uint64_t epoch) {
    tty_busy_ = true;
    while (core_.alive(epoch) && !tty_ops_.empty()) {
        // Taken out of the queue before any wait, so disconnect() can clear the queue without
        // touching the running operation.
        TtyOp op = std::move(tty_ops_.front());
        tty_ops_.pop_front();
        switch (op.kind) {
        case TtyOp::Open: co_await tty_open(epoch); break;
        case TtyOp::Close: co_await tty_close(epoch); break;
        case TtyOp::SetTermios:
            // Judged when the operation runs, not when it was queued: an earlier close in the
            // queue may have shut the port by now.
            if (acm_.open_count == 0) termios_ = op.termios;
            else co_await tty_set_termios(epoch, op.termios, false);
            break;
        case TtyOp::Write: co_await tty_write(epoch, std::move(op.bytes)); break;
        }
    }
    if (epoch == core_.epoch()) tty_busy_ = false;
}

Task<> CdcAcm::tty_open(uint64_t epoch) {
    ++acm_.open_count;
    if (acm_.open_count == 1) {
        // acm_port_activate: notifications, line coding, reads.
        acm_.closing = false;
        // Set before the first URB goes out, since completions resubmit only while it holds.
        acm_.activated = true;
        auto urb = std::make_shared<UsbUrb>();
        urb->type = UsbUrb::Type::Interrupt;
        urb->ep = acm_.notify_ep;
        urb->length = acm_.notify_mps;
        urb->interval = acm_.notify_interval;
        submit_notify(std::move(urb));
        // Passing true keeps this step from raising DTR, which the end of this function does for
        // every open.
        co_await tty_set_termios(epoch, termios_, true);
        if (!core_.alive(epoch)) co_return;
        for (unsigned i = 0; i < kReadUrbs; ++i) {
            auto in = std::make_shared<UsbUrb>();
            in->type = UsbUrb::Type::Bulk;
            in->ep = acm_.in_ep;
            // With 64-byte packets each URB asks for 128 bytes.
            in->length = 2u * acm_.in_mps;
            submit_read(std::move(in));
        }
    }
    // tty_port_block_til_ready raises DTR and RTS on every open, unless B0.
    if (termios_.baud != 0) co_await set_control(epoch, kDtr | kRts);
}

Task<> CdcAcm::tty_set_termios(uint64_t epoch, Termios t, bool opening) {
    // The old settings are needed to detect the step from B0 back to a real rate, which raises DTR
    // but not RTS.
    const Termios old = termios_;
    termios_ = t;
    std::array<uint8_t, 7> line = coding_of(t);
    uint16_t ctrl = acm_.ctrlout;
    if (t.baud == 0) {
        // B0 hangs the line up: DTR drops, the rate stays as it was.
        std::copy(acm_.line.begin(), acm_.line.begin() + 4, line.begin());
        ctrl = uint16_t(ctrl & ~kDtr);
    } else if (!opening && old.baud == 0) {
        ctrl = uint16_t(ctrl | kDtr);
    }
    // Only a real change is sent, so setting B0 twice drops DTR once.
    if (ctrl != acm_.ctrlout) co_await set_control(epoch, ctrl);
    if (!core_.alive(epoch)) co_return;
    if (line != acm_.line) {
        acm_.line = line;  // updated before the request, so a refusal is not retried
        co_await set_line(line);
    }
}

Task<> CdcAcm::tty_close(uint64_t epoch) {
    // Keeps a surplus close from wrapping the unsigned count.
    if (acm_.open_count == 0) co_return;
    if (--acm_.open_count > 0) co_return;
    // From here read_done() drops arriving data, though reads stay active until the wait for
    // unfinished writes ends or times out.
    acm_.closing = true;
    // tty_port_close_start: let written data leave first.
    const Time end = sched().now() + timing_.closing_wait;
    while (core_.alive(epoch) && acm_.writes_in_flight > 0 && sched().now() < end) co_await sleep_for(1 * kMs);
    if (!core_.alive(epoch)) co_return;
    if (termios_.hupcl) co_await set_control(epoch, 0);
    if (!core_.alive(epoch)) co_return;
    // acm_port_shutdown: every URB is killed; the bus sees no more IN tokens.
    acm_.activated = false;
    // Parked URBs are held here, not by the controller, so kill() cannot reach them; left in
    // place, they would join the 16 new ones after the next open.
    acm_.parked.clear();
    hcd_.kill(acm_.notify_ep, usb_status::kENOENT);
    hcd_.kill(acm_.in_ep, usb_status::kENOENT);
    hcd_.kill(acm_.out_ep, usb_status::kENOENT);
}

Task<> CdcAcm::tty_write(uint64_t epoch, std::string bytes) {
    // With 64-byte packets this is 1280, so 3000 bytes go out as 1280, 1280 and 440.
    const size_t writesize = 20u * acm_.out_mps;
    size_t off = 0;
    while (off < bytes.size()) {
        unsent_ = bytes.size() - off;
        // Also discards a write that was queued while the port was not open.
        if (!core_.alive(epoch) || acm_.open_count == 0) break;
        if (acm_.writes_in_flight >= kWriteUrbs) {
            // Looping back repeats the connection check, which matters because disconnect() wakes
            // this wait too.
            co_await write_room_.wait();
            continue;
        }
        const size_t n = std::min(writesize, bytes.size() - off);
        auto urb = std::make_shared<UsbUrb>();
        urb->type = UsbUrb::Type::Bulk;
        urb->ep = acm_.out_ep;
        urb->length = uint32_t(n);
        urb->data.assign(bytes.begin() + long(off), bytes.begin() + long(off + n));
        ++acm_.writes_in_flight;
        // The status is ignored: a failed URB frees its slot like a good one, and its bytes are
        // not sent again.
        hcd_.submit(acm_.out_ep, urb, [this, epoch](const UsbUrb &, int) {
            // A late completion from an old connection must not lower the new connection's count.
            if (epoch != core_.epoch()) return;
            if (acm_.writes_in_flight) --acm_.writes_in_flight;
            write_room_.notify();
        });
        off += n;
    }
    if (epoch == core_.epoch()) unsent_ = 0;
}

// Adds up the three places a byte can wait: the write in progress, queued writes, and URBs the
// controller still holds.
size_t CdcAcm::write_pending() const {
    size_t n = unsent_;
    for (const TtyOp &op : tty_ops_)
        if (op.kind == TtyOp::Write) n += op.bytes.size();
    if (acm_.out_ep) n += hcd_.pending_out(acm_.out_ep);
    return n;
}

// --- URB completions --------------------------------------------------------------------

void CdcAcm::submit_read(std::shared_ptr<UsbUrb> urb) {
    const uint64_t e = core_.epoch();
    // The callback holds the shared pointer, so the URB stays alive and can be submitted again.
    hcd_.submit(acm_.in_ep, urb, [this, e, urb](const UsbUrb &, int status) {
        if (e == core_.epoch()) read_done(urb, status);
    });
}

void CdcAcm::read_done(std::shared_ptr<UsbUrb> urb, int status) {
    if (status == usb_status::kOk) {
        if (acm_.open_count > 0 && !acm_.closing && !urb->data.empty()) {
            const std::string_view bytes(reinterpret_cast<const char *>(urb->data.data()), urb->data.size());
            events_.received(bytes);
            if (on_receive_) on_receive_(bytes);
        }
    } else if (status == usb_status::kEPIPE) {
        // acm_read_bulk_callback: the endpoint halted; clear it and read on.
        core_.note("cdc_acm 1-1:1.0: acm_read_bulk_callback - urb stalled");
        if (acm_.activated) tasks_.start(clear_halt_and_resubmit(core_.epoch(), urb));
        return;
    } else {
        return;  // killed, or the device is gone
    }
    if (!acm_.activated) return;
    // These bytes were already delivered above; throttling holds back only the next request, so
    // reads still in flight can deliver more.
    if (throttled_ || stopped_) acm_.parked.push_back(urb);
    else submit_read(urb);
}

Task<> CdcAcm::clear_halt_and_resubmit(uint64_t epoch, std::shared_ptr<UsbUrb> urb) {
    (void)co_await core_.control(0x02, 1, 0, acm_.in_ep, 0);
    // The port may have closed during the request, and a read submitted then would put IN tokens
    // back on the bus.
    if (!core_.alive(epoch) || !acm_.activated) co_return;
    hcd_.reset_toggle(acm_.in_ep);  // CLEAR_FEATURE(ENDPOINT_HALT) restarts at DATA0
    submit_read(urb);
}

void CdcAcm::throttle(bool on) {
    throttled_ = on;
    resume_reads();
}

void CdcAcm::stop_reading(bool on) {
    stopped_ = on;
    resume_reads();
}

void CdcAcm::resume_reads() {
    // Both flags must be off, so releasing one never overrides the other; the call made when a
    // flag turns on does nothing.
    if (throttled_ || stopped_ || !acm_.activated) return;
    std::vector<std::shared_ptr<UsbUrb>> parked;
    // Emptied before submitting, so a read that completes and parks again cannot alter the list
    // being walked.
    parked.swap(acm_.parked);
    for (auto &u : parked) submit_read(u);
}

void CdcAcm::submit_notify(std::shared_ptr<UsbUrb> urb) {
    const uint64_t e = core_.epoch();
    hcd_.submit(acm_.notify_ep, urb, [this, e, urb](const UsbUrb &, int status) {
        if (e == core_.epoch()) notify_done(urb, status);
    });
}

void CdcAcm::notify_done(std::shared_ptr<UsbUrb> urb, int status) {
    // Any failure ends polling, because the resubmission below is skipped; the next first open
    // starts it afresh.
    if (status != usb_status::kOk) return;
    const std::vector<uint8_t> &d = urb->data;
    events_.notification(d);
    if (d.size() >= 8 && d[1] == 0x20) {  // SERIAL_STATE
        // The 8-byte header carries wLength in bytes 6 and 7; the 2 state bytes follow, hence at
        // least 10 in total.
        const uint16_t wlength = uint16_t(d[6] | d[7] << 8);
        if (wlength != 2 || d.size() < 10)
            core_.note(strprintf("cdc_acm 1-1:1.0: malformed serial state notification, wLength %u", wlength));
        else events_.serial_state(uint16_t(d[8] | d[9] << 8));
    } else if (d.size() >= 2) {
        core_.note(strprintf("cdc_acm 1-1:1.0: unknown notification %u received: index %u len %zu", d[1],
                             d.size() >= 6 ? d[4] | d[5] << 8 : 0, d.size()));
    }
    if (acm_.activated) submit_notify(urb);
}

}  // namespace sim
