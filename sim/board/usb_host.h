// The computer at the other end of the board's USB cable: a full-speed host
// controller and a Linux USB core with its cdc-acm driver, driving the chip's
// USB peripheral transaction by transaction in virtual time.
//
// What it does, in Linux's order (drivers/usb/core/hub.c, message.c,
// drivers/usb/class/cdc-acm.c, drivers/tty/tty_port.c):
//   plug: 100 ms debounce, port reset, GET_DESCRIPTOR(device, 64) at address
//     0, a second port reset, SET_ADDRESS, GET_DESCRIPTOR(device, 18),
//     GET_DESCRIPTOR(device qualifier, 10) (a full-speed device stalls it),
//     GET_DESCRIPTOR(configuration, 9) then (wTotalLength), string 0 and the
//     product, manufacturer and serial strings (wLength 255),
//     SET_CONFIGURATION, then the cdc-acm probe: descriptor checks and
//     SET_LINE_CODING 9600 8N1, whatever the device answers. Then ttyACM0
//     exists (bound()).
//   open (every one): first open starts the notification endpoint's polling,
//     sends SET_LINE_CODING if the termios differ from the coding last sent,
//     submits 16 bulk-IN URBs of 2 x wMaxPacketSize; every open then sends
//     SET_CONTROL_LINE_STATE(DTR | RTS) unless the speed is B0.
//   termios change: SET_CONTROL_LINE_STATE on a B0 edge, SET_LINE_CODING only
//     when the 7-byte coding changes.
//   last close: waits for written data to leave (up to 30 s), sends
//     SET_CONTROL_LINE_STATE(0) with HUPCL, kills every URB: no IN token
//     reaches the device while the port is closed.
//   write: URBs of up to 20 x wMaxPacketSize, at most 16 in flight, split
//     into packets of wMaxPacketSize without a zero-length packet.
//   A bulk-IN URB completes on a short packet (a zero-length one too) or when
//     full; it is resubmitted unless the tty is throttled.
// The controller sends a SOF every 1 ms, serves the interrupt endpoint every
// bInterval frames (rounded down to a power of two), control before bulk,
// retries a NAKed endpoint after nak_retry and fits at most
// bulk_packets_per_frame bulk data packets into a frame. Tty operations run
// one after the other, as one process's system calls would: open() returns at
// once, and the requests it makes follow in virtual time.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "board/usb_task.h"
#include "chip/usb.h"
#include "core/scheduler.h"

namespace sim {

// URB status values as Linux reports them (negative errno).
namespace usb_status {
constexpr int kOk = 0, kENOENT = -2, kEINVAL = -22, kEPIPE = -32, kEPROTO = -71, kEOVERFLOW = -75,
              kESHUTDOWN = -108, kETIMEDOUT = -110, kEINPROGRESS = -115;
}

// One USB request block, as usbmon shows it.
struct UsbUrb {
    enum class Type : uint8_t { Isochronous = 0, Interrupt = 1, Control = 2, Bulk = 3 };  // usbmon's codes
    uint64_t id = 0;
    Type type = Type::Control;
    uint8_t ep = 0;  // with direction bit 0x80 for IN (control: the data stage's direction)
    uint8_t devnum = 0;
    bool has_setup = false;
    std::array<uint8_t, 8> setup{};
    uint32_t length = 0;        // IN: buffer size; OUT: bytes to send
    std::vector<uint8_t> data;  // OUT: the bytes to send; IN: the bytes received
    int status = usb_status::kEINPROGRESS;
    uint32_t interval = 0;  // interrupt: frames between polls
    bool in() const { return ep & 0x80; }
};

// Sees every URB submitted and completed (usbmon).
class UsbMonitor {
public:
    virtual ~UsbMonitor() = default;
    virtual void urb_submitted(const UsbUrb &urb, Time t) = 0;
    virtual void urb_completed(const UsbUrb &urb, Time t) = 0;
};

class UsbHost {
public:
    struct Timing {
        Time debounce = 100 * kMs;       // connection stable before the first reset
        Time port_reset = 60 * kMs;      // root-port reset signalling (HUB_ROOT_RESET_TIME)
        Time reset_recovery = 10 * kMs;  // TRSTRCY, USB 2.0 7.1.7.5
        Time set_address_recovery = 10 * kMs;
        Time nak_retry = 50 * kUs;  // a NAKed endpoint is tried again after this
        unsigned bulk_packets_per_frame = 19;
        Time control_timeout = 5 * kSec;  // USB_CTRL_GET_TIMEOUT / USB_CTRL_SET_TIMEOUT
        Time closing_wait = 30 * kSec;    // tty_port closing_wait
    };

