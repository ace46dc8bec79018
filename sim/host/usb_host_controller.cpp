#include "host/usb_host_controller.h"

#include <algorithm>
#include <vector>

#include "core/idle.h"
#include "core/log.h"
#include "core/machine.h"

namespace sim {

namespace {

Scheduler &sched() { return machine().sched; }

constexpr uint8_t kDefaultPipe = 0;
constexpr Time kFrame = 1 * kMs;
// The controller starts no transaction that would run into the end of the
// frame (USB 2.0 8.4.3.3: EOF1/EOF2 keep the bus quiet before the next SOF).
constexpr Time kFrameUsable = 950 * kUs;

// Bit times of the packets of a transaction (USB 2.0 8.3, 8.4): a token or
// handshake's sync, PID, fields, CRC and EOP, and the turn-around gaps.
constexpr uint32_t kToken = 35, kHandshake = 19, kDataOverhead = 35, kGap = 16;
uint32_t data_bits(size_t n) { return kDataOverhead + 8 * uint32_t(n); }
Time bits(uint32_t n) { return Time(n) * 1000 / 12; }  // 12 Mbit/s
// A token, a data packet of n bytes and the handshake; a token answered NAK.
Time with_data(size_t n) { return bits(kToken + data_bits(n) + kHandshake + 2 * kGap); }
Time naked_in() { return bits(kToken + kHandshake + kGap); }

}  // namespace

UsbHostController::UsbHostController(Usb &device, const UsbHostListeners &events) : dev_(device), events_(events) {
    dev_.on_answer_change([this] { device_changed(); });
}

UsbHostController::~UsbHostController() {
    dev_.on_answer_change(nullptr);
    stop_frames();
}

// --- The root port ------------------------------------------------------------------

void UsbHostController::connect() { connected_ = true; }

void UsbHostController::disconnect() {
    materialise();
    nak_ep_ = -1;
    connected_ = false;
    port_enabled_ = false;
    stop_frames();
    if (dev_in_reset_) {
        dev_.reset_end();
        dev_in_reset_ = false;
    }
    for (auto &[ep, p] : pipes_)
        while (!p.queue.empty()) finish(p, usb_status::kESHUTDOWN);
    pipes_.clear();
    address_ = 0;
}

void UsbHostController::port_reset_begin() {
    materialise();
    nak_ep_ = -1;
    port_enabled_ = false;
    stop_frames();
    UsbTransfer t;
    t.at = sched().now();
    t.reset = true;
    events_.transfer(t);
    dev_in_reset_ = true;
    dev_.reset_begin();
}

void UsbHostController::port_reset_end() {
    if (!connected_) return;
    if (dev_in_reset_) dev_.reset_end();
    dev_in_reset_ = false;
    address_ = 0;
    for (auto &[ep, p] : pipes_) p.toggle = false;
    port_enabled_ = true;
    stop_frames();
    sof_ev_ = sched().after(0, [this] { on_sof(); });
}

void UsbHostController::stop_frames() {
    sched().cancel(sof_ev_);
    sched().cancel(service_ev_);
}

void UsbHostController::on_sof() {
    const Time now = sof_ev_.at;  // the controller's own time (see service_event())
    sof_ev_ = {};
    materialise();
    nak_ep_ = -1;  // the frame's first retry asks the device again
    if (!connected_ || !port_enabled_) return;
    frame_ = uint16_t((frame_ + 1) & 0x7FF);
    frame_start_ = now;
    bulk_in_frame_ = 0;
    ++stats_.sofs;
    dev_.sof(frame_);
    bus_free_ = std::max(bus_free_, now + bits(kToken + kGap));
    for (auto &[ep, p] : pipes_)
        if (p.type == UsbUrb::Type::Interrupt && frame_ % p.interval == 0) p.due = true;
    sof_ev_ = sched().at(now + kFrame, [this] { on_sof(); });
    kick();
}

// --- Pipes and URBs -----------------------------------------------------------------

UsbHostController::Pipe &UsbHostController::pipe(uint8_t ep) {
    Pipe &p = pipes_[ep];
    p.ep = ep;
    return p;
}

void UsbHostController::configure_pipe(uint8_t ep, UsbUrb::Type type, uint16_t max_packet, uint32_t interval) {
    Pipe &p = pipe(ep);
    p.type = type;
    p.mps = max_packet;
    p.interval = interval ? interval : 1;
}

void UsbHostController::reset_toggle(uint8_t ep) {
    auto it = pipes_.find(ep);
    if (it != pipes_.end()) it->second.toggle = false;
}

void UsbHostController::reset_toggles() {
    for (auto &[ep, p] : pipes_)
        if (ep != kDefaultPipe) p.toggle = false;
}

void UsbHostController::submit(uint8_t ep, std::shared_ptr<UsbUrb> urb, UrbDone done) {
    // The data stage sends urb->length bytes from urb->data: fewer is the
    // submitter's mistake (Linux refuses a control URB whose buffer differs
    // from its wLength), never something to read past.
    if (!urb->in() && urb->data.size() < urb->length)
        fatal("USB host: an OUT URB to endpoint 0x%02x of %u bytes holds only %zu", unsigned(ep), unsigned(urb->length),
              urb->data.size());
    urb->devnum = address_;
    urb->status = usb_status::kEINPROGRESS;
    if (urb->in()) urb->data.clear();
    if (!urb->id) urb->id = next_urb_id_++;
    const Time now = sched().now();
    if (monitor_) monitor_->urb_submitted(*urb, now);
    if (!connected_) {
        urb->status = usb_status::kESHUTDOWN;
        if (monitor_) monitor_->urb_completed(*urb, now);
        sched().after(0, [urb, done] { done(*urb, usb_status::kESHUTDOWN); });
        return;
    }
    Xfer x;
    x.urb = std::move(urb);
    x.done = std::move(done);
    x.deadline = now + timing_.control_timeout;
    pipe(ep).queue.push_back(std::move(x));
    kick();
}

void UsbHostController::finish(Pipe &p, int status, int reported) {
    Xfer x = std::move(p.queue.front());
    p.queue.pop_front();
    UsbUrb &u = *x.urb;
    u.status = status;
    const Time now = sched().now();
    if (u.type == UsbUrb::Type::Control) {
        UsbTransfer t;
        t.at = now;
        t.setup = u.setup;
        t.data = u.data;
        t.status = reported;
        t.address = u.devnum;
        events_.transfer(t);
    }
    if (monitor_) monitor_->urb_completed(u, now);
    sched().after(0, [x = std::move(x), reported] { x.done(*x.urb, reported); });
}

void UsbHostController::kill(uint8_t ep, int status) {
    materialise();
    auto it = pipes_.find(ep);
    if (it == pipes_.end()) return;
    Pipe &p = it->second;
    while (!p.queue.empty()) finish(p, status);
}

size_t UsbHostController::queued(uint8_t ep) const {
    auto it = pipes_.find(ep);
    return it == pipes_.end() ? 0 : it->second.queue.size();
}

size_t UsbHostController::pending_out(uint8_t ep) const {
    auto it = pipes_.find(ep);
    size_t n = 0;
    if (it != pipes_.end())
        for (const Xfer &x : it->second.queue)
            if (!x.urb->in()) n += x.urb->length - x.offset;
    return n;
}

// --- The schedule -------------------------------------------------------------------

void UsbHostController::kick() {
    materialise();
    if (!port_enabled_) return;
    const Time t = std::max(sched().now(), bus_free_);
    if (service_ev_ && service_at_ <= t) return;
    sched().cancel(service_ev_);
    service_at_ = t;
    service_ev_ = sched().at(t, [this] { service_event(); });
}

// The firmware sees a transaction only through the device's registers and
// packet memory: one that leaves them as they were (a NAKed IN token, as
// most are while the device has nothing to send) is no activity for its idle
// loop.
//
// An event runs at the first point where the firmware lets time be looked at,
// up to one of its register accesses after the time it was due. The
// controller keeps its own clock: it schedules from the time the event was
// due, so its frames and retries keep their period whatever the CPU does.
void UsbHostController::service_event() {
    service_ev_ = {};
    const Usb::Visible before = dev_.visible();
    service(service_at_);
    if (dev_.visible() == before) idle::unchanged_event();
}

void UsbHostController::service(Time now) {
    if (!port_enabled_) return;
    if (now < bus_free_) {
        kick();
        return;
    }
    const Time frame_end = frame_start_ + kFrameUsable;
    if (now >= frame_end) return;  // the next SOF resumes the schedule

    Time next_ready = ~Time(0);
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
        const size_t start = std::find_if(bulk.begin(), bulk.end(), [&](Pipe *p) { return p->ep > last_bulk_; }) -
                             bulk.begin();
        for (size_t i = 0; i < bulk.size() && !pick; ++i) {
            Pipe *p = bulk[(start + i) % bulk.size()];
            if (ready(*p)) pick = p;
        }
        if (pick) last_bulk_ = pick->ep;
    }
    if (!pick) {
        if (next_ready < frame_end) {
            sched().cancel(service_ev_);
            const Pipe *naked = nak_ep_ >= 0 ? &pipes_.at(uint8_t(nak_ep_)) : nullptr;
            if (naked && naked->ready_at == next_ready && may_coast(*naked)) {
                coasting_ = true;
                coast_ep_ = uint8_t(nak_ep_);
                coast_from_ = next_ready;
                coast_until_ = frame_end;
                return;
            }
            service_at_ = next_ready;
            service_ev_ = sched().at(next_ready, [this] { service_event(); });
        }
        return;
    }
    const Time d = transaction(*pick, pick->queue.front(), now);
    bus_free_ = now + d;
    kick();
}

