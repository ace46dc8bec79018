// USB request blocks as the host's layers pass them: the driver fills one in,
// the controller carries it out on the bus and completes it with a status.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/scheduler.h"

namespace sim {

// URB status values as Linux reports them (negative errno).
namespace usb_status {
constexpr int kOk = 0, kENOENT = -2, kEINVAL = -22, kEPIPE = -32, kENODATA = -61, kEPROTO = -71, kEOVERFLOW = -75,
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

// Runs when a URB completes, with the status its submitter sees (a control
// transfer that timed out is -ETIMEDOUT to it and -ENOENT in the URB).
using UrbDone = std::function<void(const UsbUrb &, int status)>;

// Sees every URB submitted and completed (usbmon).
class UsbMonitor {
public:
    virtual ~UsbMonitor() = default;
    virtual void urb_submitted(const UsbUrb &urb, Time t) = 0;
    virtual void urb_completed(const UsbUrb &urb, Time t) = 0;
};

}  // namespace sim
