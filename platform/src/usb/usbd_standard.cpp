// The standard device requests of USB 2.0 9.4, with the descriptors built
// from the application's tables: the configuration assembled in the order of
// USB 2.0 9.6.3 (configuration, then per interface its association
// descriptor, each alternate setting with its class-specific bytes and its
// endpoints), and strings widened from ASCII to UTF-16LE (USB 2.0 9.6.7).

#include <string.h>

#include "usbd_private.h"

namespace {

// Appends to a reply buffer of limited size, counting what did not fit.
struct Writer {
    uint8_t *buf;
    uint16_t cap;
    uint16_t used = 0;
    uint32_t total = 0;

    void put(const void *src, uint32_t n)
    {
        const uint8_t *p = static_cast<const uint8_t *>(src);
        for (uint32_t i = 0; i < n; ++i, ++total)
            if (used < cap) buf[used++] = p[i];
    }
};

uint16_t min16(uint32_t a, uint32_t b) { return uint16_t(a < b ? a : b); }

bool configured(const usbd_device *dev) { return dev->current_config != 0; }

const struct usb_config_descriptor *current(const usbd_device *dev)
{
    return configured(dev) ? &dev->config[dev->current_config - 1] : nullptr;
}

// Writes configuration `index` (truncated to the buffer) and returns its
// length on the wire; wTotalLength is filled in with that length.
uint32_t build_config(usbd_device *dev, unsigned index, uint8_t *out, uint16_t cap)
{
    const struct usb_config_descriptor &cfg = dev->config[index];
    Writer w{out, cap};
    w.put(&cfg, USB_DT_CONFIGURATION_SIZE);
    for (unsigned i = 0; i < cfg.bNumInterfaces; ++i) {
        const struct usb_interface &iface = cfg.interface[i];
        if (iface.iface_assoc) w.put(iface.iface_assoc, iface.iface_assoc->bLength);
        for (unsigned a = 0; a < iface.num_altsetting; ++a) {
            const struct usb_interface_descriptor &alt = iface.altsetting[a];
            w.put(&alt, USB_DT_INTERFACE_SIZE);
            if (alt.extra && alt.extralen > 0) w.put(alt.extra, uint32_t(alt.extralen));
            for (unsigned e = 0; e < alt.bNumEndpoints; ++e) {
                const struct usb_endpoint_descriptor &ep = alt.endpoint[e];
                w.put(&ep, USB_DT_ENDPOINT_SIZE);
                if (ep.extra && ep.extralen > 0) w.put(ep.extra, uint32_t(ep.extralen));
            }
        }
    }
    // wTotalLength at offset 2, little-endian, as far as it fits.
    if (cap > 2) out[2] = uint8_t(w.total);
    if (cap > 3) out[3] = uint8_t(w.total >> 8);
    return w.total;
}

enum usbd_request_return_codes get_descriptor(usbd_device *dev, struct usb_setup_data *req, uint8_t **buf,
                                              uint16_t *len)
{
    const uint8_t type = uint8_t(req->wValue >> 8), index = uint8_t(req->wValue);
    switch (type) {
    case USB_DT_DEVICE:
        // Sent from the table itself, so the control buffer's size does not cut it.
        *buf = const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(dev->desc));
        *len = min16(req->wLength, dev->desc->bLength);
        return USBD_REQ_HANDLED;
    case USB_DT_CONFIGURATION: {
        if (index >= dev->desc->bNumConfigurations) return USBD_REQ_NOTSUPP;
        const uint16_t cap = min16(*len, dev->ctrl_buf_size);
        *buf = dev->ctrl_buf;
        *len = min16(build_config(dev, index, dev->ctrl_buf, cap), cap);
        return USBD_REQ_HANDLED;
    }
    case USB_DT_STRING: {
        uint8_t *out = dev->ctrl_buf;
        const uint16_t cap = dev->ctrl_buf_size;
        if (cap < 4) return USBD_REQ_NOTSUPP;
        if (index == 0) {
            // The one language this device speaks.
            out[0] = 4;
            out[1] = USB_DT_STRING;
            out[2] = uint8_t(USB_LANGID_ENGLISH_US);
            out[3] = uint8_t(USB_LANGID_ENGLISH_US >> 8);
            *buf = out;
            *len = min16(*len, 4);
            return USBD_REQ_HANDLED;
        }
        if (!dev->strings || index > dev->num_strings || req->wIndex != USB_LANGID_ENGLISH_US)
            return USBD_REQ_NOTSUPP;
        const char *s = dev->strings[index - 1];
        // bLength is one byte: at most 126 characters, and what the buffer holds.
        uint32_t chars = uint32_t(strlen(s));
        if (chars > 126) chars = 126;
        if (2 + 2 * chars > cap) chars = (cap - 2u) / 2u;
        out[0] = uint8_t(2 + 2 * chars);
        out[1] = USB_DT_STRING;
        for (uint32_t i = 0; i < chars; ++i) {
            out[2 + 2 * i] = uint8_t(s[i]);  // ASCII: each byte is one UTF-16 code unit
            out[3 + 2 * i] = 0;
        }
        *buf = out;
        *len = min16(*len, out[0]);
        return USBD_REQ_HANDLED;
    }
    default:
        // A full-speed-only device has no device qualifier and no
        // other-speed configuration: it answers such requests with a stall
        // (USB 2.0 9.6.2); there is no BOS either.
        return USBD_REQ_NOTSUPP;
    }
}