Time UsbHostController::transaction(Pipe &p, Xfer &x, Time now) {
    nak_ep_ = -1;
    if (p.type == UsbUrb::Type::Control) {
        if (now >= x.deadline) {
            // usb_control_msg gives up and kills the URB (usbmon: -ENOENT).
            finish(p, usb_status::kENOENT, usb_status::kETIMEDOUT);
            return 0;
        }
        if (x.stage == 0) return setup_stage(p, x, now);
        if (x.stage == 2) return status_stage(p, x, now);
    }
    // Data packets: control data stage, bulk and interrupt. An interrupt
    // endpoint gets one transaction per period, whatever its handshake
    // (USB 2.0 5.7.4).
    if (p.type == UsbUrb::Type::Interrupt) p.due = false;
    return x.urb->in() ? data_in(p, x, now) : data_out(p, x, now);
}

// No handshake at all: the controller retries a transaction error three
// times, then fails the URB with -EPROTO.
Time UsbHostController::no_answer(Pipe &p, Xfer &x, Time now, Time d) {
    if (++x.errors >= 3) finish(p, usb_status::kEPROTO);
    else p.ready_at = now + d + timing_.nak_retry;
    return d;
}

Time UsbHostController::naked(Pipe &p, Time now, Time d) {
    if (p.type == UsbUrb::Type::Interrupt) p.due = false;  // next interval
    else p.ready_at = now + timing_.nak_retry;
    if (p.type == UsbUrb::Type::Bulk) nak_ep_ = p.ep;
    return d;
}

