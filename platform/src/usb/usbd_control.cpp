// Control transfers on endpoint 0 (USB 2.0 8.5.3 and 9.3): setup, data and
// status stages, request dispatch to the application's callbacks and the
// standard requests.
//
// While a transfer is in its setup or IN data stage, endpoint 0's receiver is
// held at NAK, so a status packet cannot arrive before the device is ready
// for it; a new setup packet is always accepted by the hardware and restarts
// the machine (USB 2.0 8.5.3: a setup aborts any transfer in progress).

#include <string.h>

#include "usbd_private.h"

namespace {

uint16_t mps0(const usbd_device *dev) { return dev->desc->bMaxPacketSize0; }

void stall(usbd_device *dev)
{
    // A protocol stall of the default pipe answers both directions until the
    // next setup packet (USB 2.0 8.5.3.4).
    dev->driver->ep_stall_set(dev, 0, 1);
    dev->control.stage = USBD_CTRL_IDLE;
}

void send_zlp_status(usbd_device *dev)
{
    dev->driver->ep_write_packet(dev, 0x80, nullptr, 0);
    dev->control.stage = USBD_CTRL_STATUS_IN;
}

// Puts the next packet of the reply into endpoint 0. The endpoint is free at
// every point where this is called (the previous IN packet was collected).
void send_chunk(usbd_device *dev)
{
    usbd_control_state &c = dev->control;
    const uint16_t m = mps0(dev);
    if (c.len > m) {
        dev->driver->ep_write_packet(dev, 0x80, c.data, m);
        c.data += m;
        c.len = uint16_t(c.len - m);
        c.stage = USBD_CTRL_DATA_IN;
        return;
    }
    // The last packet; it is short (or empty) unless the reply is a multiple
    // of the packet size, which then needs a zero-length packet to end the
    // data stage before wLength (USB 2.0 5.5.3).
    dev->driver->ep_write_packet(dev, 0x80, c.data, c.len);
    c.data = nullptr;
    c.len = 0;
    c.stage = c.zlp_owed ? USBD_CTRL_DATA_IN : USBD_CTRL_LAST_DATA_IN;
    c.zlp_owed = false;
}

// Offers the request to the application's callbacks in registration order,
// then to the standard requests.
enum usbd_request_return_codes dispatch(usbd_device *dev, uint8_t **buf, uint16_t *len)
{
    usbd_control_state &c = dev->control;
    for (const usbd_user_control_callback &u : dev->user_control) {
        if (!u.cb) break;
        if ((c.req.bmRequestType & u.mask) != u.type) continue;
        const enum usbd_request_return_codes r = u.cb(dev, &c.req, buf, len, &c.complete);
        if (r != USBD_REQ_NEXT_CALLBACK) return r;
    }
    return usbd_standard_request(dev, &c.req, buf, len);
}

// Host-to-device request with a data stage: the request is dispatched once
// all of its data has arrived.
void start_data_out(usbd_device *dev)
{
    usbd_control_state &c = dev->control;
    if (c.req.wLength > dev->ctrl_buf_size) {
        stall(dev);
        return;
    }
    c.data = dev->ctrl_buf;
    c.len = 0;
    c.stage = c.req.wLength > mps0(dev) ? USBD_CTRL_DATA_OUT : USBD_CTRL_LAST_DATA_OUT;
    dev->driver->ep_nak_set(dev, 0, 0);
}

// Requests without data, and device-to-host requests: dispatched at once.
void start_read(usbd_device *dev)
{
    usbd_control_state &c = dev->control;
    uint8_t *buf = dev->ctrl_buf;
    // The handlers write their reply at buf: they are given the room there,
    // which a host's wLength may exceed.
    uint16_t len = c.req.wLength < dev->ctrl_buf_size ? c.req.wLength : dev->ctrl_buf_size;
    if (dispatch(dev, &buf, &len) != USBD_REQ_HANDLED) {
        stall(dev);
        return;
    }
    if (c.req.wLength == 0) {
        send_zlp_status(dev);
        return;
    }
    if (len > c.req.wLength) len = c.req.wLength;  // never more than the host asked for
    c.data = buf;
    c.len = len;
    c.zlp_owed = len < c.req.wLength && len % mps0(dev) == 0 && len != 0;
    send_chunk(dev);
}

}  // namespace