enum usbd_request_return_codes set_configuration(usbd_device *dev, uint16_t value)
{
    unsigned found = 0;
    if (value != 0) {
        for (unsigned i = 0; i < dev->desc->bNumConfigurations; ++i)
            if (dev->config[i].bConfigurationValue == value) found = i + 1;
        if (!found) return USBD_REQ_NOTSUPP;
    }
    dev->current_config = uint8_t(found);
    if (const struct usb_config_descriptor *cfg = current(dev))
        for (unsigned i = 0; i < cfg->bNumInterfaces; ++i)
            if (cfg->interface[i].cur_altsetting) *cfg->interface[i].cur_altsetting = 0;
    // USB 2.0 9.1.1.5: a new configuration starts every endpoint afresh.
    dev->driver->ep_reset(dev);
    bool any = false;
    for (usbd_set_config_callback cb : dev->set_config) any = any || cb;
    if (any) {
        // The class code that handled the old configuration registers its
        // request handlers again from its set-configuration callback.
        for (auto &c : dev->user_control) c = usbd_user_control_callback{};
        for (usbd_set_config_callback cb : dev->set_config)
            if (cb) cb(dev, value);
    }
    return USBD_REQ_HANDLED;
}

enum usbd_request_return_codes device_request(usbd_device *dev, struct usb_setup_data *req, uint8_t **buf,
                                              uint16_t *len)
{
    switch (req->bRequest) {
    case USB_REQ_GET_DESCRIPTOR:
        if (!(req->bmRequestType & USB_REQ_TYPE_IN)) return USBD_REQ_NOTSUPP;
        return get_descriptor(dev, req, buf, len);
    case USB_REQ_SET_ADDRESS:
        // Applied by the control pipe after the status stage.
        if (req->bmRequestType != 0 || req->wValue >= 128 || req->wIndex != 0 || req->wLength != 0)
            return USBD_REQ_NOTSUPP;
        dev->current_address = uint8_t(req->wValue);
        if (dev->driver->set_address_before_status) dev->driver->set_address(dev, dev->current_address);
        return USBD_REQ_HANDLED;
    case USB_REQ_SET_CONFIGURATION:
        if (req->bmRequestType != 0 || req->wLength != 0) return USBD_REQ_NOTSUPP;
        return set_configuration(dev, req->wValue);
    case USB_REQ_GET_CONFIGURATION:
        if (*len < 1) return USBD_REQ_NOTSUPP;
        (*buf)[0] = configured(dev) ? current(dev)->bConfigurationValue : 0;
        *len = 1;
        return USBD_REQ_HANDLED;
    case USB_REQ_GET_STATUS: {
        if (*len < 2) return USBD_REQ_NOTSUPP;
        // Self-powered as the configuration declares it; no remote wake-up.
        const struct usb_config_descriptor *cfg = current(dev) ? current(dev) : dev->config;
        (*buf)[0] = (cfg->bmAttributes & USB_CONFIG_ATTR_SELF_POWERED) ? USB_DEV_STATUS_SELF_POWERED : 0;
        (*buf)[1] = 0;
        *len = 2;
        return USBD_REQ_HANDLED;
    }
    default:
        // SET/CLEAR_FEATURE (no remote wake-up, no test mode), SET_DESCRIPTOR.
        return USBD_REQ_NOTSUPP;
    }
}

