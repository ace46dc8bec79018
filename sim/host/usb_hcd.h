// What the USB core and the class drivers ask of a host controller: the root
// port (connect, reset, the device's address) and the pipes to the device's
// endpoints, on which URBs are queued and killed. UsbHostController carries
// them out against the chip's USB peripheral; tests put a scripted stand-in
// in its place to drive the core or a driver on its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/usb_urb.h"

namespace sim {

class UsbHcd {
public:
    virtual ~UsbHcd() = default;

    // --- The root port -------------------------------------------------------------
    // The cable is in: URBs may be queued.
    virtual void connect() = 0;
    // The cable is out: every queued URB ends with -ESHUTDOWN, the pipes are
    // gone and the bus is quiet (a reset in progress ends with the cable).
    virtual void disconnect() = 0;
    // Disables the port and starts reset signalling; no SOF until it ends.
    virtual void port_reset_begin() = 0;
    // Ends the reset: the device answers at address 0, every pipe's toggle
    // is back at DATA0, the port is enabled and frames start.
    virtual void port_reset_end() = 0;
    // The address the transactions go to (after SET_ADDRESS).
    virtual void set_address(uint8_t address) = 0;

    // --- Pipes, keyed by endpoint address (0 is the default control pipe) ------------
    // Creates or changes a pipe; its queue and toggle stay as they are.
    virtual void configure_pipe(uint8_t ep, UsbUrb::Type type, uint16_t max_packet, uint32_t interval) = 0;
    // The pipe's next data packet is DATA0 (CLEAR_FEATURE(ENDPOINT_HALT)).
    virtual void reset_toggle(uint8_t ep) = 0;
    // Every pipe but the default one starts at DATA0 (SET_CONFIGURATION).
    virtual void reset_toggles() = 0;
    // Queues the URB on the pipe; done runs from a scheduler event when it ends.
    virtual void submit(uint8_t ep, std::shared_ptr<UsbUrb> urb, UrbDone done) = 0;
    // Completes every URB queued on the pipe with status.
    virtual void kill(uint8_t ep, int status) = 0;
    // URBs queued on the pipe, and the OUT bytes of those not yet taken.
    virtual size_t queued(uint8_t ep) const = 0;
    virtual size_t pending_out(uint8_t ep) const = 0;
};

}  // namespace sim