void usbd_control_setup(usbd_device *dev, uint8_t ep)
{
    usbd_control_state &c = dev->control;
    // Hold the receiver at NAK before reading, so the read does not make it
    // ready for a data or status packet the transfer does not want yet.
    dev->driver->ep_nak_set(dev, ep, 1);
    struct usb_setup_data req;
    if (dev->driver->ep_read_packet(dev, ep, &req, sizeof req) != sizeof req) {
        stall(dev);
        return;
    }
    c = usbd_control_state{};
    memcpy(&c.req, &req, sizeof req);
    if (c.req.wLength == 0 || (c.req.bmRequestType & USB_REQ_TYPE_DIRECTION) == USB_REQ_TYPE_IN) start_read(dev);
    else start_data_out(dev);
}

void usbd_control_out(usbd_device *dev, uint8_t ep)
{
    usbd_control_state &c = dev->control;
    switch (c.stage) {
    case USBD_CTRL_DATA_OUT:
    case USBD_CTRL_LAST_DATA_OUT: {
        const uint16_t left = uint16_t(c.req.wLength - c.len);
        const uint16_t want = left < mps0(dev) ? left : mps0(dev);
        // A short packet ends the data stage early: the request does not
        // have the data it announced, so it is refused.
        if (dev->driver->ep_read_packet(dev, ep, c.data + c.len, want) != want) {
            stall(dev);
            return;
        }
        c.len = uint16_t(c.len + want);
        if (c.len < c.req.wLength) {
            if (c.req.wLength - c.len <= mps0(dev)) c.stage = USBD_CTRL_LAST_DATA_OUT;
            return;
        }
        dev->driver->ep_nak_set(dev, ep, 1);
        uint8_t *buf = c.data;
        uint16_t len = c.len;
        if (dispatch(dev, &buf, &len) != USBD_REQ_HANDLED) {
            stall(dev);
            return;
        }
        send_zlp_status(dev);
        return;
    }
    case USBD_CTRL_STATUS_OUT: {
        dev->driver->ep_read_packet(dev, ep, nullptr, 0);
        c.stage = USBD_CTRL_IDLE;
        if (usbd_control_complete_callback done = c.complete) {
            c.complete = nullptr;
            done(dev, &c.req);
        }
        return;
    }
    default:
        // A packet the transfer does not expect (the host ended the data
        // stage early, or sent data without a setup): drop it and stall.
        dev->driver->ep_read_packet(dev, ep, nullptr, 0);
        stall(dev);
        return;
    }
}

void usbd_control_in(usbd_device *dev, uint8_t ep)
{
    (void)ep;
    usbd_control_state &c = dev->control;
    switch (c.stage) {
    case USBD_CTRL_DATA_IN:
        send_chunk(dev);
        return;
    case USBD_CTRL_LAST_DATA_IN:
        // The host now sends the zero-length status packet.
        c.stage = USBD_CTRL_STATUS_OUT;
        dev->driver->ep_nak_set(dev, 0, 0);
        return;
    case USBD_CTRL_STATUS_IN: {
        c.stage = USBD_CTRL_IDLE;
        // USB 2.0 9.4.6: the device takes its new address only once the
        // status stage of SET_ADDRESS has completed.
        if (c.req.bmRequestType == 0 && c.req.bRequest == USB_REQ_SET_ADDRESS &&
            !dev->driver->set_address_before_status)
            dev->driver->set_address(dev, uint8_t(c.req.wValue & 0x7F));
        if (usbd_control_complete_callback done = c.complete) {
            c.complete = nullptr;
            done(dev, &c.req);
        }
        return;
    }
    default:
        stall(dev);
        return;
    }
}
