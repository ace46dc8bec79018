// A full-speed host controller with one root port, driving the chip's USB
// peripheral transaction by transaction in virtual time.
//
// It sends a SOF every 1 ms, serves an interrupt pipe once every `interval`
// frames, control before bulk and the bulk pipes in turn (USB 2.0 5.8.4,
// 5.5.4), fits at most bulk_packets_per_frame bulk data packets into a frame
// and starts no transaction in the last 50 us of one. A NAKed pipe is tried
// again after nak_retry; a transaction without any handshake is retried three
// times, then its URB fails with -EPROTO. A control URB still running after
// control_timeout is killed (-ENOENT in the URB, -ETIMEDOUT to its submitter).
// A bulk or interrupt IN URB ends on a short packet (a zero-length one too)
// or when full; an OUT URB is sent in packets of wMaxPacketSize without a
// zero-length packet.
//
// Speed: when the device has NAKed a bulk pipe and nothing has changed on it
// since (Usb::on_answer_change), and that pipe is the only one with work left
// in the frame, every retry until the frame's end would be NAKed the same
// way. The controller then makes none of them: it counts them (statistics,
// the bus time they took, the pipe's next retry) at the next thing that
// happens: a change on the device, a SOF, a URB submitted or killed. Each
// frame's first retry still goes to the device.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "chip/usb.h"
#include "core/scheduler.h"
#include "host/usb_hcd.h"
#include "host/usb_host_listener.h"

namespace sim {

class UsbHostController : public UsbHcd {
public:
    struct Timing {
        Time nak_retry = 50 * kUs;  // a NAKed endpoint is tried again after this
        unsigned bulk_packets_per_frame = 19;
        Time control_timeout = 5 * kSec;  // USB_CTRL_GET_TIMEOUT / USB_CTRL_SET_TIMEOUT
    };
    // Bulk transactions: IN tokens and the data packets (and zero-length ones)
    // they got; OUT packets taken and refused with NAK; SOFs sent.
    struct Stats {
        uint64_t bulk_in_tokens = 0, bulk_in_data = 0, bulk_in_zlp = 0, bulk_out_packets = 0, bulk_out_naks = 0,
                 sofs = 0;
    };

    // Completed control transfers and resets go to `events`.
    UsbHostController(Usb &device, const UsbHostListeners &events);
    ~UsbHostController() override;
    UsbHostController(const UsbHostController &) = delete;
    UsbHostController &operator=(const UsbHostController &) = delete;

    Timing &timing() { return timing_; }
    Stats stats() const;
    void set_monitor(UsbMonitor *m) { monitor_ = m; }
    uint16_t frame() const { return frame_; }
    size_t pipes() const { return pipes_.size(); }

    void connect() override;
    void disconnect() override;
    void port_reset_begin() override;
    void port_reset_end() override;
    void set_address(uint8_t address) override { address_ = address; }
    void configure_pipe(uint8_t ep, UsbUrb::Type type, uint16_t max_packet, uint32_t interval) override;
    void reset_toggle(uint8_t ep) override;
    void reset_toggles() override;
    void submit(uint8_t ep, std::shared_ptr<UsbUrb> urb, UrbDone done) override;
    void kill(uint8_t ep, int status) override;
    size_t queued(uint8_t ep) const override;
    size_t pending_out(uint8_t ep) const override;

private:
    struct Xfer {
        std::shared_ptr<UsbUrb> urb;
        UrbDone done;
        uint8_t stage = 0;  // control: 0 setup, 1 data, 2 status
        size_t offset = 0;  // OUT: bytes sent
        unsigned errors = 0;
        Time deadline = 0;
    };
    struct Pipe {
        uint8_t ep = 0;
        UsbUrb::Type type = UsbUrb::Type::Control;
        uint16_t mps = 8;
        uint32_t interval = 1;
        bool toggle = false;
        bool due = false;  // interrupt: may poll in this frame
        Time ready_at = 0;
        std::deque<Xfer> queue;
    };

    Pipe &pipe(uint8_t ep);
    // Completes the pipe's first URB with status (usbmon) and reports `reported` to its owner.
    void finish(Pipe &p, int status, int reported);
    void finish(Pipe &p, int status) { finish(p, status, status); }
    void kick();
    void service(Time now);
    void service_event();
    Time transaction(Pipe &p, Xfer &x, Time now);  // now: when it starts on the bus
    // The stages of a transaction; each returns its bus time.
    Time setup_stage(Pipe &p, Xfer &x, Time now);
    Time status_stage(Pipe &p, Xfer &x, Time now);
    Time data_in(Pipe &p, Xfer &x, Time now);
    Time data_out(Pipe &p, Xfer &x, Time now);
    void end_data(Pipe &p, Xfer &x);
    // The answers that put the pipe off: none at all, and NAK.
    Time no_answer(Pipe &p, Xfer &x, Time now, Time d);
    Time naked(Pipe &p, Time now, Time d);
    void stop_frames();
    void on_sof();
    // NAK coasting (see the top).
    bool may_coast(const Pipe &p) const;
    Time nak_duration(const Pipe &p) const;
    void count_naks(Stats &s, const Pipe &p, uint64_t n) const;
    // The coasted retries due by now: how many, and the time of the last.
    uint64_t coasted(Time &last) const;
    void materialise();
    void device_changed();

    Usb &dev_;
    const UsbHostListeners &events_;
    Timing timing_;
    UsbMonitor *monitor_ = nullptr;

    bool connected_ = false, port_enabled_ = false, dev_in_reset_ = false;
    uint8_t address_ = 0;
    uint16_t frame_ = 0;
    Time frame_start_ = 0;
    unsigned bulk_in_frame_ = 0;
    Time bus_free_ = 0;
    Scheduler::EventId sof_ev_{}, service_ev_{};
    Time service_at_ = 0;
    std::map<uint8_t, Pipe> pipes_;
    uint8_t last_bulk_ = 0;  // round robin among bulk pipes
    int nak_ep_ = -1;        // the bulk pipe the device NAKed last, while the device stays as it was
    bool coasting_ = false;
    uint8_t coast_ep_ = 0;
    Time coast_from_ = 0, coast_until_ = 0;  // the first coasted retry; the frame's usable end
    uint64_t next_urb_id_ = 1;
    Stats stats_;
};

}  // namespace sim
