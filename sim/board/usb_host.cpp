/*
 * Plays the host side of a full-speed USB link: a frame schedule that runs transactions against
 * the device model, enumeration, and a cdc-acm driver with a tty on top. Coroutines such as
 * connect() await control transfers; submit() queues URBs on pipes, service() runs one transaction
 * at a time and finish() returns the result through a scheduler event. unplug() raises epoch_, so
 * code that resumes after a wait checks that its connection still exists before it touches acm_,
 * pipes_ or address_. The tty calls queue in tty_ops_, and tty_worker() carries them out in order.
 */
#include "board/usb_host.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "core/log.h"
#include "core/machine.h"

namespace sim {

namespace {

Scheduler &sched() { return machine().sched; }

// The other pipes are keyed by endpoint address with its direction bit, so IN and OUT of one
// endpoint number keep separate queues and toggles.
constexpr uint8_t kDefaultPipe = 0;  // key of the control pipe in pipes_
constexpr unsigned kReadUrbs = 16, kWriteUrbs = 16;  // ACM_NR, ACM_NW
constexpr uint16_t kDtr = 0x01, kRts = 0x02;         // ACM_CTRL_DTR, ACM_CTRL_RTS
constexpr Time kFrame = 1 * kMs;
// The controller starts no transaction that would run into the end of the
// frame (USB 2.0 8.4.3.3: EOF1/EOF2 keep the bus quiet before the next SOF).
constexpr Time kFrameUsable = 950 * kUs;


// Each UTF-16 unit outside ASCII becomes one '?', so a surrogate pair gives two.
std::string ascii(const std::u16string &s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? char(c) : '?');
    return out;
}

// Bit times of the packets of a transaction (USB 2.0 8.3, 8.4): a token or
// handshake's sync, PID, fields, CRC and EOP, and the turn-around gaps.
constexpr uint32_t kToken = 35, kHandshake = 19, kDataOverhead = 35, kGap = 16;
// A 64-byte packet takes 35 + 512 = 547 bit times. With token, handshake and two gaps the
// transaction takes 633, or 52.75 us at 12 Mbit/s.
uint32_t data_bits(size_t n) { return kDataOverhead + 8 * uint32_t(n); }

}  // namespace

// --- Awaitables -------------------------------------------------------------------

struct UsbHost::SleepAwait {
    Time d;
    bool await_ready() const noexcept { return false; }
    // Suspends even for a delay of 0. The event is not cancelled by unplug(), so the coroutine
    // also resumes after its connection has gone and has to check.
    void await_suspend(std::coroutine_handle<> h) const { sched().after(d, [h] { h.resume(); }); }
    void await_resume() const noexcept {}
};

struct UsbHost::ControlAwait {
    UsbHost *host;
    std::shared_ptr<UsbUrb> urb;
    ControlResult result{};
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        // Capturing this is valid because the awaiter stays in the suspended coroutine's frame
        // until h.resume(). submit() reports through a scheduler event, so the callback cannot run
        // before the suspension is complete.
        host->submit(kDefaultPipe, urb, [this, h](const UsbUrb &u, int status) {
            result.status = status;
            if (u.in()) result.data = u.data;
            h.resume();
        });
    }
    ControlResult await_resume() { return std::move(result); }
};

struct UsbHost::SignalAwait {
    Signal *s;
    bool await_ready() const noexcept { return false; }
    // The signal stores no state: a notify() before this point is not remembered, so the caller
    // tests its condition first and again after waking.
    void await_suspend(std::coroutine_handle<> h) const { s->waiters.push_back(h); }
    void await_resume() const noexcept {}
};

UsbHost::SleepAwait UsbHost::sleep(Time d) { return SleepAwait{d}; }

UsbHost::ControlAwait UsbHost::control(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                       uint16_t length, std::vector<uint8_t> out) {
    auto urb = std::make_shared<UsbUrb>();
    urb->type = UsbUrb::Type::Control;
    // Bit 7 of the request type gives the direction of the data stage. Without a data stage,
    // transaction() takes the status stage as IN whatever this bit says.
    urb->ep = (type & 0x80) ? 0x80 : 0x00;
    urb->has_setup = true;
    // The setup packet is little-endian: value 0x0100 goes out as 00 01.
    urb->setup = {type, request, uint8_t(value), uint8_t(value >> 8), uint8_t(index), uint8_t(index >> 8),
                  uint8_t(length), uint8_t(length >> 8)};
    urb->length = length;
    // For an OUT request `out` must hold at least `length` bytes, because the data stage reads
    // that many from it.
    if (!(type & 0x80)) urb->data = std::move(out);
    return ControlAwait{this, std::move(urb)};
}

UsbHost::SignalAwait UsbHost::wait(Signal &s) { return SignalAwait{&s}; }

void UsbHost::notify(Signal &s) {
    std::vector<std::coroutine_handle<>> w;
    // The list is emptied first and the waiters resume from scheduler events, so one that waits
    // again joins the new list and not this round.
    w.swap(s.waiters);
    for (auto h : w) sched().after(0, [h] { h.resume(); });
}

// --- Construction and the cable ---------------------------------------------------

UsbHost::UsbHost(Usb &device) : dev_(device) {}

UsbHost::~UsbHost() {
    sched().cancel(sof_ev_);
    sched().cancel(service_ev_);
}

void UsbHost::note(const std::string &line) {
    const Time t = sched().now();
    log_.push_back(strprintf("[%5llu.%06llu] %s", (unsigned long long)(t / kSec),
                          (unsigned long long)(t % kSec / kUs), line.c_str()));
    trace("usb host: %s", line.c_str());
}

void UsbHost::start(Task<> t) {
    // Finished coroutines are freed here, at the next start, rather than at their own end; the
    // list owns those still running.
    tasks_.remove_if([](const Task<> &x) { return x.done(); });
    tasks_.push_back(std::move(t));
    tasks_.back().start();
}

void UsbHost::plug() {
    if (plugged_) return;
    plugged_ = true;
    failed_ = false;
    start(connect(epoch_));
}

