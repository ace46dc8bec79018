// Inside the USB device stack: the device object, the interface between the
// device core and a controller driver, and the core's internal entry points.
//
// The core (usbd_core, usbd_control, usbd_standard) knows USB, not the chip:
// it drives the controller only through struct _usbd_driver, and a driver
// reports what happened on the bus only through the usbd_core_* calls below.
// So the core runs, and is tested, against any driver, including a fake one.
#pragma once

#include <libopencm3/usb/usbd.h>

#define USBD_MAX_ENDPOINTS 8
#define USBD_MAX_CONTROL_CALLBACKS 4
#define USBD_MAX_SET_CONFIG_CALLBACKS 4

// What the controller reports for an endpoint.
enum usbd_transaction : uint8_t {
    USB_TRANSACTION_IN = 0,     // the host collected the packet of an IN endpoint
    USB_TRANSACTION_OUT = 1,    // a packet arrived on an OUT endpoint (still to be read)
    USB_TRANSACTION_SETUP = 2,  // a setup packet arrived on a control endpoint (still to be read)
};

// The control pipe (USB 2.0 8.5.3): setup stage, optional data stage, status stage.
enum usbd_control_stage : uint8_t {
    USBD_CTRL_IDLE,           // waiting for a setup packet
    USBD_CTRL_DATA_IN,        // sending the reply, more packets to come
    USBD_CTRL_LAST_DATA_IN,   // the last reply packet is in the endpoint
    USBD_CTRL_DATA_OUT,       // receiving the host's data, more packets to come
    USBD_CTRL_LAST_DATA_OUT,  // receiving the last packet of the host's data
    USBD_CTRL_STATUS_IN,      // the zero-length status packet is in the endpoint
    USBD_CTRL_STATUS_OUT,     // waiting for the host's zero-length status packet
};

struct usbd_control_state {
    enum usbd_control_stage stage;
    struct usb_setup_data req;
    uint8_t *data;     // IN: next byte to send; OUT: start of the received data
    uint16_t len;      // IN: bytes still to send; OUT: bytes received so far
    bool zlp_owed;     // IN: the reply ends on a full packet short of wLength
    usbd_control_complete_callback complete;
};

struct usbd_user_control_callback {
    uint8_t type, mask;
    usbd_control_callback cb;
};

struct _usbd_device {
    const usbd_driver *driver;

    const struct usb_device_descriptor *desc;
    const struct usb_config_descriptor *config;  // desc->bNumConfigurations entries
    const char *const *strings;
    int num_strings;
    uint8_t *ctrl_buf;
    uint16_t ctrl_buf_size;

    uint8_t current_address;  // as given by SET_ADDRESS (applied by the driver)
    uint8_t current_config;   // index + 1 of the configuration in use, 0: none

    struct usbd_control_state control;

    struct usbd_user_control_callback user_control[USBD_MAX_CONTROL_CALLBACKS];
    usbd_set_config_callback set_config[USBD_MAX_SET_CONFIG_CALLBACKS];
    void (*reset_cb)(void);

    // [endpoint number][usbd_transaction]
    usbd_endpoint_callback ep_cb[USBD_MAX_ENDPOINTS][3];

    // Nonzero while usbd_poll runs; a nested call returns at once.
    volatile uint8_t polling;
};

// A controller driver. addr always carries the direction bit (0x80 for IN);
// endpoint 0 is both directions.
struct _usbd_driver {
    // Powers the controller up; the bus reset that follows is reported by poll.
    void (*init)(usbd_device *dev);
    // Reports pending bus events through the usbd_core_* calls.
    void (*poll)(usbd_device *dev);
    // Makes the device answer at addr (and enables it).
    void (*set_address)(usbd_device *dev, uint8_t addr);
    // Allocates buffers and enables the endpoint (IN: NAK, OUT: ready).
    void (*ep_setup)(usbd_device *dev, uint8_t addr, uint8_t type, uint16_t max_size);
    // Disables every endpoint except 0 and frees their buffers.
    void (*ep_reset)(usbd_device *dev);
    void (*ep_stall_set)(usbd_device *dev, uint8_t addr, uint8_t stall);
    uint8_t (*ep_stall_get)(usbd_device *dev, uint8_t addr);
    void (*ep_nak_set)(usbd_device *dev, uint8_t addr, uint8_t nak);
    uint16_t (*ep_write_packet)(usbd_device *dev, uint8_t addr, const void *buf, uint16_t len);
    uint16_t (*ep_read_packet)(usbd_device *dev, uint8_t addr, void *buf, uint16_t len);
    // true: the new address applies as soon as SET_ADDRESS is accepted;
    // false: only after its status stage (USB 2.0 9.4.6), as on st_usbfs.
    bool set_address_before_status;
};

// --- Reported by the driver's poll -------------------------------------------

// The host reset the bus: endpoint 0 is set up again at address 0.
void usbd_core_bus_reset(usbd_device *dev);
// A transaction completed on endpoint ep (the number, 0..7).
void usbd_core_transaction(usbd_device *dev, uint8_t ep, enum usbd_transaction t);

// --- Core internals ----------------------------------------------------------

// Endpoint 0 handlers (usbd_control).
void usbd_control_setup(usbd_device *dev, uint8_t ep);
void usbd_control_out(usbd_device *dev, uint8_t ep);
void usbd_control_in(usbd_device *dev, uint8_t ep);
// The standard requests of USB 2.0 9.4 (usbd_standard).
enum usbd_request_return_codes usbd_standard_request(usbd_device *dev, struct usb_setup_data *req, uint8_t **buf,
                                                     uint16_t *len);
