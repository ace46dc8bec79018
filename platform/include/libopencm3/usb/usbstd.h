/* USB 2.0 standard definitions (USB 2.0 chapter 9): request codes, descriptor
 * types and the descriptor records a device hands to the stack.
 *
 * The descriptor records are packed and start with their wire fields; some
 * carry trailing pointers that only the stack reads (the interface list of a
 * configuration, the endpoints and class-specific "extra" bytes of an
 * interface). The stack sends exactly bLength bytes of each record, so the
 * trailing fields never reach the wire. */
#pragma once

#include <stdint.h>

/* --- Setup packet (USB 2.0 9.3) ------------------------------------------ */

struct usb_setup_data {
	uint8_t bmRequestType;
	uint8_t bRequest;
	uint16_t wValue;
	uint16_t wIndex;
	uint16_t wLength;
} __attribute__((packed));

/* bmRequestType: direction, type and recipient (USB 2.0 table 9-2). */
#define USB_REQ_TYPE_DIRECTION	0x80
#define USB_REQ_TYPE_IN		0x80
#define USB_REQ_TYPE_OUT	0x00
#define USB_REQ_TYPE_TYPE	0x60
#define USB_REQ_TYPE_STANDARD	0x00
#define USB_REQ_TYPE_CLASS	0x20
#define USB_REQ_TYPE_VENDOR	0x40
#define USB_REQ_TYPE_RECIPIENT	0x1F
#define USB_REQ_TYPE_DEVICE	0x00
#define USB_REQ_TYPE_INTERFACE	0x01
#define USB_REQ_TYPE_ENDPOINT	0x02
#define USB_REQ_TYPE_OTHER	0x03

/* Standard requests (USB 2.0 table 9-4). */
#define USB_REQ_GET_STATUS		0
#define USB_REQ_CLEAR_FEATURE		1
#define USB_REQ_SET_FEATURE		3
#define USB_REQ_SET_ADDRESS		5
#define USB_REQ_GET_DESCRIPTOR		6
#define USB_REQ_SET_DESCRIPTOR		7
#define USB_REQ_GET_CONFIGURATION	8
#define USB_REQ_SET_CONFIGURATION	9
#define USB_REQ_GET_INTERFACE		10
#define USB_REQ_SET_INTERFACE		11
#define USB_REQ_SET_SYNCH_FRAME		12

/* Feature selectors (USB 2.0 table 9-6). */
#define USB_FEAT_ENDPOINT_HALT		0
#define USB_FEAT_DEVICE_REMOTE_WAKEUP	1
#define USB_FEAT_TEST_MODE		2

/* GET_STATUS bits of a device (USB 2.0 figure 9-4). */
#define USB_DEV_STATUS_SELF_POWERED	0x01
#define USB_DEV_STATUS_REMOTE_WAKEUP	0x02

/* Descriptor types (USB 2.0 table 9-5, plus the association descriptor of
 * the Interface Association ECN). */
#define USB_DT_DEVICE				1
#define USB_DT_CONFIGURATION			2
#define USB_DT_STRING				3
#define USB_DT_INTERFACE			4
#define USB_DT_ENDPOINT				5
#define USB_DT_DEVICE_QUALIFIER			6
#define USB_DT_OTHER_SPEED_CONFIGURATION	7
#define USB_DT_INTERFACE_POWER			8
#define USB_DT_OTG				9
#define USB_DT_DEBUG				10
#define USB_DT_INTERFACE_ASSOCIATION		11

/* Class codes. */
#define USB_CLASS_VENDOR	0xFF

/* String descriptor 0 lists the supported languages (USB 2.0 9.6.7). */
enum usb_language_id {
	USB_LANGID_ENGLISH_US = 0x409,
};

/* --- Device descriptor (USB 2.0 9.6.1) ----------------------------------- */

struct usb_device_descriptor {
	uint8_t bLength;
	uint8_t bDescriptorType;
	uint16_t bcdUSB;
	uint8_t bDeviceClass;
	uint8_t bDeviceSubClass;
	uint8_t bDeviceProtocol;
	uint8_t bMaxPacketSize0;
	uint16_t idVendor;
	uint16_t idProduct;
	uint16_t bcdDevice;
	uint8_t iManufacturer;
	uint8_t iProduct;
	uint8_t iSerialNumber;
	uint8_t bNumConfigurations;
} __attribute__((packed));

#define USB_DT_DEVICE_SIZE sizeof(struct usb_device_descriptor)