void UsbHost::unplug() {
    if (!plugged_) return;
    plugged_ = false;
    // Raised before anything is torn down, so callbacks and coroutines of the old connection that
    // run later find a different epoch.
    ++epoch_;
    port_enabled_ = false;
    sched().cancel(sof_ev_);
    sched().cancel(service_ev_);
    // The reset signalling, if any, ends with the cable.
    if (dev_in_reset_) {
        dev_.reset_end();
        dev_in_reset_ = false;
    }
    if (acm_.bound || address_) note(strprintf("usb 1-1: USB disconnect, device number %u", address_));
    // Killing comes before clear(): each queued URB still gets its completion, which resumes the
    // coroutine waiting for it. Clearing the pipes alone would leave such a coroutine suspended
    // for good.
    for (auto &[key, p] : pipes_) kill(key, usb_status::kESHUTDOWN);
    pipes_.clear();
    // Has to be read before acm_ is reset on the next line.
    const bool was_open = acm_.open_count > 0;
    acm_ = Acm{};
    tty_ops_.clear();
    address_ = 0;
    connecting_ = false;
    if (was_open) note("ttyACM0: hung up");
    // Whoever waits for the old connection wakes up, sees it gone and ends.
    notify(tty_wakeup_);
    notify(write_room_);
}

// --- Host controller -------------------------------------------------------------

Time UsbHost::bits(uint32_t n) { return Time(n) * 1000 / 12; }  // 12 Mbit/s

UsbHost::Pipe &UsbHost::pipe(uint8_t key) {
    // Creates the pipe on first use; the caller then sets its type and packet size.
    Pipe &p = pipes_[key];
    p.ep = key;
    return p;
}

void UsbHost::submit(uint8_t pipe_key, std::shared_ptr<UsbUrb> urb,
                     std::function<void(const UsbUrb &, int)> done) {
    urb->devnum = address_;
    urb->status = usb_status::kEINPROGRESS;
    // A read URB is submitted again and again, so the bytes of its last round have to go before
    // new ones are appended.
    if (urb->in()) urb->data.clear();
    // The id is given once and kept when the same URB is submitted again.
    if (!urb->id) urb->id = next_urb_id_++;
    const Time now = sched().now();
    if (monitor_) monitor_->urb_submitted(*urb, now);
    if (!plugged_) {
        urb->status = usb_status::kESHUTDOWN;
        if (monitor_) monitor_->urb_completed(*urb, now);
        // Even this failure is reported from an event, so a caller never sees its callback run
        // inside submit().
        sched().after(0, [urb, done] { done(*urb, usb_status::kESHUTDOWN); });
        return;
    }
    Pipe &p = pipe(pipe_key);
    Xfer x;
    x.urb = std::move(urb);
    x.done = std::move(done);
    // The time counts from submission, so waiting in the queue uses it up too. transaction()
    // checks it for control transfers only.
    x.deadline = now + timing_.control_timeout;
    p.queue.push_back(std::move(x));
    kick();
}

// `status` goes into the URB and to the monitor, `reported` to the transfer log and the callback.
// They differ for a timed-out control transfer: -ENOENT for the first, -ETIMEDOUT for the second.
void UsbHost::finish(Pipe &p, int status, int reported) {
    // The transfer leaves the queue here, so a reference to the queue's front is invalid once
    // finish() returns.
    Xfer x = std::move(p.queue.front());
    p.queue.pop_front();
    UsbUrb &u = *x.urb;
    u.status = status;
    const Time now = sched().now();
    if (u.type == UsbUrb::Type::Control) {
        Transfer t;
        t.at = now;
        t.setup = u.setup;
        t.data = u.data;
        t.status = reported;
        t.address = u.devnum;
        transfers_.push_back(std::move(t));
    }
    if (monitor_) monitor_->urb_completed(u, now);
    // Deferred so that a callback may submit to the same pipe without changing the queue under
    // transaction() or the loop in kill().
    sched().after(0, [x = std::move(x), reported] { x.done(*x.urb, reported); });
}

void UsbHost::kill(uint8_t pipe_key, int status) {
    auto it = pipes_.find(pipe_key);
    if (it == pipes_.end()) return;
    Pipe &p = it->second;
    while (!p.queue.empty()) finish(p, status, status);
}

void UsbHost::kick() {
    if (!port_enabled_) return;
    const Time t = std::max(sched().now(), bus_free_);
    // One service event is enough: a pending one at or before t stays, a later one is replaced.
    // The handler clears service_ev_ first, which keeps this test true to the schedule.
    if (service_ev_ && service_at_ <= t) return;
    sched().cancel(service_ev_);
    service_at_ = t;
    service_ev_ = sched().at(t, [this] {
        service_ev_ = {};
        service();
    });
}

void UsbHost::service() {
    if (!port_enabled_) return;
    const Time now = sched().now();
    if (now < bus_free_) {
        kick();
        return;
    }
    const Time frame_end = frame_start_ + kFrameUsable;
    if (now >= frame_end) return;  // the next SOF resumes the schedule

    // The largest Time stands for no pipe waiting on a retry.
    Time next_ready = ~Time(0);
    // Says whether a pipe may run now. An interrupt pipe must be due, a bulk pipe is held back
    // once the frame's packet quota is used, and a pipe in its retry delay records its time in
    // next_ready so that service() can wake for it.
    auto ready = [&](Pipe &p) {
        if (p.queue.empty()) return false;
        if (p.type == UsbUrb::Type::Interrupt && !p.due) return false;
        if (p.type == UsbUrb::Type::Bulk && bulk_in_frame_ >= timing_.bulk_packets_per_frame) return false;
        if (p.ready_at > now) {
            next_ready = std::min(next_ready, p.ready_at);
            return false;
        }
        return true;
    };
    // Periodic first, then control, then bulk in turn (USB 2.0 5.8.4, 5.5.4).
    Pipe *pick = nullptr;
    for (auto &[key, p] : pipes_)
        if (!pick && p.type == UsbUrb::Type::Interrupt && ready(p)) pick = &p;
    if (!pick) {
        auto it = pipes_.find(kDefaultPipe);
        if (it != pipes_.end() && ready(it->second)) pick = &it->second;
    }
    if (!pick) {
        std::vector<Pipe *> bulk;
        for (auto &[key, p] : pipes_)
            if (p.type == UsbUrb::Type::Bulk) bulk.push_back(&p);
        // Starts after the pipe served last and wraps round. With pipes listed as 0x02, 0x81 and
        // 0x02 served last, start is 1 and 0x81 goes first; after 0x81 the search finds none,
        // start is 2, and 2 % 2 brings 0x02 back.
        const size_t start = std::find_if(bulk.begin(), bulk.end(), [&](Pipe *p) { return p->ep > last_bulk_; }) -
                             bulk.begin();
        for (size_t i = 0; i < bulk.size() && !pick; ++i) {
            Pipe *p = bulk[(start + i) % bulk.size()];
            if (ready(*p)) pick = p;
        }
        if (pick) last_bulk_ = pick->ep;
    }
    if (!pick) {
        // A retry that falls inside this frame gets its own wake-up. Later retries, interrupt
        // pipes not yet due and bulk pipes over their quota wait for the next SOF, which calls
        // kick().
        if (next_ready < frame_end) {
            sched().cancel(service_ev_);
            service_at_ = next_ready;
            service_ev_ = sched().at(next_ready, [this] {
                service_ev_ = {};
                service();
            });
        }
        return;
    }
    const Time d = transaction(*pick, pick->queue.front());
    // The transaction's effects are applied at once, and its length is charged to the bus here, so
    // the next one starts no earlier than its end.
    bus_free_ = now + d;
    kick();
}