    // The part of termios that cdc-acm turns into requests.
    struct Termios {
        uint32_t baud = 9600;  // 0: B0 (hang up)
        unsigned csize = 8;    // 5..8
        bool cstopb = false, parenb = false, parodd = false, cmspar = false;
        bool hupcl = true, clocal = true;
        bool operator==(const Termios &) const = default;
    };

    // What enumeration read from the device.
    struct DeviceInfo {
        std::vector<uint8_t> device;  // the 18-byte device descriptor
        std::vector<uint8_t> config;  // the whole configuration, wTotalLength bytes
        std::vector<uint16_t> langids;
        std::map<uint8_t, std::vector<uint8_t>> string_descriptors;  // by index, as read
        std::map<uint8_t, std::u16string> strings;
        int qualifier_status = 0;  // result of GET_DESCRIPTOR(device qualifier)
        uint8_t address = 0;
    };

    // A completed control transfer or a bus reset, in the order they happened.
    struct Transfer {
        Time at = 0;                  // completion (resets: when they start)
        bool reset = false;
        std::array<uint8_t, 8> setup{};
        std::vector<uint8_t> data;    // the OUT data sent, or the IN data received
        int status = 0;
        uint8_t address = 0;
        uint8_t request_type() const { return setup[0]; }
        uint8_t request() const { return setup[1]; }
        uint16_t value() const { return uint16_t(setup[2] | setup[3] << 8); }
        uint16_t index() const { return uint16_t(setup[4] | setup[5] << 8); }
        uint16_t length() const { return uint16_t(setup[6] | setup[7] << 8); }
    };

    explicit UsbHost(Usb &device);
    ~UsbHost();
    UsbHost(const UsbHost &) = delete;
    UsbHost &operator=(const UsbHost &) = delete;

    Timing &timing() { return timing_; }
    void set_monitor(UsbMonitor *m) { monitor_ = m; }

    // --- The cable -----------------------------------------------------------------
    void plug();
    // Pulled: every URB ends with -ESHUTDOWN, the tty hangs up, the bus goes quiet.
    void unplug();
    bool plugged() const { return plugged_; }

    // --- Enumeration ---------------------------------------------------------------
    // cdc-acm is bound: /dev/ttyACM0 exists.
    bool bound() const { return acm_.bound; }
    // Enumeration gave up ("unable to enumerate USB device").
    bool failed() const { return failed_; }
    const DeviceInfo &device() const { return info_; }
    const std::vector<Transfer> &transfers() const { return transfers_; }
    // dmesg-like lines.
    const std::vector<std::string> &log() const { return log_; }

    // --- /dev/ttyACM0 -------------------------------------------------------------
    // Queue the system call; false (nothing queued) when the device is not bound.
    bool open();
    void close();
    void set_termios(const Termios &t);
    bool write(std::string_view bytes);
    // open() calls minus close() calls processed so far.
    unsigned open_count() const { return acm_.open_count; }
    bool is_open() const { return acm_.open_count > 0; }
    const Termios &termios() const { return termios_; }
    // No tty operation waits and no control transfer is queued or running.
    bool idle() const;
    // Written bytes not yet taken by the device.
    size_t write_pending() const;

    // What the tty received while open, and a callback for each arrival.
    const std::string &received() const { return received_; }
    void clear_received() { received_.clear(); }
    void on_receive(std::function<void(std::string_view)> fn) { on_receive_ = std::move(fn); }
    // The reader stops reading: bulk-IN URBs are no longer resubmitted, so the
    // IN tokens stop once those in flight are complete.
    void throttle(bool on);
    // SERIAL_STATE notifications received, in order (the 16-bit state), and
    // every notification packet as it arrived.
    const std::vector<uint16_t> &serial_states() const { return serial_states_; }
    const std::vector<std::vector<uint8_t>> &notifications() const { return notifications_; }

    // A control request as a program sends it through usbfs (libusb): queued
    // behind the driver's own; done(status, data received) runs when it ends.
    void control_request(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                         std::vector<uint8_t> out, std::function<void(int, std::vector<uint8_t>)> done);
    // The line coding last sent and the control-line state last sent.
    const std::array<uint8_t, 7> &line() const { return acm_.line; }
    uint16_t ctrlout() const { return acm_.ctrlout; }