/* Device qualifier (USB 2.0 9.6.2): only high-speed capable devices have one. */
struct usb_device_qualifier_descriptor {
	uint8_t bLength;
	uint8_t bDescriptorType;
	uint16_t bcdUSB;
	uint8_t bDeviceClass;
	uint8_t bDeviceSubClass;
	uint8_t bDeviceProtocol;
	uint8_t bMaxPacketSize0;
	uint8_t bNumConfigurations;
	uint8_t bReserved;
} __attribute__((packed));

/* --- Configuration (USB 2.0 9.6.3) --------------------------------------- */

struct usb_interface;

struct usb_config_descriptor {
	uint8_t bLength;
	uint8_t bDescriptorType;
	uint16_t wTotalLength;  /* computed by the stack; the table's value is ignored */
	uint8_t bNumInterfaces;
	uint8_t bConfigurationValue;
	uint8_t iConfiguration;
	uint8_t bmAttributes;
	uint8_t bMaxPower;       /* units of 2 mA */

	/* Not on the wire: bNumInterfaces entries. */
	const struct usb_interface *interface;
} __attribute__((packed));

#define USB_DT_CONFIGURATION_SIZE 9

/* bmAttributes: bit 7 must be set (USB 2.0 table 9-10). */
#define USB_CONFIG_ATTR_DEFAULT		0x80
#define USB_CONFIG_ATTR_SELF_POWERED	0x40
#define USB_CONFIG_ATTR_REMOTE_WAKEUP	0x20

/* --- Interface association (IAD ECN) ------------------------------------- */

struct usb_iface_assoc_descriptor {
	uint8_t bLength;
	uint8_t bDescriptorType;
	uint8_t bFirstInterface;
	uint8_t bInterfaceCount;
	uint8_t bFunctionClass;
	uint8_t bFunctionSubClass;
	uint8_t bFunctionProtocol;
	uint8_t iFunction;
} __attribute__((packed));

#define USB_DT_INTERFACE_ASSOCIATION_SIZE sizeof(struct usb_iface_assoc_descriptor)

/* --- Endpoint (USB 2.0 9.6.6) -------------------------------------------- */

struct usb_endpoint_descriptor {
	uint8_t bLength;
	uint8_t bDescriptorType;
	uint8_t bEndpointAddress;
	uint8_t bmAttributes;
	uint16_t wMaxPacketSize;
	uint8_t bInterval;

	/* Not on the wire: class-specific bytes sent right after the descriptor. */
	const void *extra;
	int extralen;
} __attribute__((packed));

#define USB_DT_ENDPOINT_SIZE 7

#define USB_ENDPOINT_ADDR_OUT(x)	(x)
#define USB_ENDPOINT_ADDR_IN(x)		(0x80 | (x))

/* bmAttributes transfer type (USB 2.0 table 9-13). */
#define USB_ENDPOINT_ATTR_CONTROL	0x00
#define USB_ENDPOINT_ATTR_ISOCHRONOUS	0x01
#define USB_ENDPOINT_ATTR_BULK		0x02
#define USB_ENDPOINT_ATTR_INTERRUPT	0x03
#define USB_ENDPOINT_ATTR_TYPE		0x03

/* --- Interface (USB 2.0 9.6.5) ------------------------------------------- */

struct usb_interface_descriptor {
	uint8_t bLength;
	uint8_t bDescriptorType;
	uint8_t bInterfaceNumber;
	uint8_t bAlternateSetting;
	uint8_t bNumEndpoints;
	uint8_t bInterfaceClass;
	uint8_t bInterfaceSubClass;
	uint8_t bInterfaceProtocol;
	uint8_t iInterface;

	/* Not on the wire: bNumEndpoints entries, and class-specific bytes sent
	 * right after the interface descriptor (before its endpoints). */
	const struct usb_endpoint_descriptor *endpoint;
	const void *extra;
	int extralen;
} __attribute__((packed));

#define USB_DT_INTERFACE_SIZE 9

/* One interface of a configuration: its alternate settings, the one in use
 * (cur_altsetting may be null when there is only setting 0) and an optional
 * association descriptor sent before it. Stack-only, not packed. */
struct usb_interface {
	uint8_t *cur_altsetting;
	uint8_t num_altsetting;
	const struct usb_iface_assoc_descriptor *iface_assoc;
	const struct usb_interface_descriptor *altsetting;
};