// Runs one transaction for the transfer at the front of p and returns the bus time it took. A
// control transfer moves through x.stage: 0 setup, 1 data, 2 status. After finish() x no longer
// exists, so each path that finishes returns without using it again.
Time UsbHost::transaction(Pipe &p, Xfer &x) {
    UsbUrb &u = *x.urb;
    const Time now = sched().now();
    const uint8_t epn = p.ep & 0x0F;
    const bool control = p.type == UsbUrb::Type::Control;
    if (control && now >= x.deadline) {
        // usb_control_msg gives up and kills the URB (usbmon: -ENOENT).
        finish(p, usb_status::kENOENT, usb_status::kETIMEDOUT);
        return 0;
    }
    // No handshake at all: the controller retries a transaction error three
    // times, then fails the URB with -EPROTO.
    auto no_answer = [&](Time d) {
        // x.errors goes back to 0 on an ACK but not on a NAK, so three unanswered tries with only
        // NAKs between them still end the transfer.
        if (++x.errors >= 3) finish(p, usb_status::kEPROTO);
        else p.ready_at = now + d + timing_.nak_retry;
        return d;
    };
    auto nak = [&](Time d) {
        // An interrupt pipe gives up its turn until on_sof() marks it due again; the other types
        // try again after a fixed delay.
        if (p.type == UsbUrb::Type::Interrupt) p.due = false;  // next interval
        else p.ready_at = now + timing_.nak_retry;
        return d;
    };

    // Setup stage.
    if (control && x.stage == 0) {
        const Time d = bits(kToken + data_bits(8) + kHandshake + 2 * kGap);
        // Any answer but ACK to a setup packet counts as no answer, and the stage stays 0, so the
        // whole setup packet is sent again.
        if (dev_.setup(address_, 0, u.setup) != Usb::Handshake::Ack) return no_answer(d);
        x.errors = 0;
        p.toggle = true;  // the data and status stages start with DATA1
        // A request without data goes straight to its status stage.
        x.stage = u.length ? 1 : 2;
        return d;
    }

    // Control status stage: a zero-length packet the other way (DATA1).
    if (control && x.stage == 2) {
        // The status stage runs against the data stage: after IN data the host sends an empty
        // packet, otherwise it asks the device for one.
        if (u.in() && u.length) {
            const Time d = bits(kToken + data_bits(0) + kHandshake + 2 * kGap);
            switch (dev_.out(address_, 0, true, nullptr, 0)) {
            case Usb::Handshake::Ack: finish(p, usb_status::kOk); return d;
            case Usb::Handshake::Nak: return nak(d);
            case Usb::Handshake::Stall: finish(p, usb_status::kEPIPE); return d;
            default: return no_answer(d);
            }
        }
        const Usb::InReply r = dev_.in(address_, 0);
        const Time d = bits(kToken + data_bits(r.data.size()) + kHandshake + 2 * kGap);
        switch (r.hs) {
        case Usb::Handshake::Ack:
            // The device has to close with an empty DATA1 packet; data or a DATA0 packet here
            // fails the transfer.
            finish(p, r.data.empty() && r.data1 ? usb_status::kOk : usb_status::kEPROTO);
            return d;
        case Usb::Handshake::Nak: return nak(bits(kToken + kHandshake + kGap));
        case Usb::Handshake::Stall: finish(p, usb_status::kEPIPE); return d;
        default: return no_answer(d);
        }
    }

    // Data packets: control data stage, bulk and interrupt.
    const bool counted = p.type == UsbUrb::Type::Bulk;
    if (u.in()) {
        if (p.type == UsbUrb::Type::Bulk) ++stats_.bulk_in_tokens;
        const Usb::InReply r = dev_.in(address_, epn);
        const Time d = bits(kToken + data_bits(r.data.size()) + kHandshake + 2 * kGap);
        switch (r.hs) {
        case Usb::Handshake::Nak: return nak(bits(kToken + kHandshake + kGap));
        case Usb::Handshake::Stall: finish(p, usb_status::kEPIPE); return d;
        case Usb::Handshake::None: return no_answer(bits(kToken + 2 * kGap));
        case Usb::Handshake::Ack: break;
        }
        x.errors = 0;
        if (counted) ++bulk_in_frame_;
        if (r.data1 != p.toggle) return d;  // a repeat of a packet already taken (our ACK was lost)
        p.toggle = !p.toggle;
        if (p.type == UsbUrb::Type::Bulk) {
            ++stats_.bulk_in_data;
            if (r.data.empty()) ++stats_.bulk_in_zlp;
        }
        // Tested before the bytes are added, so the data never grows beyond the requested length.
        if (r.data.size() > p.mps || u.data.size() + r.data.size() > u.length) {
            finish(p, usb_status::kEOVERFLOW);  // babble
            return d;
        }
        u.data.insert(u.data.end(), r.data.begin(), r.data.end());
        // A packet shorter than mps, or a full buffer, ends the data. For a 128-byte read with
        // 64-byte packets, 64 + 10 bytes finish with 74, while a lone 64-byte packet keeps the URB
        // waiting for more or for an empty packet.
        if (r.data.size() < p.mps || u.data.size() == u.length) {
            if (control) x.stage = 2;
            else finish(p, usb_status::kOk);
        }
        return d;
    }

    // 150 bytes with 64-byte packets go out as 64, 64 and 22. 128 bytes go out as two full packets
    // with no empty one after them.
    const size_t chunk = std::min<size_t>(p.mps, u.length - x.offset);
    const Time d = bits(kToken + data_bits(chunk) + kHandshake + 2 * kGap);
    switch (dev_.out(address_, epn, p.toggle, u.data.data() + x.offset, chunk)) {
    case Usb::Handshake::Nak:
        if (counted) ++stats_.bulk_out_naks;
        // Offset and toggle are unchanged, so the retry sends the same packet again.
        return nak(d);
    case Usb::Handshake::Stall: finish(p, usb_status::kEPIPE); return d;
    case Usb::Handshake::None: return no_answer(d);
    case Usb::Handshake::Ack: break;
    }
    x.errors = 0;
    if (counted) {
        ++bulk_in_frame_;
        ++stats_.bulk_out_packets;
    }
    // Toggle and offset move on only after an ACK, and together, which keeps them in step with
    // what the device has accepted.
    p.toggle = !p.toggle;
    x.offset += chunk;
    if (x.offset >= u.length) {
        if (control) x.stage = 2;
        else finish(p, usb_status::kOk);
    }
    return d;
}

