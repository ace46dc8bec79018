// The computer at the other end of the board's USB cable: a full-speed host
// controller (UsbHostController), Linux's USB core (UsbCore) and its cdc-acm
// driver with /dev/ttyACM0 (CdcAcm), built and wired together. The three
// talk through UsbHcd (core and driver to the controller) and UsbDriver (core
// to the class driver); this facade keeps the cable and tty calls in one
// place for the rig, the pty bridge and the tests.
//
// The host keeps no history: control transfers, log lines, received bytes
// and notifications go to the listeners attached (UsbRecorder in sim/probe
// records them for a test).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "chip/usb.h"
#include "host/cdc_acm.h"
#include "host/usb_core.h"
#include "host/usb_host_controller.h"
#include "host/usb_host_listener.h"

namespace sim {

class UsbHost {
public:
    using Termios = CdcAcm::Termios;
    using DeviceInfo = UsbCore::DeviceInfo;
    using Transfer = UsbTransfer;
    using Stats = UsbHostController::Stats;
    // Every layer's timing, changed in place before plug().
    struct Timing {
        UsbHostController::Timing &controller;
        UsbCore::Timing &core;
        CdcAcm::Timing &acm;
    };

    explicit UsbHost(Usb &device);
    UsbHost(const UsbHost &) = delete;
    UsbHost &operator=(const UsbHost &) = delete;

    Timing timing() { return {hc_.timing(), core_.timing(), acm_.timing()}; }
    void set_monitor(UsbMonitor *m) { hc_.set_monitor(m); }
    // Who hears the transfers, log lines, received bytes and notifications.
    UsbHostListeners &listeners() { return listeners_; }

    UsbHostController &controller() { return hc_; }
    UsbCore &core() { return core_; }
    CdcAcm &acm() { return acm_; }

    // --- The cable -----------------------------------------------------------------
    void plug() { core_.plug(); }
    // Pulled: every URB ends with -ESHUTDOWN, the tty hangs up, the bus goes quiet.
    void unplug() { core_.unplug(); }
    bool plugged() const { return core_.plugged(); }

    // --- Enumeration ---------------------------------------------------------------
    // cdc-acm is bound: /dev/ttyACM0 exists.
    bool bound() const { return acm_.bound(); }
    // Enumeration gave up ("unable to enumerate USB device").
    bool failed() const { return core_.failed(); }
    const DeviceInfo &device() const { return core_.device(); }

    // --- /dev/ttyACM0 -------------------------------------------------------------
    // Queue the system call; false (nothing queued) when the device is not bound.
    bool open() { return acm_.open(); }
    void close() { acm_.close(); }
    void set_termios(const Termios &t) { acm_.set_termios(t); }
    bool write(std::string_view bytes) { return acm_.write(bytes); }
    // open() calls minus close() calls processed so far.
    unsigned open_count() const { return acm_.open_count(); }
    bool is_open() const { return acm_.open_count() > 0; }
    const Termios &termios() const { return acm_.termios(); }
    // No tty operation waits and no control transfer is queued or running.
    bool idle() const;
    // Written bytes not yet taken by the device.
    size_t write_pending() const { return acm_.write_pending(); }
    // A callback for each arrival of bytes while the tty is open.
    void on_receive(std::function<void(std::string_view)> fn) { acm_.on_receive(std::move(fn)); }
    // The reader stops reading: bulk-IN URBs are no longer resubmitted.
    void throttle(bool on) { acm_.throttle(on); }
    // Fault: the host stops reading (and reads again with false), whatever
    // the program's throttling.
    void stop_reading(bool on) { acm_.stop_reading(on); }

    // A control request as a program sends it through usbfs (libusb): queued
    // behind the driver's own; done(status, data received) runs when it ends.
    void control_request(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                         std::vector<uint8_t> out, std::function<void(int, std::vector<uint8_t>)> done) {
        core_.control_request(type, request, value, index, length, std::move(out), std::move(done));
    }
    // The line coding last sent and the control-line state last sent.
    const std::array<uint8_t, 7> &line() const { return acm_.line(); }
    uint16_t ctrlout() const { return acm_.ctrlout(); }
    Stats stats() const { return hc_.stats(); }

private:
    UsbHostListeners listeners_;
    UsbHostController hc_;
    UsbCore core_;
    CdcAcm acm_;
};

}  // namespace sim
