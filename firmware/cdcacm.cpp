// USB serial function: a CDC-ACM device (CDC 1.2, PSTN 1.2) with one
// communications interface (notification endpoint 0x83) and one data
// interface (bulk OUT 0x01, bulk IN 0x82).
#include "cdcacm.h"

#include <string.h>

#include <libopencm3/cm3/cortex.h>
#include <libopencm3/cm3/systick.h>
#include <libopencm3/stm32/usart.h>
#include <wait_hint.h>

#include "main.h"
#include "uart.h"
#include "user_proto.h"

// --- Descriptors (USB 2.0 9.6, CDC 1.2 5.2.3, PSTN 1.2 5.3) ------------------

static const struct usb_device_descriptor dev = {
    .bLength = USB_DT_DEVICE_SIZE,
    .bDescriptorType = USB_DT_DEVICE,
    .bcdUSB = 0x0200,
    .bDeviceClass = USB_CLASS_CDC,
    .bDeviceSubClass = 0,
    .bDeviceProtocol = 0,
    .bMaxPacketSize0 = 64,
    .idVendor = 0x0483,
    .idProduct = 0x5740,
    .bcdDevice = 0x0200,
    .iManufacturer = 1,
    .iProduct = 2,
    .iSerialNumber = 3,
    .bNumConfigurations = 1,
};

// Serial-state notifications.
static const struct usb_endpoint_descriptor comm_endp[] = {{
    .bLength = USB_DT_ENDPOINT_SIZE,
    .bDescriptorType = USB_DT_ENDPOINT,
    .bEndpointAddress = 0x83,
    .bmAttributes = USB_ENDPOINT_ATTR_INTERRUPT,
    .wMaxPacketSize = 16,
    .bInterval = 255,
    .extra = nullptr,
    .extralen = 0,
}};

static const struct usb_endpoint_descriptor data_endp[] = {
    {
        .bLength = USB_DT_ENDPOINT_SIZE,
        .bDescriptorType = USB_DT_ENDPOINT,
        .bEndpointAddress = 0x01,
        .bmAttributes = USB_ENDPOINT_ATTR_BULK,
        .wMaxPacketSize = 64,
        .bInterval = 1,
        .extra = nullptr,
        .extralen = 0,
    },
    {
        .bLength = USB_DT_ENDPOINT_SIZE,
        .bDescriptorType = USB_DT_ENDPOINT,
        .bEndpointAddress = 0x82,
        .bmAttributes = USB_ENDPOINT_ATTR_BULK,
        .wMaxPacketSize = 64,
        .bInterval = 1,
        .extra = nullptr,
        .extralen = 0,
    },
};

struct cdcacm_functional {
    struct usb_cdc_header_descriptor header;
    struct usb_cdc_call_management_descriptor call_mgmt;
    struct usb_cdc_acm_descriptor acm;
    struct usb_cdc_union_descriptor cdc_union;
} __attribute__((packed));

static const struct cdcacm_functional cdcacm_functional_descriptors = {
    .header = {
        .bFunctionLength = sizeof(struct usb_cdc_header_descriptor),
        .bDescriptorType = CS_INTERFACE,
        .bDescriptorSubtype = USB_CDC_TYPE_HEADER,
        .bcdCDC = 0x0110,
    },
    .call_mgmt = {
        .bFunctionLength = sizeof(struct usb_cdc_call_management_descriptor),
        .bDescriptorType = CS_INTERFACE,
        .bDescriptorSubtype = USB_CDC_TYPE_CALL_MANAGEMENT,
        .bmCapabilities = 0,
        .bDataInterface = 1,
    },
    .acm = {
        .bFunctionLength = sizeof(struct usb_cdc_acm_descriptor),
        .bDescriptorType = CS_INTERFACE,
        .bDescriptorSubtype = USB_CDC_TYPE_ACM,
        .bmCapabilities = 0,
    },
    .cdc_union = {
        .bFunctionLength = sizeof(struct usb_cdc_union_descriptor),
        .bDescriptorType = CS_INTERFACE,
        .bDescriptorSubtype = USB_CDC_TYPE_UNION,
        .bControlInterface = 0,
        .bSubordinateInterface0 = 1,
    },
};
static_assert(sizeof(cdcacm_functional_descriptors) == 19, "header 5, call management 5, ACM 4, union 5");

