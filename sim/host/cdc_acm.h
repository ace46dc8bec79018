// Linux's cdc-acm driver with its tty, /dev/ttyACM0 (drivers/usb/class/
// cdc-acm.c, drivers/tty/tty_port.c).
//
//   probe: the union descriptor names the control and data interfaces; the
//     notification endpoint must be interrupt IN, the data interface needs a
//     bulk IN and a bulk OUT. Then SET_LINE_CODING 9600 8N1, whatever the
//     device answers, and ttyACM0 exists (bound()).
//   open (every one): first open starts the notification endpoint's polling,
//     sends SET_LINE_CODING if the termios differ from the coding last sent,
//     submits 16 bulk-IN URBs of 2 x wMaxPacketSize; every open then sends
//     SET_CONTROL_LINE_STATE(DTR | RTS) unless the speed is B0.
//   termios change: SET_CONTROL_LINE_STATE on a B0 edge, SET_LINE_CODING only
//     when the 7-byte coding changes.
//   last close: waits for written data to leave (up to closing_wait), sends
//     SET_CONTROL_LINE_STATE(0) with HUPCL, kills every URB: no IN token
//     reaches the device while the port is closed.
//   write: URBs of up to 20 x wMaxPacketSize, at most 16 in flight.
//   A completed bulk-IN URB is resubmitted unless the tty is throttled; one
//     that stalled is resubmitted after CLEAR_FEATURE(ENDPOINT_HALT).
//   A completed notification URB is decoded (SERIAL_STATE) and resubmitted.
// Tty operations run one after the other, as one process's system calls
// would: open() returns at once, and the requests it makes follow in virtual
// time. Control requests go through the core (usb_control_msg); the data and
// notification URBs go straight to the controller, as usb_submit_urb hands
// them to the HCD.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/usb_core.h"
#include "host/usb_hcd.h"
#include "host/usb_host_listener.h"
#include "host/usb_task.h"

namespace sim {

class CdcAcm : public UsbDriver {
public:
    struct Timing {
        Time closing_wait = 30 * kSec;  // tty_port closing_wait
    };
    // The part of termios that cdc-acm turns into requests.
    struct Termios {
        uint32_t baud = 9600;  // 0: B0 (hang up)
        unsigned csize = 8;    // 5..8
        bool cstopb = false, parenb = false, parodd = false, cmspar = false;
        bool hupcl = true, clocal = true;
        bool operator==(const Termios &) const = default;
    };
    // The line coding of a termios, as acm_tty_set_termios builds it.
    static std::array<uint8_t, 7> coding_of(const Termios &t);

    CdcAcm(UsbCore &core, UsbHcd &hcd, const UsbHostListeners &events);
    CdcAcm(const CdcAcm &) = delete;
    CdcAcm &operator=(const CdcAcm &) = delete;

    Timing &timing() { return timing_; }

    const char *name() const override { return "cdc_acm"; }
    Task<bool> probe(uint64_t epoch) override;
    void disconnect() override;

    // --- /dev/ttyACM0 -------------------------------------------------------------
    bool bound() const { return acm_.bound; }
    // Queue the system call; false (nothing queued) when the device is not bound.
    bool open();
    void close();
    void set_termios(const Termios &t);
    bool write(std::string_view bytes);
    // open() calls minus close() calls processed so far.
    unsigned open_count() const { return acm_.open_count; }
    const Termios &termios() const { return termios_; }
    // A tty operation is queued or running.
    bool busy() const { return tty_busy_ || !tty_ops_.empty(); }
    // Written bytes not yet taken by the device.
    size_t write_pending() const;
    // A callback for each arrival of bytes while open.
    void on_receive(std::function<void(std::string_view)> fn) { on_receive_ = std::move(fn); }
    // The reader stops reading: bulk-IN URBs are no longer resubmitted, so the
    // IN tokens stop once those in flight are complete.
    void throttle(bool on);
    // A host whose reading has stopped (a hung reader or driver), whatever
    // the program's throttling: the same, and it lasts until stop_reading(false).
    void stop_reading(bool on);
    // The line coding last sent and the control-line state last sent.
    const std::array<uint8_t, 7> &line() const { return acm_.line; }
    uint16_t ctrlout() const { return acm_.ctrlout; }
    // Completed bulk-IN URBs held back while throttled.
    size_t parked() const { return acm_.parked.size(); }

private:
    struct Acm {
        bool bound = false;
        uint8_t ctrl_if = 0, data_if = 1;
        uint8_t notify_ep = 0, in_ep = 0, out_ep = 0;
        uint16_t notify_mps = 0, in_mps = 0, out_mps = 0;
        uint32_t notify_interval = 1;
        std::array<uint8_t, 7> line{};
        uint16_t ctrlout = 0;
        unsigned open_count = 0;
        bool activated = false;
        bool closing = false;  // the last close has begun: arriving data is dropped
        unsigned writes_in_flight = 0;
        std::vector<std::shared_ptr<UsbUrb>> parked;  // completed IN URBs held back while throttled
    };
    struct TtyOp {
        enum Kind { Open, Close, SetTermios, Write } kind;
        Termios termios{};
        std::string bytes;
    };

    bool parse_config();
    void queue(TtyOp op);
    Task<> tty_worker(uint64_t epoch);
    Task<> tty_open(uint64_t epoch);
    Task<> tty_close(uint64_t epoch);
    Task<> tty_set_termios(uint64_t epoch, Termios t, bool opening);
    Task<> tty_write(uint64_t epoch, std::string bytes);
    Task<> set_control(uint64_t epoch, uint16_t ctrl);
    Task<> set_line(std::array<uint8_t, 7> line);
    void submit_read(std::shared_ptr<UsbUrb> urb);
    void read_done(std::shared_ptr<UsbUrb> urb, int status);
    Task<> clear_halt_and_resubmit(uint64_t epoch, std::shared_ptr<UsbUrb> urb);
    void submit_notify(std::shared_ptr<UsbUrb> urb);
    void notify_done(std::shared_ptr<UsbUrb> urb, int status);

    UsbCore &core_;
    UsbHcd &hcd_;
    const UsbHostListeners &events_;
    Timing timing_;
    TaskGroup tasks_;
    std::deque<TtyOp> tty_ops_;
    bool tty_busy_ = false;
    size_t unsent_ = 0;  // bytes of the write in progress not yet in a URB
    TaskSignal write_room_;
    Termios termios_{};
    Acm acm_;
    std::function<void(std::string_view)> on_receive_;
    bool throttled_ = false, stopped_ = false;
    void resume_reads();
};

}  // namespace sim