void UsbHost::start_frames() {
    sched().cancel(sof_ev_);
    // The epoch travels with the event, so an SOF left from an earlier connection ends the chain
    // instead of starting a second one.
    const uint64_t e = epoch_;
    sof_ev_ = sched().after(0, [this, e] { on_sof(e); });
}

void UsbHost::on_sof(uint64_t epoch) {
    sof_ev_ = {};
    if (!alive(epoch) || !port_enabled_) return;
    const Time now = sched().now();
    // Frame numbers have 11 bits: 2047 is followed by 0.
    frame_ = uint16_t((frame_ + 1) & 0x7FF);
    frame_start_ = now;
    bulk_in_frame_ = 0;
    ++stats_.sofs;
    dev_.sof(frame_);
    // The SOF packet occupies the bus for 51 bit times, 4.25 us, before the first transaction of
    // the frame.
    bus_free_ = std::max(bus_free_, now + bits(kToken + kGap));
    // The intervals are powers of two up to 128, which divide 2048, so the wrap of the frame
    // number does not disturb the period.
    for (auto &[key, p] : pipes_)
        if (p.type == UsbUrb::Type::Interrupt && frame_ % p.interval == 0) p.due = true;
    sof_ev_ = sched().after(kFrame, [this, epoch] { on_sof(epoch); });
    kick();
}

// --- USB core: enumeration (hub.c, message.c) ---------------------------------------

Task<> UsbHost::port_reset(uint64_t epoch) {
    // With the port disabled, kick() and service() do nothing; URBs submitted during the reset
    // stay queued until the first SOF afterwards.
    port_enabled_ = false;
    sched().cancel(sof_ev_);
    sched().cancel(service_ev_);
    Transfer t;
    t.at = sched().now();
    t.reset = true;
    transfers_.push_back(t);
    // Tells unplug() that it has to end the reset itself. The coroutine then finds its epoch gone
    // and returns without ending it a second time.
    dev_in_reset_ = true;
    dev_.reset_begin();
    co_await sleep(timing_.port_reset);
    if (!alive(epoch)) co_return;
    dev_.reset_end();
    dev_in_reset_ = false;
    // After a reset the device answers at address 0, with its toggles at DATA0.
    address_ = 0;
    for (auto &[key, p] : pipes_) p.toggle = false;
    port_enabled_ = true;
    start_frames();
    co_await sleep(timing_.reset_recovery);
}

// One attempt at enumeration: reset, read the packet size of endpoint 0, reset again, assign the
// address, read the whole device descriptor. Returns true only with all 18 bytes stored in
// info_.device, which connect() relies on when it indexes them.
Task<bool> UsbHost::port_init(uint64_t epoch, unsigned attempt) {
    co_await port_reset(epoch);
    if (!alive(epoch)) co_return false;
    if (attempt == 0) note(strprintf("usb 1-1: new full-speed USB device number %u using sim_hcd", next_address_));
    // Until the device descriptor says otherwise, endpoint 0 takes 64 bytes.
    pipe(kDefaultPipe).mps = 64;
    pipe(kDefaultPipe).type = UsbUrb::Type::Control;
    ControlResult r;
    bool ok = false;
    for (int i = 0; i < 3 && !ok; ++i) {  // GET_MAXPACKET0_TRIES
        // Eight bytes are enough, since byte 7 holds the packet size. A device with 8-byte packets
        // sends 8 of its 18 bytes first; that is short against the assumed 64 and ends the data
        // stage.
        r = co_await control(0x80, 6, 0x0100, 0, 64);
        if (!alive(epoch)) co_return false;
        const uint8_t m = r.data.size() >= 8 ? r.data[7] : 0;
        ok = r.status == 0 && r.data.size() >= 8 && r.data[1] == 1 && (m == 8 || m == 16 || m == 32 || m == 64);
    }
    if (!ok) {
        note(strprintf("usb 1-1: device descriptor read/64, error %d", r.status ? r.status : usb_status::kEPROTO));
        co_return false;
    }
    // Set before the longer reads: with 64 left in place, a smaller first packet would pass for
    // the end of the data.
    pipe(kDefaultPipe).mps = r.data[7];
    // The second reset of the "new scheme" (hub_port_init).
    co_await port_reset(epoch);
    if (!alive(epoch)) co_return false;
    const uint8_t a = next_address_;
    for (int i = 0; i < 2; ++i) {  // SET_ADDRESS_TRIES
        r = co_await control(0x00, 5, a, 0, 0);
        if (!alive(epoch)) co_return false;
        if (r.status == 0) break;
        co_await sleep(200 * kMs);
        if (!alive(epoch)) co_return false;
    }
    if (r.status != 0) {
        note(strprintf("usb 1-1: device not accepting address %u, error %d", a, r.status));
        co_return false;
    }
    // The address changes only after the request has succeeded, because the status stage of
    // SET_ADDRESS still goes to address 0.
    address_ = a;
    co_await sleep(timing_.set_address_recovery);
    if (!alive(epoch)) co_return false;
    r = co_await control(0x80, 6, 0x0100, 0, 18);
    if (!alive(epoch)) co_return false;
    if (r.status != 0 || r.data.size() != 18) {
        note(strprintf("usb 1-1: device descriptor read/all, error %d", r.status ? r.status : usb_status::kEPROTO));
        co_return false;
    }
    info_.device = r.data;
    info_.address = a;
    co_return true;
}