Time UsbHostController::setup_stage(Pipe &p, Xfer &x, Time now) {
    const UsbUrb &u = *x.urb;
    const Time d = with_data(8);
    if (dev_.setup(address_, 0, u.setup) != Usb::Handshake::Ack) return no_answer(p, x, now, d);
    x.errors = 0;
    p.toggle = true;  // the data and status stages start with DATA1
    x.stage = u.length ? 1 : 2;
    return d;
}

// A zero-length packet the other way from the data stage (DATA1).
Time UsbHostController::status_stage(Pipe &p, Xfer &x, Time now) {
    const UsbUrb &u = *x.urb;
    if (u.in() && u.length) {
        const Time d = with_data(0);
        switch (dev_.out(address_, 0, true, nullptr, 0)) {
        case Usb::Handshake::Ack: finish(p, usb_status::kOk); return d;
        case Usb::Handshake::Nak: return naked(p, now, d);
        case Usb::Handshake::Stall: finish(p, usb_status::kEPIPE); return d;
        default: return no_answer(p, x, now, d);
        }
    }
    const Usb::InReply r = dev_.in(address_, 0);
    const Time d = with_data(r.data.size());
    switch (r.hs) {
    case Usb::Handshake::Ack:
        finish(p, r.data.empty() && r.data1 ? usb_status::kOk : usb_status::kEPROTO);
        return d;
    case Usb::Handshake::Nak: return naked(p, now, naked_in());
    case Usb::Handshake::Stall: finish(p, usb_status::kEPIPE); return d;
    default: return no_answer(p, x, now, d);
    }
}

