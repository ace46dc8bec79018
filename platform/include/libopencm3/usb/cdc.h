/* USB Communications Device Class definitions (CDC 1.2, PSTN subclass 1.2). */
#pragma once
#include <stdint.h>

/* Class, subclass and protocol codes (CDC 1.2 4.2 to 4.7). */
#define USB_CLASS_CDC			0x02
#define USB_CLASS_DATA			0x0A
#define USB_CDC_SUBCLASS_DLCM		0x01
#define USB_CDC_SUBCLASS_ACM		0x02
#define USB_CDC_PROTOCOL_NONE		0x00
#define USB_CDC_PROTOCOL_AT		0x01

/* Class-specific descriptor types and functional descriptor subtypes
 * (CDC 1.2 table 12, table 13). */
#define CS_INTERFACE			0x24
#define CS_ENDPOINT			0x25
#define USB_CDC_TYPE_HEADER		0x00
#define USB_CDC_TYPE_CALL_MANAGEMENT	0x01
#define USB_CDC_TYPE_ACM		0x02
#define USB_CDC_TYPE_UNION		0x06

/* Header functional descriptor (CDC 1.2 5.2.3.1). */
struct usb_cdc_header_descriptor {
	uint8_t bFunctionLength;
	uint8_t bDescriptorType;
	uint8_t bDescriptorSubtype;
	uint16_t bcdCDC;
} __attribute__((packed));

/* Call management functional descriptor (PSTN 1.2 5.3.1). */
struct usb_cdc_call_management_descriptor {
	uint8_t bFunctionLength;
	uint8_t bDescriptorType;
	uint8_t bDescriptorSubtype;
	uint8_t bmCapabilities;
	uint8_t bDataInterface;
} __attribute__((packed));

/* Abstract control management functional descriptor (PSTN 1.2 5.3.2). */
struct usb_cdc_acm_descriptor {
	uint8_t bFunctionLength;
	uint8_t bDescriptorType;
	uint8_t bDescriptorSubtype;
	uint8_t bmCapabilities;
} __attribute__((packed));

/* Union functional descriptor (CDC 1.2 5.2.3.2), with one subordinate. */
struct usb_cdc_union_descriptor {
	uint8_t bFunctionLength;
	uint8_t bDescriptorType;
	uint8_t bDescriptorSubtype;
	uint8_t bControlInterface;
	uint8_t bSubordinateInterface0;
} __attribute__((packed));

/* Class requests of the abstract control model (PSTN 1.2 6.3). */
#define USB_CDC_REQ_SEND_ENCAPSULATED_COMMAND	0x00
#define USB_CDC_REQ_GET_ENCAPSULATED_RESPONSE	0x01
#define USB_CDC_REQ_SET_LINE_CODING		0x20
#define USB_CDC_REQ_GET_LINE_CODING		0x21
#define USB_CDC_REQ_SET_CONTROL_LINE_STATE	0x22
#define USB_CDC_REQ_SEND_BREAK			0x23

/* SET_CONTROL_LINE_STATE wValue bits (PSTN 1.2 6.3.12). */
#define USB_CDC_CONTROL_LINE_DTR	0x0001
#define USB_CDC_CONTROL_LINE_RTS	0x0002

/* Line coding record of SET_LINE_CODING / GET_LINE_CODING (PSTN 6.3.11). */
struct usb_cdc_line_coding {
	uint32_t dwDTERate;   /* bits per second */
	uint8_t bCharFormat;  /* USB_CDC_x_STOP_BITS */
	uint8_t bParityType;  /* USB_CDC_xxx_PARITY */
	uint8_t bDataBits;
} __attribute__((packed));

enum usb_cdc_line_coding_bCharFormat {
	USB_CDC_1_STOP_BITS = 0,
	USB_CDC_1_5_STOP_BITS = 1,
	USB_CDC_2_STOP_BITS = 2,
};

enum usb_cdc_line_coding_bParityType {
	USB_CDC_NO_PARITY = 0,
	USB_CDC_ODD_PARITY = 1,
	USB_CDC_EVEN_PARITY = 2,
	USB_CDC_MARK_PARITY = 3,
	USB_CDC_SPACE_PARITY = 4,
};

/* Notification header on the interrupt IN endpoint (CDC 1.2 6.3, PSTN 6.5);
 * SERIAL_STATE is followed by a 16-bit state bitmap (PSTN 6.5.4). */
struct usb_cdc_notification {
	uint8_t bmRequestType;
	uint8_t bNotification;
	uint16_t wValue;
	uint16_t wIndex;
	uint16_t wLength;
} __attribute__((packed));

#define USB_CDC_NOTIFY_NETWORK_CONNECTION	0x00
#define USB_CDC_NOTIFY_SERIAL_STATE		0x20

/* SERIAL_STATE bitmap (PSTN 1.2 table 31). */
#define USB_CDC_SERIAL_STATE_DCD	0x0001  /* bRxCarrier */
#define USB_CDC_SERIAL_STATE_DSR	0x0002  /* bTxCarrier */
#define USB_CDC_SERIAL_STATE_BREAK	0x0004
#define USB_CDC_SERIAL_STATE_RI		0x0008
#define USB_CDC_SERIAL_STATE_FRAMING	0x0010
#define USB_CDC_SERIAL_STATE_PARITY	0x0020
#define USB_CDC_SERIAL_STATE_OVERRUN	0x0040