// Leaves the raw descriptor in `out` and returns its usable length, an even number of at least 2,
// or a negative error. The caller uses the returned length, as `out` may hold more bytes.
Task<int> UsbHost::read_string(uint64_t epoch, uint8_t index, uint16_t langid, std::vector<uint8_t> &out) {
    // usb_get_string: three tries when the device stalls or sends nothing.
    auto get = [this](uint8_t idx, uint16_t lang, uint16_t size) {
        return control(0x80, 6, uint16_t(0x0300 | idx), lang, size);
    };
    int rc = 0;
    std::vector<uint8_t> buf;
    for (uint16_t size : {uint16_t(255), uint16_t(2)}) {
        for (int i = 0; i < 3; ++i) {
            ControlResult r = co_await get(index, langid, size);
            if (!alive(epoch)) co_return usb_status::kESHUTDOWN;
            rc = r.status ? r.status : int(r.data.size());
            buf = r.data;
            // A stall or an empty answer is tried again, up to three times for each size; another
            // error or any data ends the tries.
            if (rc == 0 || rc == usb_status::kEPIPE) continue;
            break;
        }
        // usb_string_sub: when the 255-byte read failed, read the length and
        // then exactly that many bytes.
        if (rc >= 2 || size == 2) break;
    }
    // buf[0] is the descriptor's own length. If the long read failed and the short one gave 0A 03,
    // ten bytes are read now.
    if (rc == 2 && buf.size() == 2 && buf[0] > 2) {
        ControlResult r = co_await get(index, langid, buf[0]);
        if (!alive(epoch)) co_return usb_status::kESHUTDOWN;
        rc = r.status ? r.status : int(r.data.size());
        buf = r.data;
    }
    if (rc >= 2) {
        // The smaller of the received and the stated length counts, rounded down to whole UTF-16
        // units: 18 bytes received with a stated length of 17 leave 16.
        if (buf[0] < rc) rc = buf[0];
        rc -= rc & 1;
        if (buf[1] != 3) rc = -61;  // -ENODATA: not a string descriptor
    }
    if (rc < 2) rc = rc < 0 ? rc : usb_status::kEINVAL;
    out = buf;
    co_return rc;
}

// Runs a connection from debounce to a bound ttyACM0. Returns after a failed alive() check leave
// connecting_ alone, because unplug() has already cleared it and a later plug() may have set it
// for its own connection.
Task<> UsbHost::connect(uint64_t epoch) {
    connecting_ = true;
    info_ = DeviceInfo{};
    acm_ = Acm{};
    co_await sleep(timing_.debounce);
    if (!alive(epoch)) co_return;
    bool ok = false;
    // Each attempt starts with a fresh port reset, so nothing from a failed one carries over.
    for (unsigned attempt = 0; attempt < 3 && !ok; ++attempt) {
        ok = co_await port_init(epoch, attempt);
        if (!alive(epoch)) co_return;
    }
    if (!ok) {
        note("usb 1-1: unable to enumerate USB device");
        failed_ = true;
        connecting_ = false;
        co_return;
    }
    const std::vector<uint8_t> &d = info_.device;
    const uint16_t bcd_usb = uint16_t(d[2] | d[3] << 8);
    note(strprintf("usb 1-1: New USB device found, idVendor=%04x, idProduct=%04x, bcdDevice=%2x.%02x", d[8] | d[9] << 8,
                d[10] | d[11] << 8, d[13], d[12]));
    if (bcd_usb >= 0x0200) {
        // A full-speed device on a high-speed capable system: is it high-speed capable?
        ControlResult q = co_await control(0x80, 6, 0x0600, 0, 10);
        if (!alive(epoch)) co_return;
        // A refusal does not stop enumeration: the status is kept, and the note appears only if
        // the device returns a qualifier.
        info_.qualifier_status = q.status;
        if (q.status == 0) note("usb 1-1: not running at top speed; connect to a high speed hub");
    }

    // usb_get_configuration: the first 9 bytes for wTotalLength, then all.
    ControlResult c = co_await control(0x80, 6, 0x0200, 0, 9);
    if (!alive(epoch)) co_return;
    if (c.status != 0 || c.data.size() < 9) {
        note(strprintf("usb 1-1: unable to read config index 0 descriptor/start: %d", c.status ? c.status : -71));
        failed_ = true;
        connecting_ = false;
        co_return;
    }
    const uint16_t total = uint16_t(c.data[2] | c.data[3] << 8);
    c = co_await control(0x80, 6, 0x0200, 0, total);
    if (!alive(epoch)) co_return;
    // A short configuration is noted and kept; the parser below stops at the first descriptor that
    // does not fit.
    if (c.status == 0 && c.data.size() < total)
        note(strprintf("usb 1-1: config index 0 descriptor too short (expected %u, got %zu)", total, c.data.size()));
    info_.config = c.data;

    // usb_cache_string: product, manufacturer, serial number; the language
    // table is read first, with langid 0.
    const uint8_t i_mfr = d[14], i_product = d[15], i_serial = d[16];
    if (i_mfr || i_product || i_serial) {
        std::vector<uint8_t> raw;
        const int rc = co_await read_string(epoch, 0, 0, raw);
        if (!alive(epoch)) co_return;
        // The first two bytes are the header, so a table needs at least 4: 04 03 09 04 gives the
        // one language 0x0409.
        if (rc >= 4)
            for (int i = 2; i + 1 < rc; i += 2) info_.langids.push_back(uint16_t(raw[i] | raw[i + 1] << 8));
        else note(strprintf("usb 1-1: string descriptor 0 read error: %d", rc));
        const uint16_t langid = info_.langids.empty() ? 0 : info_.langids[0];
        for (uint8_t idx : {i_product, i_mfr, i_serial}) {
            // Index 0 means the device has no such string, and without a language none is
            // requested.
            if (!idx || info_.langids.empty()) continue;
            const int n = co_await read_string(epoch, idx, langid, raw);
            if (!alive(epoch)) co_return;
            if (n < 0) continue;
            info_.string_descriptors[idx] = raw;
            std::u16string s;
            for (int i = 2; i + 1 < n; i += 2) s.push_back(char16_t(raw[i] | raw[i + 1] << 8));
            info_.strings[idx] = s;
        }
    }
    note(strprintf("usb 1-1: New USB device strings: Mfr=%u, Product=%u, SerialNumber=%u", i_mfr, i_product, i_serial));
    // count() comes first because operator[] would insert an empty entry for a string that could
    // not be read.
    auto str = [&](uint8_t i) { return info_.strings.count(i) ? ascii(info_.strings[i]) : std::string(); };
    if (i_product) note("usb 1-1: Product: " + str(i_product));
    if (i_mfr) note("usb 1-1: Manufacturer: " + str(i_mfr));
    if (i_serial) note("usb 1-1: SerialNumber: " + str(i_serial));

    // The generic driver chooses the configuration.
    if (info_.config.size() < 9) {
        failed_ = true;
        connecting_ = false;
        co_return;
    }
    const uint8_t value = info_.config[5];
    // SET_CONFIGURATION with the value the descriptor names for itself, byte 5.
    c = co_await control(0x00, 9, value, 0, 0);
    if (!alive(epoch)) co_return;
    if (c.status != 0) {
        note(strprintf("usb 1-1: can't set config #%u, error %d", value, c.status));
        connecting_ = false;
        co_return;
    }
    // USB 2.0 9.1.1.5: the configuration starts every data toggle at DATA0.
    for (auto &[key, p] : pipes_)
        if (key != kDefaultPipe) p.toggle = false;
    if (const uint8_t i_config = info_.config[6]) {
        std::vector<uint8_t> raw;
        (void)co_await read_string(epoch, i_config, info_.langids.empty() ? 0 : info_.langids[0], raw);
        if (!alive(epoch)) co_return;
    }

    // cdc-acm's probe.
    if (!parse_config_and_probe()) {
        note("cdc_acm 1-1:1.0: probe with driver cdc_acm failed with error -22");
        connecting_ = false;
        co_return;
    }
    acm_.line = {0x80, 0x25, 0x00, 0x00, 0, 0, 8};  // 9600 bit/s, 1 stop bit, no parity, 8 data bits
    co_await set_line(epoch, acm_.line);  // its result is ignored, as in acm_probe
    if (!alive(epoch)) co_return;
    // Set last, so that open() and write() are refused until the probe has finished.
    acm_.bound = true;
    // Advances only when the driver has bound, so a failed enumeration leaves the number for the
    // next try. USB addresses have 7 bits, so 127 is followed by 2.
    next_address_ = uint8_t(next_address_ >= 127 ? 2 : next_address_ + 1);
    note("cdc_acm 1-1:1.0: ttyACM0: USB ACM device");
    connecting_ = false;
}

