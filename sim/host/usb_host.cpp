/*
 * Wires the host's layers together and tells when no work is left.
 */
#include "host/usb_host.h"

namespace sim {

UsbHost::UsbHost(Usb &device) : hc_(device, listeners_), core_(hc_, listeners_), acm_(core_, hc_, listeners_) {
    core_.set_driver(&acm_);
}

// core_.busy() leaves out control URBs the driver submits itself; queued(0) catches them.
bool UsbHost::idle() const { return !core_.busy() && !acm_.busy() && hc_.queued(0) == 0 && acm_.write_pending() == 0; }

}  // namespace sim