Time UsbHostController::data_in(Pipe &p, Xfer &x, Time now) {
    UsbUrb &u = *x.urb;
    const bool bulk = p.type == UsbUrb::Type::Bulk;
    if (bulk) ++stats_.bulk_in_tokens;
    const Usb::InReply r = dev_.in(address_, p.ep & 0x0F);
    const Time d = with_data(r.data.size());
    switch (r.hs) {
    case Usb::Handshake::Nak: return naked(p, now, naked_in());
    case Usb::Handshake::Stall: finish(p, usb_status::kEPIPE); return d;
    case Usb::Handshake::None: return no_answer(p, x, now, bits(kToken + 2 * kGap));
    case Usb::Handshake::Ack: break;
    }
    x.errors = 0;
    if (bulk) ++bulk_in_frame_;
    if (r.data1 != p.toggle) return d;  // a repeat of a packet already taken (our ACK was lost)
    p.toggle = !p.toggle;
    if (bulk) {
        ++stats_.bulk_in_data;
        if (r.data.empty()) ++stats_.bulk_in_zlp;
    }
    if (r.data.size() > p.mps || u.data.size() + r.data.size() > u.length) {
        finish(p, usb_status::kEOVERFLOW);  // babble
        return d;
    }
    u.data.insert(u.data.end(), r.data.begin(), r.data.end());
    if (r.data.size() < p.mps || u.data.size() == u.length) end_data(p, x);
    return d;
}

Time UsbHostController::data_out(Pipe &p, Xfer &x, Time now) {
    UsbUrb &u = *x.urb;
    const bool bulk = p.type == UsbUrb::Type::Bulk;
    const size_t chunk = std::min<size_t>(p.mps, u.length - x.offset);
    const Time d = with_data(chunk);
    switch (dev_.out(address_, p.ep & 0x0F, p.toggle, u.data.data() + x.offset, chunk)) {
    case Usb::Handshake::Nak:
        if (bulk) ++stats_.bulk_out_naks;
        return naked(p, now, d);
    case Usb::Handshake::Stall: finish(p, usb_status::kEPIPE); return d;
    case Usb::Handshake::None: return no_answer(p, x, now, d);
    case Usb::Handshake::Ack: break;
    }
    x.errors = 0;
    if (bulk) {
        ++bulk_in_frame_;
        ++stats_.bulk_out_packets;
    }
    p.toggle = !p.toggle;
    x.offset += chunk;
    if (x.offset >= u.length) end_data(p, x);
    return d;
}

// The data stage is over: a control transfer goes on to its status stage,
// a bulk or interrupt URB is complete.
void UsbHostController::end_data(Pipe &p, Xfer &x) {
    if (p.type == UsbUrb::Type::Control) x.stage = 2;
    else finish(p, usb_status::kOk);
}

// --- NAK coasting ------------------------------------------------------------------

// The NAKed pipe is the only one that can have a transaction before the
// frame's end: the others have nothing queued or are interrupt pipes whose
// turn is over until the next SOF.
bool UsbHostController::may_coast(const Pipe &p) const {
    if (p.type != UsbUrb::Type::Bulk || p.queue.empty()) return false;
    for (const auto &[ep, q] : pipes_)
        if (&q != &p && !q.queue.empty() && !(q.type == UsbUrb::Type::Interrupt && !q.due)) return false;
    return true;
}

// The bus time of the pipe's next transaction, NAKed, as transaction() counts it.
Time UsbHostController::nak_duration(const Pipe &p) const {
    const Xfer &x = p.queue.front();
    return x.urb->in() ? naked_in() : with_data(std::min<size_t>(p.mps, x.urb->length - x.offset));
}

void UsbHostController::count_naks(Stats &s, const Pipe &p, uint64_t n) const {
    if (p.queue.front().urb->in()) s.bulk_in_tokens += n;
    else s.bulk_out_naks += n;
}

uint64_t UsbHostController::coasted(Time &last) const {
    if (!coasting_) return 0;
    const Time until = std::min(sched().now(), coast_until_ - 1);
    if (until < coast_from_) return 0;
    const uint64_t n = (until - coast_from_) / timing_.nak_retry + 1;
    last = coast_from_ + (n - 1) * timing_.nak_retry;
    return n;
}

void UsbHostController::materialise() {
    if (!coasting_) return;
    Time last = 0;
    const uint64_t n = coasted(last);
    coasting_ = false;
    if (!n) return;
    Pipe &p = pipes_.at(coast_ep_);
    count_naks(stats_, p, n);
    p.ready_at = last + timing_.nak_retry;
    bus_free_ = std::max(bus_free_, last + nak_duration(p));
}

void UsbHostController::device_changed() {
    const bool was = coasting_;
    materialise();
    nak_ep_ = -1;
    if (was) kick();
}

UsbHostController::Stats UsbHostController::stats() const {
    Stats s = stats_;
    Time last = 0;
    if (const uint64_t n = coasted(last)) count_naks(s, pipes_.at(coast_ep_), n);
    return s;
}

}  // namespace sim