// Splits the configuration into interfaces with their endpoints and class descriptors, picks the
// control and data interfaces, then fills acm_ and sets up three pipes. Returns false when a
// needed part is missing.
bool UsbHost::parse_config_and_probe() {
    struct Iface {
        uint8_t number = 0, klass = 0, subclass = 0, num_ep = 0;
        std::vector<uint8_t> extra;
        std::vector<std::array<uint8_t, 7>> eps;
    };
    std::vector<Iface> ifaces;
    const std::vector<uint8_t> &c = info_.config;
    // c[0] is the length of the configuration descriptor itself, so the walk begins at the first
    // descriptor after it.
    for (size_t i = c.empty() ? 0 : c[0]; i + 2 <= c.size();) {
        const uint8_t len = c[i], type = c[i + 1];
        // A length below 2 could not advance past the descriptor's own header, and one beyond the
        // end would read outside the buffer.
        if (len < 2 || i + len > c.size()) {
            note(strprintf("usb 1-1: config 1 has an invalid descriptor of length %u, skipping remainder", len));
            break;
        }
        if (type == 4 && len >= 9) {
            ifaces.push_back({c[i + 2], c[i + 5], c[i + 6], c[i + 4], {}, {}});
        } else if (type == 5 && len >= 7 && !ifaces.empty()) {
            std::array<uint8_t, 7> e{};
            std::copy(c.begin() + long(i), c.begin() + long(i) + 7, e.begin());
            ifaces.back().eps.push_back(e);
        } else if (!ifaces.empty()) {
            // Descriptors of other types, such as the CDC functional ones, are collected on the
            // interface they follow; any before the first interface are dropped.
            ifaces.back().extra.insert(ifaces.back().extra.end(), c.begin() + long(i), c.begin() + long(i) + len);
        }
        i += len;
    }
    // acm_probe: the union descriptor names the control and data interfaces.
    const Iface *ctrl = nullptr, *data = nullptr;
    for (const Iface &f : ifaces) {
        if (f.klass != 2 || f.subclass != 2) continue;
        for (size_t i = 0; i + 2 < f.extra.size(); i += f.extra[i]) {
            if (f.extra[i] < 3) break;
            // Bytes 3 and 4 of the union descriptor are interface numbers: 05 24 06 00 01 makes 0
            // the control and 1 the data interface. The pointers stay valid because ifaces no
            // longer changes.
            if (f.extra[i + 1] == 0x24 && f.extra[i + 2] == 0x06 && f.extra[i] >= 5) {
                for (const Iface &g : ifaces) {
                    if (g.number == f.extra[i + 3]) ctrl = &g;
                    if (g.number == f.extra[i + 4]) data = &g;
                }
            }
        }
    }
    if (!ctrl || !data) {
        note("cdc_acm 1-1:1.0: No union descriptor, giving up");
        return false;
    }
    if (ctrl->eps.empty() || data->eps.size() < 2) return false;
    const auto &notify = ctrl->eps[0];
    // The first endpoint of the control interface has to be of type interrupt (3) and direction
    // IN.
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
    // The largest power of two not above the wish: 10 gives 8, 255 gives 128, and 0 counts as 16.
    acm_.notify_interval = period;
    Pipe &pn = pipe(acm_.notify_ep);
    pn.type = UsbUrb::Type::Interrupt;
    pn.mps = acm_.notify_mps;
    pn.interval = period;
    Pipe &pi = pipe(acm_.in_ep);
    pi.type = UsbUrb::Type::Bulk;
    pi.mps = acm_.in_mps;
    Pipe &po = pipe(acm_.out_ep);
    po.type = UsbUrb::Type::Bulk;
    po.mps = acm_.out_mps;
    // With a packet size of 0 an OUT transfer would send empty packets and never advance its
    // offset, so such a device is refused.
    return acm_.in_mps && acm_.out_mps && acm_.notify_mps;
}

// --- cdc-acm and the tty -----------------------------------------------------------

std::array<uint8_t, 7> UsbHost::coding_of(const Termios &t) const {
    // acm_tty_set_termios: rate, stop bits (CSTOPB: 2, else 1), parity, data bits.
    const uint32_t rate = t.baud;
    // The codes are 0 none, 1 odd, 2 even, 3 mark and 4 space; cmspar adds 2, turning odd into
    // mark and even into space.
    const uint8_t parity = t.parenb ? uint8_t((t.parodd ? 1 : 2) + (t.cmspar ? 2 : 0)) : 0;
    // The rate is little-endian: 115200 goes out as 00 C2 01 00.
    return {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16), uint8_t(rate >> 24), uint8_t(t.cstopb ? 2 : 0),
            parity, uint8_t(t.csize)};
}

Task<> UsbHost::set_control(uint64_t epoch, uint16_t ctrl) {
    // Recorded before the request, so later changes start from the wanted lines even if the device
    // refuses them.
    acm_.ctrlout = ctrl;
    ControlResult r = co_await control(0x21, 0x22, ctrl, acm_.ctrl_if, 0);
    if (alive(epoch) && r.status < 0) note(strprintf("cdc_acm 1-1:1.0: failed to set dtr/rts"));
}

