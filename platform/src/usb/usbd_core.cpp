// USB device core: the one device object, callback registration, polling and
// the endpoint calls, which pass through to the controller driver.

#include "usbd_private.h"

namespace {

// One device per chip; usbd_init hands out this object.
usbd_device the_device;

}  // namespace

usbd_device *usbd_init(const usbd_driver *driver, const struct usb_device_descriptor *dev,
                       const struct usb_config_descriptor *conf, const char *const *strings, int num_strings,
                       uint8_t *control_buffer, uint16_t control_buffer_size)
{
    usbd_device *d = &the_device;
    *d = usbd_device{};
    d->driver = driver;
    d->desc = dev;
    d->config = conf;
    d->strings = strings;
    d->num_strings = num_strings;
    d->ctrl_buf = control_buffer;
    d->ctrl_buf_size = control_buffer_size;

    d->ep_cb[0][USB_TRANSACTION_SETUP] = usbd_control_setup;
    d->ep_cb[0][USB_TRANSACTION_OUT] = usbd_control_out;
    d->ep_cb[0][USB_TRANSACTION_IN] = usbd_control_in;

    driver->init(d);
    return d;
}

int usbd_register_control_callback(usbd_device *usbd_dev, uint8_t type, uint8_t type_mask,
                                   usbd_control_callback callback)
{
    for (auto &c : usbd_dev->user_control) {
        if (c.cb == callback && c.type == type && c.mask == type_mask) return 0;
        if (!c.cb) {
            c = {type, type_mask, callback};
            return 0;
        }
    }
    return -1;
}

int usbd_register_set_config_callback(usbd_device *usbd_dev, usbd_set_config_callback callback)
{
    for (auto &c : usbd_dev->set_config) {
        if (c == callback) return 0;
        if (!c) {
            c = callback;
            return 0;
        }
    }
    return -1;
}

void usbd_register_reset_callback(usbd_device *usbd_dev, void (*callback)(void)) { usbd_dev->reset_cb = callback; }

void usbd_poll(usbd_device *usbd_dev)
{
    // The core holds one control transfer and the driver one view of the
    // controller: a call from a handler that interrupted a poll (or from a
    // callback inside one) must not run a second poll over them.
    if (usbd_dev->polling) return;
    usbd_dev->polling = 1;
    usbd_dev->driver->poll(usbd_dev);
    usbd_dev->polling = 0;
}

void usbd_ep_setup(usbd_device *usbd_dev, uint8_t addr, uint8_t type, uint16_t max_size,
                   usbd_endpoint_callback callback)
{
    const uint8_t n = addr & 0x7F;
    if (n >= USBD_MAX_ENDPOINTS) return;
    usbd_dev->driver->ep_setup(usbd_dev, addr, type, max_size);
    // Endpoint 0 keeps the control handlers the core installed.
    if (n == 0) return;
    if (addr & 0x80) usbd_dev->ep_cb[n][USB_TRANSACTION_IN] = callback;
    else usbd_dev->ep_cb[n][USB_TRANSACTION_OUT] = callback;
}

uint16_t usbd_ep_write_packet(usbd_device *usbd_dev, uint8_t addr, const void *buf, uint16_t len)
{
    return usbd_dev->driver->ep_write_packet(usbd_dev, addr | 0x80, buf, len);
}

uint16_t usbd_ep_read_packet(usbd_device *usbd_dev, uint8_t addr, void *buf, uint16_t len)
{
    return usbd_dev->driver->ep_read_packet(usbd_dev, addr & 0x7F, buf, len);
}

void usbd_ep_nak_set(usbd_device *usbd_dev, uint8_t addr, uint8_t nak)
{
    if (addr & 0x80) return;  // only OUT endpoints are flow-controlled this way
    usbd_dev->driver->ep_nak_set(usbd_dev, addr, nak);
}

// --- Events from the driver ---------------------------------------------------

void usbd_core_bus_reset(usbd_device *dev)
{
    // USB 2.0 9.1.1.3: after a reset the device is in the Default state, at
    // address 0 and unconfigured; a transfer in progress is abandoned.
    dev->current_address = 0;
    dev->current_config = 0;
    dev->control = usbd_control_state{};
    dev->driver->ep_setup(dev, 0, USB_ENDPOINT_ATTR_CONTROL, dev->desc->bMaxPacketSize0);
    dev->driver->set_address(dev, 0);
    if (dev->reset_cb) dev->reset_cb();
}

void usbd_core_transaction(usbd_device *dev, uint8_t ep, enum usbd_transaction t)
{
    if (ep >= USBD_MAX_ENDPOINTS) return;
    if (usbd_endpoint_callback cb = dev->ep_cb[ep][t]) {
        cb(dev, ep);
        return;
    }
    // Nobody takes the packet: drop it so that the endpoint is free again.
    if (t != USB_TRANSACTION_IN) dev->driver->ep_read_packet(dev, ep, nullptr, 0);
}