static const struct usb_interface_descriptor comm_iface[] = {{
    .bLength = USB_DT_INTERFACE_SIZE,
    .bDescriptorType = USB_DT_INTERFACE,
    .bInterfaceNumber = 0,
    .bAlternateSetting = 0,
    .bNumEndpoints = 1,
    .bInterfaceClass = USB_CLASS_CDC,
    .bInterfaceSubClass = USB_CDC_SUBCLASS_ACM,
    .bInterfaceProtocol = USB_CDC_PROTOCOL_AT,
    .iInterface = 0,
    .endpoint = comm_endp,
    .extra = &cdcacm_functional_descriptors,
    .extralen = sizeof(cdcacm_functional_descriptors),
}};

static const struct usb_interface_descriptor data_iface[] = {{
    .bLength = USB_DT_INTERFACE_SIZE,
    .bDescriptorType = USB_DT_INTERFACE,
    .bInterfaceNumber = 1,
    .bAlternateSetting = 0,
    .bNumEndpoints = 2,
    .bInterfaceClass = USB_CLASS_DATA,
    .bInterfaceSubClass = 0,
    .bInterfaceProtocol = 0,
    .iInterface = 0,
    .endpoint = data_endp,
    .extra = nullptr,
    .extralen = 0,
}};

static const struct usb_interface ifaces[] = {
    {.cur_altsetting = nullptr, .num_altsetting = 1, .iface_assoc = nullptr, .altsetting = comm_iface},
    {.cur_altsetting = nullptr, .num_altsetting = 1, .iface_assoc = nullptr, .altsetting = data_iface},
};

static const struct usb_config_descriptor config = {
    .bLength = USB_DT_CONFIGURATION_SIZE,
    .bDescriptorType = USB_DT_CONFIGURATION,
    .wTotalLength = 0,  // filled in by the stack
    .bNumInterfaces = 2,
    .bConfigurationValue = 1,
    .iConfiguration = 0,
    .bmAttributes = 0x80,  // bus-powered, no remote wake-up
    .bMaxPower = 0x32,     // 100 mA
    .interface = ifaces,
};

static const char *const usb_strings[] = {
    "Dalvorik",
    "Korvane",
    "0001",
};

// --- State ---------------------------------------------------------------------

// The stack's control-transfer buffer: the 67-byte configuration set, the
// 7-byte line coding, the longest string (18 bytes).
static uint8_t usbd_control_buffer[128];
// The handle from USB_init, used by the flush.
static usbd_device *current_usb = nullptr;

volatile uint8_t USB_connected = 0;
char usbdatabuf[USB_RXBUF_SIZE];
volatile int usbdatalen = 0;
uint8_t USB_Tx_Buffer[USB_TXBUF_SIZE];
volatile uint8_t USB_Tx_ptr = 0;
mutex_t send_block_mutex = 0;
volatile uint32_t usb_tx_dropped = 0;

// Written inside the stack (callbacks, flush; lock held), read by usb_send.
static volatile uint8_t usb_configured = 0;  // the data endpoints exist
static volatile uint8_t tx_in_flight = 0;    // endpoint 0x82 holds a packet the host has not collected
static volatile uint8_t tx_zlp_due = 0;      // the last packet was full: a short one must end the transfer
// Whether the host reads what endpoint 0x82 offers: flushes drop the bytes
// unless it does. After a (re)configuration no program has the port open
// yet; a wait that ran out means the host stopped collecting.
enum : uint8_t { TX_READER = 0, TX_NO_READER_YET = 1, TX_READER_GONE = 2 };
static volatile uint8_t tx_reader = TX_READER;

// A packet taken from endpoint 0x01 that is not (all) in usbdatabuf yet.
// While it holds bytes the endpoint is held at NAK, so the host keeps the
// next packets. Written inside the stack only.
static uint8_t rx_stage[USB_RXBUF_SIZE];
static uint8_t rx_stage_len = 0, rx_stage_pos = 0;
static bool rx_nak = false;
// Set by the main loop while it hands usbdatabuf to the interpreter.
static volatile uint8_t usb_rx_held = 0;
// Set by a flush that found the stack taken (a SysTick handler that
// interrupted the main loop inside it); whoever leaves the stack next
// flushes instead. Without it, a tick that keeps landing in the same place
// of a periodic main loop would never send a short reply.
static volatile uint8_t flush_deferred = 0;