Task<> UsbHost::set_line(uint64_t epoch, std::array<uint8_t, 7> line) {
    ControlResult r = co_await control(0x21, 0x20, 0, acm_.ctrl_if, 7, std::vector<uint8_t>(line.begin(), line.end()));
    (void)r;  // cdc-acm ignores a refused line coding
    (void)epoch;
}

void UsbHost::control_request(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                              std::vector<uint8_t> out, std::function<void(int, std::vector<uint8_t>)> done) {
    const std::array<uint8_t, 8> setup = {type, request, uint8_t(value), uint8_t(value >> 8), uint8_t(index),
                                          uint8_t(index >> 8), uint8_t(length), uint8_t(length >> 8)};
    // Returns at once; `done` gets status and data later. While the request runs it is counted in
    // user_requests_, which keeps idle() false.
    start(user_control(epoch_, setup, std::move(out), std::move(done)));
}

Task<> UsbHost::user_control(uint64_t epoch, std::array<uint8_t, 8> setup, std::vector<uint8_t> out,
                             std::function<void(int, std::vector<uint8_t>)> done) {
    ++user_requests_;
    const uint16_t value = uint16_t(setup[2] | setup[3] << 8), index = uint16_t(setup[4] | setup[5] << 8),
                   length = uint16_t(setup[6] | setup[7] << 8);
    // An unplug completes the transfer with -ESHUTDOWN, so the count goes down and `done` is
    // called in that case too; no epoch check is needed.
    ControlResult r = co_await control(setup[0], setup[1], value, index, length, std::move(out));
    --user_requests_;
    (void)epoch;
    if (done) done(r.status, std::move(r.data));
}

bool UsbHost::open() {
    if (!acm_.bound) return false;
    // True means queued, not yet open. The busy test keeps to one worker at a time, which
    // preserves the order of the calls.
    tty_ops_.push_back({TtyOp::Open, {}, {}});
    if (!tty_busy_) start(tty_worker(epoch_));
    return true;
}

void UsbHost::close() {
    if (!acm_.bound) return;
    tty_ops_.push_back({TtyOp::Close, {}, {}});
    if (!tty_busy_) start(tty_worker(epoch_));
}

void UsbHost::set_termios(const Termios &t) {
    // Stored directly only when nothing is open, running or queued. Otherwise the change has to
    // queue, so that it applies between the right writes and opens.
    if (!acm_.bound || (acm_.open_count == 0 && !tty_busy_ && tty_ops_.empty())) {
        termios_ = t;  // kept for the next open, as tty_save_termios does
        return;
    }
    tty_ops_.push_back({TtyOp::SetTermios, t, {}});
    if (!tty_busy_) start(tty_worker(epoch_));
}

bool UsbHost::write(std::string_view bytes) {
    if (!acm_.bound) return false;
    // The bytes are copied, so the caller's buffer may go at once.
    tty_ops_.push_back({TtyOp::Write, {}, std::string(bytes)});
    if (!tty_busy_) start(tty_worker(epoch_));
    return true;
}

Task<> UsbHost::tty_worker(uint64_t epoch) {
    tty_busy_ = true;
    while (alive(epoch) && !tty_ops_.empty()) {
        TtyOp op = std::move(tty_ops_.front());
        tty_ops_.pop_front();
        switch (op.kind) {
        case TtyOp::Open: co_await tty_open(epoch); break;
        case TtyOp::Close: co_await tty_close(epoch); break;
        case TtyOp::SetTermios: {
            // With the tty closed, the settings are just kept for the next open and nothing goes
            // on the bus.
            if (acm_.open_count == 0) {
                termios_ = op.termios;
                break;
            }
            co_await tty_set_termios(epoch, op.termios, false);
            break;
        }
        case TtyOp::Write: co_await tty_write(epoch, std::move(op.bytes)); break;
        }
    }
    if (epoch == epoch_) tty_busy_ = false;
}

Task<> UsbHost::tty_open(uint64_t epoch) {
    ++acm_.open_count;
    // Later opens share the running URBs and only raise DTR and RTS again.
    if (acm_.open_count == 1) {
        // acm_port_activate: notifications, line coding, reads.
        acm_.closing = false;
        acm_.activated = true;
        submit_notify();
        co_await tty_set_termios(epoch, termios_, true);
        if (!alive(epoch)) co_return;
        for (unsigned i = 0; i < kReadUrbs; ++i) {
            auto urb = std::make_shared<UsbUrb>();
            urb->type = UsbUrb::Type::Bulk;
            urb->ep = acm_.in_ep;
            // Each read URB takes two full packets, 128 bytes at a packet size of 64, and 16 of
            // them are queued together.
            urb->length = 2u * acm_.in_mps;
            submit_read(urb);
        }
    }
    // tty_port_block_til_ready raises DTR and RTS on every open, unless B0.
    if (termios_.baud != 0) co_await set_control(epoch, kDtr | kRts);
}

Task<> UsbHost::tty_set_termios(uint64_t epoch, Termios t, bool opening) {
    // Kept to recognise the step from B0 to a real rate, which raises DTR again.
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
    // The control lines change before the line coding, and each request goes out only if its value
    // differs, so repeating the same settings causes no bus traffic.
    if (ctrl != acm_.ctrlout) co_await set_control(epoch, ctrl);
    if (!alive(epoch)) co_return;
    if (line != acm_.line) {
        acm_.line = line;  // updated before the request, so a refusal is not retried
        co_await set_line(epoch, line);
    }
}

Task<> UsbHost::tty_close(uint64_t epoch) {
    if (acm_.open_count == 0) co_return;
    if (--acm_.open_count > 0) co_return;
    // From here read_done() drops incoming data, while writes still get up to closing_wait to
    // leave.
    acm_.closing = true;
    // tty_port_close_start: let written data leave first.
    const Time end = sched().now() + timing_.closing_wait;
    while (alive(epoch) && acm_.writes_in_flight > 0 && sched().now() < end) co_await sleep(1 * kMs);
    if (!alive(epoch)) co_return;
    if (termios_.hupcl) co_await set_control(epoch, 0);
    if (!alive(epoch)) co_return;
    // acm_port_shutdown: every URB is killed; the bus sees no more IN tokens.
    acm_.activated = false;
    // Parked URBs are in no pipe queue, so kill() would not reach them.
    acm_.parked.clear();
    // activated is already false, so a read or notification that succeeded just before, with its
    // callback still pending, is not submitted again.
    kill(acm_.notify_ep, usb_status::kENOENT);
    kill(acm_.in_ep, usb_status::kENOENT);
    kill(acm_.out_ep, usb_status::kENOENT);
}