enum usbd_request_return_codes interface_request(usbd_device *dev, struct usb_setup_data *req, uint8_t **buf,
                                                 uint16_t *len)
{
    // USB 2.0 9.4: interface requests are valid only in the Configured state.
    const struct usb_config_descriptor *cfg = current(dev);
    if (!cfg || req->wIndex >= cfg->bNumInterfaces) return USBD_REQ_NOTSUPP;
    const struct usb_interface &iface = cfg->interface[req->wIndex];
    switch (req->bRequest) {
    case USB_REQ_GET_STATUS:
        if (*len < 2) return USBD_REQ_NOTSUPP;
        (*buf)[0] = (*buf)[1] = 0;
        *len = 2;
        return USBD_REQ_HANDLED;
    case USB_REQ_GET_INTERFACE:
        if (*len < 1) return USBD_REQ_NOTSUPP;
        (*buf)[0] = iface.cur_altsetting ? *iface.cur_altsetting : 0;
        *len = 1;
        return USBD_REQ_HANDLED;
    case USB_REQ_SET_INTERFACE:
        if (req->wValue >= iface.num_altsetting) return USBD_REQ_NOTSUPP;
        if (iface.cur_altsetting) *iface.cur_altsetting = uint8_t(req->wValue);
        else if (req->wValue != 0) return USBD_REQ_NOTSUPP;
        return USBD_REQ_HANDLED;
    default:
        return USBD_REQ_NOTSUPP;
    }
}

enum usbd_request_return_codes endpoint_request(usbd_device *dev, struct usb_setup_data *req, uint8_t **buf,
                                                uint16_t *len)
{
    const uint8_t addr = uint8_t(req->wIndex);
    // Endpoints other than 0 exist only in the Configured state.
    if ((addr & 0x7F) >= USBD_MAX_ENDPOINTS || ((addr & 0x7F) != 0 && !configured(dev))) return USBD_REQ_NOTSUPP;
    switch (req->bRequest) {
    case USB_REQ_GET_STATUS:
        if (*len < 2) return USBD_REQ_NOTSUPP;
        (*buf)[0] = dev->driver->ep_stall_get(dev, addr) ? 1 : 0;
        (*buf)[1] = 0;
        *len = 2;
        return USBD_REQ_HANDLED;
    case USB_REQ_SET_FEATURE:
    case USB_REQ_CLEAR_FEATURE:
        if (req->wValue != USB_FEAT_ENDPOINT_HALT || (addr & 0x7F) == 0) return USBD_REQ_NOTSUPP;
        // Clearing a halt also restarts the endpoint's data toggle at DATA0
        // (USB 2.0 9.4.5), which the driver does.
        dev->driver->ep_stall_set(dev, addr, req->bRequest == USB_REQ_SET_FEATURE);
        return USBD_REQ_HANDLED;
    default:
        return USBD_REQ_NOTSUPP;
    }
}

}  // namespace

enum usbd_request_return_codes usbd_standard_request(usbd_device *dev, struct usb_setup_data *req, uint8_t **buf,
                                                     uint16_t *len)
{
    if ((req->bmRequestType & USB_REQ_TYPE_TYPE) != USB_REQ_TYPE_STANDARD) return USBD_REQ_NOTSUPP;
    switch (req->bmRequestType & USB_REQ_TYPE_RECIPIENT) {
    case USB_REQ_TYPE_DEVICE:
        return device_request(dev, req, buf, len);
    case USB_REQ_TYPE_INTERFACE:
        return interface_request(dev, req, buf, len);
    case USB_REQ_TYPE_ENDPOINT:
        return endpoint_request(dev, req, buf, len);
    default:
        return USBD_REQ_NOTSUPP;
    }
}
