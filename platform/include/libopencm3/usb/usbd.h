/* USB device stack: a device core (control transfers, standard requests,
 * descriptor assembly) over a controller driver. The device is serviced by
 * polling: usbd_poll() handles the pending controller events and runs the
 * application's callbacks from inside the call.
 *
 * None of these functions may be entered from an interrupt handler while the
 * interrupted code is inside one of them: the core keeps one control transfer
 * and one driver state. usbd_poll() itself refuses such a nested call (it
 * returns at once), the other calls rely on the caller. */
#pragma once

#include <libopencm3/cm3/common.h>
#include <libopencm3/usb/usbstd.h>

BEGIN_DECLS

typedef struct _usbd_driver usbd_driver;
typedef struct _usbd_device usbd_device;

/* The STM32F102/F103 full-speed device peripheral (st_usbfs, RM0008 ch. 23). */
extern const usbd_driver st_usbfs_v1_usb_driver;
/* Its older name, which the firmware uses. */
#define stm32f103_usb_driver st_usbfs_v1_usb_driver

/* What a control callback did with a request. */
enum usbd_request_return_codes {
	USBD_REQ_NOTSUPP = 0,        /* refused: the request is stalled */
	USBD_REQ_HANDLED = 1,        /* done: data stage from buf and len, then status */
	USBD_REQ_NEXT_CALLBACK = 2,  /* not mine: try the next callback, then the standard handler */
};

/* Runs after the status stage of the request it was set for. */
typedef void (*usbd_control_complete_callback)(usbd_device *usbd_dev, struct usb_setup_data *req);

/* A control request handler. For a device-to-host request *buf points at the
 * control buffer and *len is the room there (wLength, at most the buffer's
 * size): the handler writes the reply there and sets *len, or points *buf at
 * its own constant data and sets *len, at most wLength. For a
 * host-to-device request with data it runs after the whole data stage, with
 * the bytes at *buf and their count in *len. */
typedef enum usbd_request_return_codes (*usbd_control_callback)(usbd_device *usbd_dev, struct usb_setup_data *req,
								  uint8_t **buf, uint16_t *len,
								  usbd_control_complete_callback *complete);

/* SET_CONFIGURATION, also for configuration 0. */
typedef void (*usbd_set_config_callback)(usbd_device *usbd_dev, uint16_t wValue);
/* SET_INTERFACE of an interface with alternate settings. */
/* A transaction completed on endpoint ep (the number, without direction bit). */
typedef void (*usbd_endpoint_callback)(usbd_device *usbd_dev, uint8_t ep);

/* Brings the controller up and returns the one device handle. The tables are
 * used in place and must live for ever; strings are ASCII (each byte becomes
 * one UTF-16 code unit), num_strings of them, served as string descriptors 1
 * to num_strings in language 0x0409. control_buffer must hold the whole
 * configuration descriptor set and the longest string descriptor; longer
 * replies are cut at its size. */
usbd_device *usbd_init(const usbd_driver *driver, const struct usb_device_descriptor *dev,
		       const struct usb_config_descriptor *conf, const char *const *strings, int num_strings,
		       uint8_t *control_buffer, uint16_t control_buffer_size);

/* Callbacks: up to 4 control and 4 set-configuration callbacks. They return
 * 0 when registered (or already registered) and -1 when the table is full.
 * Control callbacks match a request when (bmRequestType & type_mask) == type;
 * they are all forgotten at every SET_CONFIGURATION when a set-configuration
 * callback exists, so register them from there. */
int usbd_register_control_callback(usbd_device *usbd_dev, uint8_t type, uint8_t type_mask,
				   usbd_control_callback callback);
int usbd_register_set_config_callback(usbd_device *usbd_dev, usbd_set_config_callback callback);
/* Bus reset, called after the core has set endpoint 0 up again. */
void usbd_register_reset_callback(usbd_device *usbd_dev, void (*callback)(void));

/* Services every pending controller event once. */
void usbd_poll(usbd_device *usbd_dev);

/* Sets an endpoint up: addr with its direction bit (0x01 OUT, 0x81 IN), type
 * a USB_ENDPOINT_ATTR_* value, max_size its wMaxPacketSize. An OUT endpoint
 * is ready to receive afterwards; an IN endpoint holds nothing. */
void usbd_ep_setup(usbd_device *usbd_dev, uint8_t addr, uint8_t type, uint16_t max_size,
		   usbd_endpoint_callback callback);
/* Hands a packet of len bytes to IN endpoint addr. Returns len, or 0 without
 * sending while the endpoint still holds a packet the host has not collected
 * (a zero-length packet that was accepted also returns 0). */
uint16_t usbd_ep_write_packet(usbd_device *usbd_dev, uint8_t addr, const void *buf, uint16_t len);
/* Copies at most len bytes of the packet received on OUT endpoint addr and
 * returns how many it copied; the rest of the packet is discarded. The
 * endpoint is then ready for the next packet, unless NAK is forced on it.
 * Returns 0 when no packet is waiting. */
uint16_t usbd_ep_read_packet(usbd_device *usbd_dev, uint8_t addr, void *buf, uint16_t len);
/* Flow control of an OUT endpoint: with nak 1 the host's packets are refused
 * with NAK (and retried by the host) until nak 0 makes the endpoint ready
 * again. Reading a packet does not re-arm a NAK-forced endpoint. Call nak 0
 * only after the waiting packet was read. IN addresses are ignored. */
void usbd_ep_nak_set(usbd_device *usbd_dev, uint8_t addr, uint8_t nak);

END_DECLS