Task<> UsbHost::tty_write(uint64_t epoch, std::string bytes) {
    // With 64-byte packets an URB carries up to 1280 bytes, so 3000 bytes become 1280, 1280 and
    // 440.
    const size_t writesize = 20u * acm_.out_mps;
    size_t off = 0;
    while (off < bytes.size()) {
        if (!alive(epoch) || acm_.open_count == 0) co_return;
        if (acm_.writes_in_flight >= kWriteUrbs) {
            // After waking, the loop tests connection, open count and room again, as any of them
            // may have changed during the wait.
            co_await wait(write_room_);
            continue;
        }
        const size_t n = std::min(writesize, bytes.size() - off);
        auto urb = std::make_shared<UsbUrb>();
        urb->type = UsbUrb::Type::Bulk;
        urb->ep = acm_.out_ep;
        urb->length = uint32_t(n);
        urb->data.assign(bytes.begin() + long(off), bytes.begin() + long(off + n));
        ++acm_.writes_in_flight;
        const uint64_t e = epoch_;
        // A completion frees a slot whatever its status: failed bytes are not sent again. The
        // epoch test keeps an old completion from lowering the count of a new connection.
        submit(acm_.out_ep, urb, [this, e](const UsbUrb &, int) {
            if (e != epoch_) return;
            if (acm_.writes_in_flight) --acm_.writes_in_flight;
            notify(write_room_);
        });
        off += n;
    }
}

void UsbHost::submit_read(std::shared_ptr<UsbUrb> urb) {
    const uint64_t e = epoch_;
    submit(acm_.in_ep, urb, [this, e, urb](const UsbUrb &, int status) {
        if (e != epoch_) return;
        read_done(urb, status);
    });
}

void UsbHost::read_done(std::shared_ptr<UsbUrb> urb, int status) {
    if (status == usb_status::kOk) {
        if (acm_.open_count > 0 && !acm_.closing && !urb->data.empty()) {
            const std::string_view bytes(reinterpret_cast<const char *>(urb->data.data()), urb->data.size());
            received_.append(bytes);
            // The view points into the URB's buffer, which the next submission clears, so the
            // receiver has to copy what it keeps.
            if (on_receive_) on_receive_(bytes);
        }
    } else if (status == usb_status::kEPIPE) {
        // acm_read_bulk_callback: the endpoint halted; clear it and read on.
        note("cdc_acm 1-1:1.0: acm_read_bulk_callback - urb stalled");
        if (acm_.activated) start(clear_halt_and_resubmit(epoch_, urb));
        return;
    } else {
        // The URB is not submitted again, so reading with it ends here.
        return;  // killed, or the device is gone
    }
    if (!acm_.activated) return;
    // Tested after the receiver has run, so a throttle() called from on_receive_ already holds
    // this URB back.
    if (throttled_) acm_.parked.push_back(urb);
    else submit_read(urb);
}

Task<> UsbHost::clear_halt_and_resubmit(uint64_t epoch, std::shared_ptr<UsbUrb> urb) {
    ControlResult r = co_await control(0x02, 1, 0, acm_.in_ep, 0);
    (void)r;
    // The tty may have closed while the request was on the bus; reading must not start again then.
    if (!alive(epoch) || !acm_.activated) co_return;
    pipe(acm_.in_ep).toggle = false;  // CLEAR_FEATURE(ENDPOINT_HALT) restarts at DATA0
    submit_read(urb);
}

void UsbHost::throttle(bool on) {
    throttled_ = on;
    // Turning the throttle on cancels nothing: URBs already queued can still deliver data, and
    // each is parked as it completes. Turning it off submits the parked ones.
    if (on || !acm_.activated) return;
    std::vector<std::shared_ptr<UsbUrb>> parked;
    parked.swap(acm_.parked);
    for (auto &u : parked) submit_read(u);
}

void UsbHost::submit_notify() {
    auto urb = std::make_shared<UsbUrb>();
    urb->type = UsbUrb::Type::Interrupt;
    urb->ep = acm_.notify_ep;
    urb->length = acm_.notify_mps;
    urb->interval = acm_.notify_interval;
    const uint64_t e = epoch_;
    submit(acm_.notify_ep, urb, [this, e, urb](const UsbUrb &, int status) {
        if (e != epoch_) return;
        notify_done(urb, status);
    });
}

void UsbHost::notify_done(std::shared_ptr<UsbUrb> urb, int status) {
    // Any failure, including a kill at close, ends the notifications until the next first open.
    if (status != usb_status::kOk) return;
    const std::vector<uint8_t> &d = urb->data;
    notifications_.push_back(d);
    // A valid SERIAL_STATE has 10 bytes, an 8-byte header with wLength 2 and then the state, low
    // byte first.
    if (d.size() >= 8 && d[1] == 0x20) {  // SERIAL_STATE
        const uint16_t wlength = uint16_t(d[6] | d[7] << 8);
        if (wlength != 2 || d.size() < 10) note(strprintf("cdc_acm 1-1:1.0: malformed serial state notification, wLength %u", wlength));
        else serial_states_.push_back(uint16_t(d[8] | d[9] << 8));
    } else if (d.size() >= 2) {
        note(strprintf("cdc_acm 1-1:1.0: unknown notification %u received: index %u len %zu", d.size() >= 2 ? d[1] : 0,
                    d.size() >= 6 ? d[4] | d[5] << 8 : 0, d.size()));
    }
    if (!acm_.activated) return;
    const uint64_t e = epoch_;
    // Stays the last step: submit() clears the URB's data, to which d refers.
    submit(acm_.notify_ep, urb, [this, e, urb](const UsbUrb &, int st) {
        if (e != epoch_) return;
        notify_done(urb, st);
    });
}

// Reads and notifications are left out, since they stay queued as long as the tty is open.
// tty_busy_ covers an operation the worker has already taken from the queue.
bool UsbHost::idle() const {
    if (connecting_ || tty_busy_ || !tty_ops_.empty() || user_requests_) return false;
    auto it = pipes_.find(kDefaultPipe);
    if (it != pipes_.end() && !it->second.queue.empty()) return false;
    return write_pending() == 0;
}

size_t UsbHost::write_pending() const {
    size_t n = 0;
    for (const TtyOp &op : tty_ops_)
        if (op.kind == TtyOp::Write) n += op.bytes.size();
    auto it = pipes_.find(acm_.out_ep);
    // Without a bound device out_ep is 0, which is the key of the control pipe; its bytes must not
    // count as written data.
    if (acm_.out_ep && it != pipes_.end())
        for (const Xfer &x : it->second.queue) n += x.urb->length - x.offset;
    return n;
}

}  // namespace sim