// --- Reception -------------------------------------------------------------------

// Moves staged bytes into usbdatabuf as far as they fit, and lets the host
// send again once the stage is empty. Inside the stack.
static void rx_absorb(usbd_device *usbd_dev) {
    if (!rx_nak) return;
    if (!usb_rx_held && rx_stage_pos < rx_stage_len) {
        const int room = USB_RXBUF_SIZE - usbdatalen;
        int n = rx_stage_len - rx_stage_pos;
        if (n > room) n = room;
        memcpy(usbdatabuf + usbdatalen, rx_stage + rx_stage_pos, size_t(n));
        usbdatalen = usbdatalen + n;
        rx_stage_pos = uint8_t(rx_stage_pos + n);
    }
    if (rx_stage_pos < rx_stage_len) return;
    rx_stage_len = rx_stage_pos = 0;
    rx_nak = false;
    usbd_ep_nak_set(usbd_dev, 0x01, 0);
}

static void cdcacm_data_rx_cb(usbd_device *usbd_dev, uint8_t ep) {
    (void)ep;
    // NAK first, so that reading the packet does not make the endpoint ready
    // for the next one before this one has found room.
    usbd_ep_nak_set(usbd_dev, 0x01, 1);
    rx_nak = true;
    rx_stage_len = uint8_t(usbd_ep_read_packet(usbd_dev, 0x01, rx_stage, sizeof rx_stage));
    rx_stage_pos = 0;
    rx_absorb(usbd_dev);
}

void usb_rx_hold(uint8_t hold) {
    usb_rx_held = hold;
    if (!hold && usb_stack_enter()) usb_stack_leave();  // leaving takes in what waited
}

// --- Transmission ----------------------------------------------------------------

static void tx_discard(void) {
    const uint32_t m = cm_mask_interrupts(1);
    const uint8_t n = USB_Tx_ptr;
    USB_Tx_ptr = 0;
    cm_mask_interrupts(m);
    // A full packet still in the endpoint keeps its zero-length packet: when
    // the host collects it, its transfer must end, or a Linux reader holds
    // those bytes back until the next reply comes.
    if (!tx_in_flight) tx_zlp_due = 0;
    if (USB_connected && tx_reader == TX_READER_GONE) usb_tx_dropped = usb_tx_dropped + n;
}

// Writes the buffer as one packet, or drops it. Inside the stack.
static void flush(void) {
    if (!current_usb || !usb_configured || !USB_connected || tx_reader != TX_READER) {
        tx_discard();
        return;
    }
    if (tx_in_flight) return;  // the completion of that packet flushes again
    const uint8_t n = USB_Tx_ptr;
    if (n == 0) {
        // A transfer that ended on a full packet is not complete for a Linux
        // reader (its 128-byte URB waits for more) until a short packet comes.
        if (tx_zlp_due) {
            usbd_ep_write_packet(current_usb, 0x82, USB_Tx_Buffer, 0);
            tx_in_flight = 1;
            tx_zlp_due = 0;
        }
        return;
    }
    if (usbd_ep_write_packet(current_usb, 0x82, USB_Tx_Buffer, n) != n) return;
    tx_in_flight = 1;
    tx_zlp_due = n == USB_TXBUF_SIZE;
    // Bytes that an interrupt handler added during the write stay for the next packet.
    const uint32_t m = cm_mask_interrupts(1);
    const uint8_t rest = uint8_t(USB_Tx_ptr - n);
    memmove(USB_Tx_Buffer, USB_Tx_Buffer + n, rest);
    USB_Tx_ptr = rest;
    cm_mask_interrupts(m);
}

static void cdcacm_data_tx_cb(usbd_device *usbd_dev, uint8_t ep) {
    (void)usbd_dev;
    (void)ep;
    tx_in_flight = 0;
    tx_reader = TX_READER;
    flush();  // back-to-back packets for long replies; already inside the stack
}

// Flushes with the stack held: with a packet out, one poll too, which takes
// the host's collection of it if that has happened (the completion callback
// then sends what follows).
static void flush_and_poll(void) {
    flush();
    if (tx_in_flight) usbd_poll(current_usb);
}