    // Bulk transactions: IN tokens and the data packets (and zero-length ones)
    // they got; OUT packets taken and refused with NAK; SOFs sent.
    struct Stats {
        uint64_t bulk_in_tokens = 0, bulk_in_data = 0, bulk_in_zlp = 0, bulk_out_packets = 0, bulk_out_naks = 0,
                 sofs = 0;
    };
    const Stats &stats() const { return stats_; }

private:
    struct Xfer {
        std::shared_ptr<UsbUrb> urb;
        std::function<void(const UsbUrb &, int)> done;
        int reported = 0;  // status given to done (differs from the URB's for a timeout)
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
    struct ControlResult {
        int status = 0;
        std::vector<uint8_t> data;
    };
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
    // Resumes the tasks waiting on it (from a scheduler event).
    struct Signal {
        std::vector<std::coroutine_handle<>> waiters;
    };

    // Awaitables.
    struct SleepAwait;
    struct ControlAwait;
    struct SignalAwait;
    SleepAwait sleep(Time d);
    ControlAwait control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                         std::vector<uint8_t> out = {});
    SignalAwait wait(Signal &s);
    void notify(Signal &s);

    // Host controller.
    Pipe &pipe(uint8_t key);
    void submit(uint8_t pipe_key, std::shared_ptr<UsbUrb> urb, std::function<void(const UsbUrb &, int)> done);
    // Completes the pipe's first URB with status (usbmon) and reports `reported` to its owner.
    void finish(Pipe &p, int status, int reported);
    void finish(Pipe &p, int status) { finish(p, status, status); }
    void kill(uint8_t pipe_key, int status);
    void kick();
    void service();
    Time transaction(Pipe &p, Xfer &x);
    void start_frames();
    void on_sof(uint64_t epoch);
    static Time bits(uint32_t n);

    // USB core and cdc-acm.
    void start(Task<> t);
    bool alive(uint64_t epoch) const { return epoch == epoch_ && plugged_; }
    void note(const std::string &line);
    Task<> connect(uint64_t epoch);
    Task<bool> port_init(uint64_t epoch, unsigned attempt);
    Task<> port_reset(uint64_t epoch);
    Task<int> read_string(uint64_t epoch, uint8_t index, uint16_t langid, std::vector<uint8_t> &out);
    bool parse_config_and_probe();
    Task<> tty_worker(uint64_t epoch);
    Task<> tty_open(uint64_t epoch);
    Task<> tty_close(uint64_t epoch);
    Task<> tty_set_termios(uint64_t epoch, Termios t, bool force_line);
    Task<> tty_write(uint64_t epoch, std::string bytes);
    Task<> set_control(uint64_t epoch, uint16_t ctrl);
    Task<> set_line(uint64_t epoch, std::array<uint8_t, 7> line);
    Task<> user_control(uint64_t epoch, std::array<uint8_t, 8> setup, std::vector<uint8_t> out,
                        std::function<void(int, std::vector<uint8_t>)> done);
    void submit_read(std::shared_ptr<UsbUrb> urb);
    void read_done(std::shared_ptr<UsbUrb> urb, int status);
    Task<> clear_halt_and_resubmit(uint64_t epoch, std::shared_ptr<UsbUrb> urb);
    void submit_notify();
    void notify_done(std::shared_ptr<UsbUrb> urb, int status);
    std::array<uint8_t, 7> coding_of(const Termios &t) const;

    Usb &dev_;
    Timing timing_;
    UsbMonitor *monitor_ = nullptr;

    bool plugged_ = false, port_enabled_ = false, failed_ = false, connecting_ = false, dev_in_reset_ = false;
    uint64_t epoch_ = 0;  // bumped by unplug: what belongs to the old connection stops
    uint8_t address_ = 0, next_address_ = 2;
    uint16_t frame_ = 0;
    Time frame_start_ = 0;
    unsigned bulk_in_frame_ = 0;
    Time bus_free_ = 0;
    Scheduler::EventId sof_ev_{}, service_ev_{};
    Time service_at_ = 0;
    std::map<uint8_t, Pipe> pipes_;
    uint8_t last_bulk_ = 0;  // round robin among bulk pipes
    uint64_t next_urb_id_ = 1;

    std::list<Task<>> tasks_;
    std::deque<TtyOp> tty_ops_;
    bool tty_busy_ = false;
    unsigned user_requests_ = 0;  // control_request()s not finished
    Signal tty_wakeup_, write_room_, writes_drained_;
    Termios termios_{};
    Acm acm_;
    DeviceInfo info_;
    std::vector<Transfer> transfers_;
    std::vector<std::string> log_;
    std::string received_;
    std::function<void(std::string_view)> on_receive_;
    bool throttled_ = false;
    std::vector<uint16_t> serial_states_;
    std::vector<std::vector<uint8_t>> notifications_;
    Stats stats_;
};

}  // namespace sim
