// Linux's USB core for the one device on the root port (drivers/usb/core/
// hub.c, message.c, devio.c): the connection, enumeration in Linux's order,
// control messages, and binding the class driver.
//
//   plug: 100 ms debounce, port reset, GET_DESCRIPTOR(device, 64) at address
//     0, a second port reset, SET_ADDRESS, GET_DESCRIPTOR(device, 18),
//     GET_DESCRIPTOR(device qualifier, 10) (a full-speed device stalls it),
//     GET_DESCRIPTOR(configuration, 9) then (wTotalLength), string 0 and the
//     product, manufacturer and serial strings (wLength 255),
//     SET_CONFIGURATION, then the driver's probe. Three attempts at the
//     port's initialisation, then "unable to enumerate USB device" (failed()).
//   unplug: the driver's disconnect, every URB ends with -ESHUTDOWN.
// Everything of one connection checks alive(epoch) after each wait: a
// sequence that outlives its cable ends there.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/scheduler.h"
#include "host/usb_hcd.h"
#include "host/usb_host_listener.h"
#include "host/usb_task.h"

namespace sim {

// A class driver the core binds to the configured device (cdc-acm).
class UsbDriver {
public:
    virtual ~UsbDriver() = default;
    // Its name in the core's messages.
    virtual const char *name() const = 0;
    // The device is configured (UsbCore::device() holds what was read):
    // claim its interfaces and set them up. false: the probe failed.
    virtual Task<bool> probe(uint64_t epoch) = 0;
    // The device is gone; its URBs complete with -ESHUTDOWN after this.
    virtual void disconnect() = 0;
};

class UsbCore {
public:
    struct Timing {
        Time debounce = 100 * kMs;       // connection stable before the first reset
        Time port_reset = 60 * kMs;      // root-port reset signalling (HUB_ROOT_RESET_TIME)
        Time reset_recovery = 10 * kMs;  // TRSTRCY, USB 2.0 7.1.7.5
        Time set_address_recovery = 10 * kMs;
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
    struct ControlResult {
        int status = 0;
        std::vector<uint8_t> data;
    };
    struct ControlAwait;

    UsbCore(UsbHcd &hcd, const UsbHostListeners &events);
    UsbCore(const UsbCore &) = delete;
    UsbCore &operator=(const UsbCore &) = delete;

    Timing &timing() { return timing_; }
    void set_driver(UsbDriver *d) { driver_ = d; }

    void plug();
    void unplug();
    bool plugged() const { return plugged_; }
    // The connection's number: unplug() moves it on.
    uint64_t epoch() const { return epoch_; }
    bool alive(uint64_t epoch) const { return epoch == epoch_ && plugged_; }
    // Enumeration gave up ("unable to enumerate USB device").
    bool failed() const { return failed_; }
    // A driver's probe succeeded on this connection.
    bool bound() const { return bound_; }
    const DeviceInfo &device() const { return info_; }
    // Enumeration or a usbfs request is running.
    bool busy() const { return connecting_ || user_requests_ > 0; }

    // usb_control_msg: co_await it for the status and the data received.
    ControlAwait control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                         std::vector<uint8_t> out = {});
    // A control request as a program sends it through usbfs (libusb): queued
    // behind the driver's own; done(status, data received) runs when it ends.
    void control_request(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                         std::vector<uint8_t> out, std::function<void(int, std::vector<uint8_t>)> done);

    // A log line from the core or a driver.
    void note(const std::string &line) const { events_.log(line); }

private:
    // The enumeration (connect()) in its steps. Each ends in one of these:
    // go on, stop there, stop there and count as failed(), or the cable went
    // (the sequence ends without a word: a later connection may be running).
    enum class Step { Next, Stop, Failed, Gone };
    Task<> connect(uint64_t epoch);
    Task<Step> initialise(uint64_t epoch);  // the port's attempts, the device descriptor, the qualifier
    Task<Step> read_configuration(uint64_t epoch);
    Task<Step> read_strings(uint64_t epoch);
    Task<Step> set_configuration(uint64_t epoch);
    Task<Step> bind_driver(uint64_t epoch);
    Task<bool> port_init(uint64_t epoch, unsigned attempt);
    Task<> port_reset(uint64_t epoch);
    Task<int> read_string(uint64_t epoch, uint8_t index, uint16_t langid, std::vector<uint8_t> &out);
    Task<> user_control(std::array<uint8_t, 8> setup, std::vector<uint8_t> out,
                        std::function<void(int, std::vector<uint8_t>)> done);

    UsbHcd &hcd_;
    const UsbHostListeners &events_;
    Timing timing_;
    UsbDriver *driver_ = nullptr;
    TaskGroup tasks_;

    bool plugged_ = false, failed_ = false, connecting_ = false, bound_ = false;
    uint64_t epoch_ = 0;
    uint8_t address_ = 0, next_address_ = 2;
    unsigned user_requests_ = 0;  // control_request()s not finished
    DeviceInfo info_;
};

struct UsbCore::ControlAwait {
    UsbHcd *hcd;
    std::shared_ptr<UsbUrb> urb;
    ControlResult result{};
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        hcd->submit(0, urb, [this, h](const UsbUrb &u, int status) {
            result.status = status;
            if (u.in()) result.data = u.data;
            h.resume();
        });
    }
    ControlResult await_resume() { return std::move(result); }
};

}  // namespace sim