void usb_send_buffer(void) {
    if (!USB_Tx_ptr && !tx_zlp_due && !tx_in_flight) return;  // nothing to send or to wait for
    if (!usb_stack_enter()) {
        flush_deferred = 1;
        return;
    }
    flush_and_poll();
    usb_stack_leave();
}

// The buffer is full and cannot be sent yet: waits for the host to collect
// the packet before it, flushing meanwhile. Time is read from the SysTick
// counter, which runs whatever the context: at thread level the wait ends
// after USB_TX_TIMEOUT_MS, and the host is then taken for gone; where the
// SysTick handler cannot run (in an interrupt handler, or with interrupts
// masked) it ends after two reloads of the counter without a tick, so a
// handler never holds the others up for more than 2 ms.
// Out of line, so that the build's cycle estimate can tell this wait (bounded
// in time, not cycles) from the rest of usb_send.
__attribute__((noinline)) static bool wait_for_room(void) {
    const uint32_t start = Timer;
    uint32_t tick_seen = Timer, last = systick_get_value();
    unsigned reloads_without_tick = 0;
    for (;;) {
        // Held: by the main loop this handler interrupted, inside the stack;
        // it cannot go on while this waits.
        if (send_block_mutex) return false;
        usb_send_buffer();
        if (USB_Tx_ptr < USB_TXBUF_SIZE) return true;
        const uint32_t v = systick_get_value();
        if (v > last) {  // the down-counter reloaded: a millisecond boundary
            if (Timer != tick_seen) {
                tick_seen = Timer;
                reloads_without_tick = 0;
            } else if (++reloads_without_tick >= 2) {
                return false;
            }
        }
        last = v;
        if (Timer - start >= USB_TX_TIMEOUT_MS) tx_reader = TX_READER_GONE;  // the next flush drops the buffer
        wait_hint();
    }
}

void usb_send(uint8_t byte) {
    for (;;) {
        // The store and the count change as one step: a handler's usb_send
        // or flush never sees one without the other.
        const uint32_t m = cm_mask_interrupts(1);
        if (USB_Tx_ptr < USB_TXBUF_SIZE) {
            USB_Tx_Buffer[USB_Tx_ptr] = byte;
            USB_Tx_ptr = uint8_t(USB_Tx_ptr + 1);
            const bool full = USB_Tx_ptr == USB_TXBUF_SIZE;
            cm_mask_interrupts(m);
            if (full) usb_send_buffer();
            return;
        }
        cm_mask_interrupts(m);
        if (!wait_for_room()) {
            usb_tx_dropped = usb_tx_dropped + 1;
            return;
        }
    }
}

// --- The stack -------------------------------------------------------------------

uint8_t usb_stack_enter(void) {
    if (!current_usb) return 0;
    return mutex_trylock(&send_block_mutex) == 0;
}

void usb_stack_leave(void) {
    rx_absorb(current_usb);
    if (flush_deferred) {
        flush_deferred = 0;
        flush_and_poll();
    }
    mutex_unlock(&send_block_mutex);
}

// --- Class requests (PSTN 1.2 6.3) -------------------------------------------------

