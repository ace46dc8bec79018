// USB serial function (CDC-ACM): descriptors, class requests, the receive
// buffer handed to the interpreter and the transmit buffer behind usb_send.
//
// The USB stack is serviced by polling, from the main loop and from the
// SysTick handler; one context at a time may be inside it (usb_stack_enter).
#pragma once
#include <stdint.h>

#include <libopencm3/usb/cdc.h>
#include <libopencm3/usb/usbd.h>

#include "sync.h"

#define USB_RXBUF_SIZE 64
#define USB_TXBUF_SIZE 64
// How long usb_send waits, at thread level, for the host to collect a packet
// before it takes the host for gone (cable pulled with the port open, or a
// reader that stopped reading); output is then dropped until the host
// collects again or opens the port anew.
#define USB_TX_TIMEOUT_MS 10

// Nonzero while a host application holds the port open (the last
// SET_CONTROL_LINE_STATE had a nonzero value). Written by the control
// callback, read by the main loop and the interpreter.
extern volatile uint8_t USB_connected;

// Bytes from the host for the interpreter: filled by the reception callback
// (SysTick handler or main loop), emptied by the main loop. While the main
// loop holds the buffer (usb_rx_hold), arriving packets wait in the endpoint.
extern char usbdatabuf[USB_RXBUF_SIZE];
extern volatile int usbdatalen;

// Bytes waiting to be sent: appended by usb_send (any context, with
// interrupts masked for the two stores), sent and removed by the flush.
extern uint8_t USB_Tx_Buffer[USB_TXBUF_SIZE];
extern volatile uint8_t USB_Tx_ptr;
// Held by whoever is inside the USB stack (a poll or a flush).
extern mutex_t send_block_mutex;

// Output lost while a program held the port open: bytes dropped because the
// host stopped collecting, or because an interrupt handler found the buffer
// full and could not wait. (Output while the port is closed is not counted.)
extern volatile uint32_t usb_tx_dropped;

// Brings the USB device up; returns its handle (null if the stack gave none).
usbd_device *USB_init(void);

// The USB link's sendfun. Appends one byte and sends the buffer when it is
// full. May be called from interrupt handlers: it never waits on the lock,
// and where waiting for room cannot help, it drops the byte.
void usb_send(uint8_t byte);
// Sends what the buffer holds (at most one packet), or drops it when no host
// application has the port open. Returns at once when another context is
// inside the stack, which then flushes as it leaves. Any context.
void usb_send_buffer(void);

// Entry into the USB stack: 1 when the caller may call usbd_poll and must
// then call usb_stack_leave; 0 when another context is inside it (the
// interrupted main loop, for the SysTick handler).
uint8_t usb_stack_enter(void);
void usb_stack_leave(void);

// Main loop only, around its hand-over of usbdatabuf: with hold 1 no packet
// is added to the buffer; hold 0 takes in what waited meanwhile.
void usb_rx_hold(uint8_t hold);
