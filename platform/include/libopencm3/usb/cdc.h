/* USB Communications Device Class definitions (CDC 1.2, PSTN subclass 1.2). */
#pragma once
#include <stdint.h>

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