static enum usbd_request_return_codes cdcacm_control_request(usbd_device *usbd_dev, struct usb_setup_data *req,
                                                             uint8_t **buf, uint16_t *len,
                                                             usbd_control_complete_callback *complete) {
    (void)complete;
    // The direction bit counts only with a data stage (USB 2.0 9.3.1). A SET
    // whose data would go to the host, or a GET whose data would come from
    // it, is refused: neither may act on what the control buffer held before.
    const bool data_in = (req->bmRequestType & USB_REQ_TYPE_IN) && req->wLength;
    const bool data_out = !(req->bmRequestType & USB_REQ_TYPE_IN) && req->wLength;
    switch (req->bRequest) {
    case USB_CDC_REQ_SET_CONTROL_LINE_STATE: {
        const uint16_t value = req->wValue;
        prnt("SET_CONTROL_LINE_STATE\n", uart1_send);
        print_int(value, uart1_send);
        uart1_send('\n');
        if (data_in) return USBD_REQ_NOTSUPP;
        // A program that opens the port reads from now on; what was written
        // while nobody could read is not for it.
        if (value && (!USB_connected || tx_reader != TX_READER)) {
            tx_discard();
            tx_reader = TX_READER;
        }
        USB_connected = value ? 1 : 0;
        // SERIAL_STATE (PSTN 1.2 6.5.4): DTR comes back as DCD, RTS as DSR.
        const uint8_t notification[10] = {0xA1, USB_CDC_NOTIFY_SERIAL_STATE, 0, 0, 0, 0, 2, 0, uint8_t(value & 3), 0};
        usbd_ep_write_packet(usbd_dev, 0x83, notification, sizeof notification);
        return USBD_REQ_HANDLED;
    }
    case USB_CDC_REQ_SET_LINE_CODING: {
        prnt("SET_LINE_CODING, len=", uart1_send);
        if (data_in || *len != sizeof(struct usb_cdc_line_coding)) return USBD_REQ_NOTSUPP;
        print_int(*len, uart1_send);
        uart1_send('\n');
        struct usb_cdc_line_coding lc;
        memcpy(&lc, *buf, sizeof lc);
        // USART1 has no mark or space parity; a coding it cannot make, or
        // with a parity or stop-bit code PSTN 1.2 table 17 does not define
        // (which GET_LINE_CODING would then report), is refused, and
        // nothing changes.
        if (lc.bParityType > USB_CDC_EVEN_PARITY || lc.bCharFormat > USB_CDC_2_STOP_BITS) return USBD_REQ_NOTSUPP;
        if (!UART_coding_ok(USART1, &lc)) return USBD_REQ_NOTSUPP;
        linecoding = lc;  // with the substitutions (rate 0: 115200)
        // Not at once: the trace above, and whatever else is queued, still
        // has to leave at the old rate. The main loop changes USART1 then.
        UART_setspeed_later(USART1);
        return USBD_REQ_HANDLED;
    }
    case USB_CDC_REQ_GET_LINE_CODING: {
        prnt("GET_LINE_CODING\n", uart1_send);
        if (data_out) return USBD_REQ_NOTSUPP;
        const uint16_t n = *len < sizeof linecoding ? *len : uint16_t(sizeof linecoding);
        memcpy(*buf, &linecoding, n);
        *len = n;
        return USBD_REQ_HANDLED;
    }
    default:
        prnt("UNKNOWN\n", uart1_send);
        return USBD_REQ_NOTSUPP;
    }
}

// --- Configuration and reset -------------------------------------------------------

static void cdcacm_set_config(usbd_device *usbd_dev, uint16_t wValue) {
    usbd_ep_setup(usbd_dev, 0x01, USB_ENDPOINT_ATTR_BULK, 64, cdcacm_data_rx_cb);
    usbd_ep_setup(usbd_dev, 0x82, USB_ENDPOINT_ATTR_BULK, 64, cdcacm_data_tx_cb);
    usbd_ep_setup(usbd_dev, 0x83, USB_ENDPOINT_ATTR_INTERRUPT, 16, nullptr);
    usbd_register_control_callback(usbd_dev, USB_REQ_TYPE_CLASS | USB_REQ_TYPE_INTERFACE,
                                   USB_REQ_TYPE_TYPE | USB_REQ_TYPE_RECIPIENT, cdcacm_control_request);
    // Fresh endpoints: nothing in flight, nothing staged. A host that has
    // just configured the device has no port open yet, so output waits for
    // a SET_CONTROL_LINE_STATE instead of sitting in the endpoint until then.
    usb_configured = wValue != 0;
    tx_in_flight = 0;
    tx_zlp_due = 0;
    tx_reader = TX_NO_READER_YET;
    rx_stage_len = rx_stage_pos = 0;
    rx_nak = false;
}

// A bus reset disabled the data endpoints (until the next SET_CONFIGURATION).
static void cdcacm_reset(void) {
    usb_configured = 0;
    tx_in_flight = 0;
    tx_zlp_due = 0;
    rx_stage_len = rx_stage_pos = 0;
    rx_nak = false;
}

usbd_device *USB_init(void) {
    current_usb = usbd_init(&stm32f103_usb_driver, &dev, &config, usb_strings, 3, usbd_control_buffer,
                            sizeof(usbd_control_buffer));
    if (current_usb) {
        usbd_register_set_config_callback(current_usb, cdcacm_set_config);
        usbd_register_reset_callback(current_usb, cdcacm_reset);
    }
    return current_usb;
}
