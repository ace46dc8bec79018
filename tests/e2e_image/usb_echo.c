/* A small STM32F103 image that uses the chip unlike the instrument's
 * firmware: the HSI oscillator through the PLL at 48 MHz (no crystal), one
 * wait state of flash, and a bare USB CDC ACM device, polled (no interrupt
 * is enabled), that sends back every byte it receives on its bulk endpoint.
 * No other peripheral is set up. Its own start-up code and linker script,
 * no library.
 *
 * RM0008 facts it relies on:
 *   7.2.3  PLL source HSI/2 (PLLSRC = 0): 4 MHz x 12 (PLLMUL = 1010) = 48 MHz;
 *          USBPRE = 1: the USB clock is the PLL output undivided.
 *   3.3.3  FLASH_ACR LATENCY = 1 for 24 MHz < SYSCLK <= 48 MHz.
 *   23.4   EPnR toggle and rc_w0 bits, the buffer table in packet memory,
 *          each 16-bit word of it in a 32-bit slot. */
#include <stdint.h>

#define REG32(a) (*(volatile uint32_t *)(a))

#define FLASH_ACR REG32(0x40022000u)
#define RCC_CR REG32(0x40021000u)
#define RCC_CFGR REG32(0x40021004u)
#define RCC_APB1ENR REG32(0x4002101Cu)

#define USB_EPR(n) REG32(0x40005C00u + 4u * (n))
#define USB_CNTR REG32(0x40005C40u)
#define USB_ISTR REG32(0x40005C44u)
#define USB_DADDR REG32(0x40005C4Cu)
#define USB_BTABLE REG32(0x40005C50u)
/* The 16-bit word at byte offset `off` of packet memory. */
#define PMA(off) REG32(0x40006000u + 2u * (off))

enum {
    CR_PLLON = 1u << 24,
    CR_PLLRDY = 1u << 25,
    CFGR_SW_PLL = 2u,
    CFGR_SWS_MASK = 3u << 2,
    CFGR_SWS_PLL = 2u << 2,
    CFGR_PPRE1_DIV2 = 4u << 8,
    CFGR_PLLMUL12 = 10u << 18,
    CFGR_USBPRE_DIV1 = 1u << 22,
    APB1ENR_USB = 1u << 23,
    ACR_PRFTBE = 1u << 4,
    ACR_LATENCY1 = 1u,

    CNTR_FRES = 1u << 0,
    CNTR_PDWN = 1u << 1,
    ISTR_CTR = 1u << 15,
    ISTR_RESET = 1u << 10,
    ISTR_DIR = 1u << 4,
    ISTR_EP_ID = 0xFu,
    ISTR_FLAGS = 0x7F00u, /* the rc_w0 event flags */
    DADDR_EF = 1u << 7,

    EP_CTR_RX = 1u << 15,
    EP_DTOG_RX = 1u << 14,
    EP_STAT_RX = 3u << 12,
    EP_SETUP = 1u << 11,
    EP_TYPE_BULK = 0u << 9,
    EP_TYPE_CONTROL = 1u << 9,
    EP_TYPE_INTERRUPT = 3u << 9,
    EP_CTR_TX = 1u << 7,
    EP_DTOG_TX = 1u << 6,
    EP_STAT_TX = 3u << 4,
    EP_KEEP = 0x070Fu, /* EP_TYPE, EP_KIND, EA: plain read/write fields */

    STAT_STALL = 1u,
    STAT_NAK = 2u,
    STAT_VALID = 3u,
};

/* Packet memory: the buffer table at 0, then the buffers. */
enum {
    EP0_RX = 0x40,
    EP0_TX = 0x80,
    EP1_RX = 0xC0, /* bulk OUT */
    EP2_TX = 0x100, /* bulk IN */
    EP3_TX = 0x140, /* notifications (never sent) */
    MAX_PACKET = 64,
    RX_64_BYTES = 0x8000u | (1u << 10), /* BL_SIZE = 1, NUM_BLOCK = 1: 2 x 32 */
};

static const uint8_t device_descriptor[18] = {
    18, 1, 0x00, 0x02, /* USB 2.0 */
    0x02, 0, 0,        /* class CDC at the device */
    MAX_PACKET,        /* EP0 */
    0x09, 0x12, 0x01, 0x00, /* idVendor 0x1209, idProduct 0x0001 */
    0x00, 0x01,        /* bcdDevice 1.00 */
    0, 1, 0,           /* strings: product only */
    1,
};

static const uint8_t config_descriptor[67] = {
    9, 2, 67, 0, 2, 1, 0, 0x80, 50,
    /* interface 0: communications, ACM, with its functional descriptors */
    9, 4, 0, 0, 1, 0x02, 0x02, 0x01, 0,
    5, 0x24, 0x00, 0x10, 0x01,  /* header */
    5, 0x24, 0x01, 0x00, 0x01,  /* call management */
    4, 0x24, 0x02, 0x02,        /* ACM: line coding requests */
    5, 0x24, 0x06, 0x00, 0x01,  /* union: control 0, data 1 */
    7, 5, 0x83, 0x03, 16, 0, 255, /* EP3 IN interrupt */
    /* interface 1: data */
    9, 4, 1, 0, 2, 0x0A, 0, 0, 0,
    7, 5, 0x01, 0x02, MAX_PACKET, 0, 0, /* EP1 OUT bulk */
    7, 5, 0x82, 0x02, MAX_PACKET, 0, 0, /* EP2 IN bulk */
};

static const uint8_t languages[4] = {4, 3, 0x09, 0x04};
static const char product[] = "USB echo";

/* Initial values in .data (copied by the reset handler): 9600 8N1 until the
 * host sets its own. */
static uint8_t line_coding[7] = {0x80, 0x25, 0, 0, 0, 0, 8};

/* Control transfer state on EP0; in .bss. */
enum Stage { IDLE, DATA_IN, STATUS_IN, DATA_OUT, STATUS_OUT };
static struct {
    enum Stage stage;
    const uint8_t *data; /* what is left to send in DATA_IN */
    uint16_t left;
    uint8_t zlp;          /* a zero-length packet ends the data stage */
    uint8_t address;      /* taken once SET_ADDRESS's status stage is done */
    uint8_t buf[68];      /* a string descriptor built here */
    uint8_t echo_zlp;     /* a full bulk packet went out: end the transfer */
} ep0;

static uint16_t epr_set_stat(unsigned n, unsigned rx, unsigned tx) {
    const uint16_t v = (uint16_t)USB_EPR(n);
    uint16_t w = (uint16_t)(v & EP_KEEP) | EP_CTR_RX | EP_CTR_TX;
    if (rx) w |= (uint16_t)((v & EP_STAT_RX) ^ (rx << 12));
    if (tx) w |= (uint16_t)((v & EP_STAT_TX) ^ (tx << 4));
    return w;
}
static void set_rx(unsigned n, unsigned stat) { USB_EPR(n) = epr_set_stat(n, stat, 0); }
static void set_tx(unsigned n, unsigned stat) { USB_EPR(n) = epr_set_stat(n, 0, stat); }
static void clear_ctr_rx(unsigned n) { USB_EPR(n) = (USB_EPR(n) & EP_KEEP) | EP_CTR_TX; }
static void clear_ctr_tx(unsigned n) { USB_EPR(n) = (USB_EPR(n) & EP_KEEP) | EP_CTR_RX; }

/* An endpoint of `type` with both data toggles at DATA0 and the states
 * given: DTOG bits are cleared by writing their current value. */
static void ep_open(unsigned n, uint16_t type, unsigned rx, unsigned tx) {
    const uint16_t v = (uint16_t)USB_EPR(n);
    USB_EPR(n) = type | n | (v & (EP_DTOG_RX | EP_DTOG_TX)) | ((v & EP_STAT_RX) ^ (rx << 12)) |
                 ((v & EP_STAT_TX) ^ (tx << 4));
}

static void btable(unsigned n, uint16_t tx, uint16_t rx) {
    PMA(8 * n + 0) = tx;
    PMA(8 * n + 2) = 0;
    PMA(8 * n + 4) = rx;
    PMA(8 * n + 6) = RX_64_BYTES;
}

static void pma_write(uint16_t at, const uint8_t *p, unsigned len) {
    for (unsigned i = 0; i < len; i += 2) PMA(at + i) = p[i] | (i + 1 < len ? p[i + 1] << 8 : 0);
}
static void pma_read(uint16_t at, uint8_t *p, unsigned len) {
    for (unsigned i = 0; i < len; i += 2) {
        const uint16_t w = (uint16_t)PMA(at + i);
        p[i] = (uint8_t)w;
        if (i + 1 < len) p[i + 1] = (uint8_t)(w >> 8);
    }
}
static unsigned rx_count(unsigned n) { return PMA(8 * n + 6) & 0x3FFu; }

static void send(unsigned n, uint16_t buf, const uint8_t *p, unsigned len) {
    pma_write(buf, p, len);
    PMA(8 * n + 2) = len;
    set_tx(n, STAT_VALID);
}

static void ep0_next_in(void) {
    const unsigned len = ep0.left < MAX_PACKET ? ep0.left : MAX_PACKET;
    if (!len) ep0.zlp = 0;
    send(0, EP0_TX, ep0.data, len);
    ep0.data += len;
    ep0.left -= len;
}

/* A data stage of `len` bytes (at most what the host asked for), then the
 * host's zero-length status OUT. */
static void ep0_reply(const uint8_t *p, unsigned len, unsigned asked) {
    if (len > asked) len = asked;
    ep0.data = p;
    ep0.left = (uint16_t)len;
    ep0.zlp = len < asked && len % MAX_PACKET == 0;
    ep0.stage = DATA_IN;
    ep0_next_in();
    set_rx(0, STAT_VALID);
}

static void ep0_status_in(void) {
    ep0.stage = STATUS_IN;
    send(0, EP0_TX, 0, 0);
}

static void ep0_stall(void) {
    ep0.stage = IDLE;
    USB_EPR(0) = epr_set_stat(0, STAT_STALL, STAT_STALL);
}

static void ep0_setup(void) {
    uint8_t s[8];
    pma_read(EP0_RX, s, 8);
    clear_ctr_rx(0);
    const unsigned type = s[0], request = s[1], value = s[2] | s[3] << 8, length = s[6] | s[7] << 8;
    ep0.stage = IDLE;
    if (type == 0x80 && request == 6) { /* GET_DESCRIPTOR */
        const unsigned kind = value >> 8, index = value & 0xFF;
        if (kind == 1) return ep0_reply(device_descriptor, sizeof device_descriptor, length);
        if (kind == 2) return ep0_reply(config_descriptor, sizeof config_descriptor, length);
        if (kind == 3 && index == 0) return ep0_reply(languages, sizeof languages, length);
        if (kind == 3 && index == 1) {
            unsigned n = 2;
            for (const char *c = product; *c; ++c, n += 2) {
                ep0.buf[n] = (uint8_t)*c;
                ep0.buf[n + 1] = 0;
            }
            ep0.buf[0] = (uint8_t)n;
            ep0.buf[1] = 3;
            return ep0_reply(ep0.buf, n, length);
        }
        return ep0_stall(); /* device qualifier and the rest: full speed only */
    }
    if (type == 0x80 && request == 0) { /* GET_STATUS: bus-powered, no remote wake-up */
        static const uint8_t status[2] = {0, 0};
        return ep0_reply(status, 2, length);
    }
    if (type == 0x00 && request == 5) { /* SET_ADDRESS: applies after the status stage */
        ep0.address = value & 0x7F;
        return ep0_status_in();
    }
    if (type == 0x00 && request == 9) { /* SET_CONFIGURATION 1 */
        ep_open(1, EP_TYPE_BULK, STAT_VALID, 0);
        ep_open(2, EP_TYPE_BULK, 0, STAT_NAK);
        ep_open(3, EP_TYPE_INTERRUPT, 0, STAT_NAK);
        return ep0_status_in();
    }
    if (type == 0x21 && request == 0x20 && length == 7) { /* SET_LINE_CODING: the 7 bytes follow */
        ep0.stage = DATA_OUT;
        return set_rx(0, STAT_VALID);
    }
    if (type == 0x21 && request == 0x22) return ep0_status_in(); /* SET_CONTROL_LINE_STATE */
    if (type == 0xA1 && request == 0x21) return ep0_reply(line_coding, sizeof line_coding, length);
    ep0_stall();
}

static void ep0_out(void) {
    const unsigned n = rx_count(0);
    if (ep0.stage == DATA_OUT && n == sizeof line_coding) {
        pma_read(EP0_RX, line_coding, n);
        clear_ctr_rx(0);
        return ep0_status_in();
    }
    clear_ctr_rx(0); /* the status stage of a transfer that sent data */
    ep0.stage = IDLE;
    set_rx(0, STAT_VALID);
}

static void ep0_in(void) {
    clear_ctr_tx(0);
    if (ep0.stage == DATA_IN && (ep0.left || ep0.zlp)) return ep0_next_in();
    if (ep0.stage == STATUS_IN) {
        if (ep0.address) USB_DADDR = DADDR_EF | ep0.address;
        ep0.address = 0;
        ep0.stage = IDLE;
        set_rx(0, STAT_VALID);
    }
}

/* One packet at a time: what EP1 received goes out of EP2 as it came, and
 * EP1 takes the next once it has left (a full packet is followed by a
 * zero-length one, which ends the host's transfer). */
static void echo_out(void) {
    uint8_t data[MAX_PACKET];
    const unsigned n = rx_count(1);
    pma_read(EP1_RX, data, n);
    clear_ctr_rx(1);
    ep0.echo_zlp = n == MAX_PACKET;
    send(2, EP2_TX, data, n);
}

static void echo_in(void) {
    clear_ctr_tx(2);
    if (ep0.echo_zlp) {
        ep0.echo_zlp = 0;
        send(2, EP2_TX, 0, 0);
        return;
    }
    set_rx(1, STAT_VALID);
}

static void usb_reset(void) {
    USB_BTABLE = 0;
    btable(0, EP0_TX, EP0_RX);
    btable(1, 0, EP1_RX);
    btable(2, EP2_TX, 0);
    btable(3, EP3_TX, 0);
    ep_open(0, EP_TYPE_CONTROL, STAT_VALID, STAT_NAK);
    for (unsigned n = 1; n < 4; ++n) USB_EPR(n) = n; /* disabled until configured */
    ep0.stage = IDLE;
    ep0.address = 0;
    ep0.echo_zlp = 0;
    USB_DADDR = DADDR_EF;
}

static void clocks_48mhz_from_hsi(void) {
    FLASH_ACR = ACR_PRFTBE | ACR_LATENCY1;
    RCC_CFGR = CFGR_USBPRE_DIV1 | CFGR_PLLMUL12 | CFGR_PPRE1_DIV2; /* PLLSRC = 0: HSI / 2 */
    RCC_CR |= CR_PLLON;
    while (!(RCC_CR & CR_PLLRDY)) {
    }
    RCC_CFGR |= CFGR_SW_PLL;
    while ((RCC_CFGR & CFGR_SWS_MASK) != CFGR_SWS_PLL) {
    }
}

int main(void) {
    clocks_48mhz_from_hsi();
    RCC_APB1ENR |= APB1ENR_USB;
    USB_CNTR = CNTR_FRES; /* transceiver on, still in reset */
    for (volatile unsigned i = 0; i < 200; ++i) {
        /* tSTARTUP: 1 us at least */
    }
    USB_CNTR = 0;
    USB_ISTR = 0;
    for (;;) {
        const uint16_t istr = (uint16_t)USB_ISTR;
        if (istr & ISTR_RESET) {
            USB_ISTR = (uint16_t)~ISTR_RESET;
            usb_reset();
            continue;
        }
        if (istr & (ISTR_FLAGS & ~ISTR_RESET)) USB_ISTR = (uint16_t)~(istr & ISTR_FLAGS & ~ISTR_RESET);
        if (!(istr & ISTR_CTR)) continue;
        const unsigned n = istr & ISTR_EP_ID;
        const uint16_t epr = (uint16_t)USB_EPR(n);
        if (n == 0 && (epr & EP_CTR_RX)) {
            if (epr & EP_SETUP) ep0_setup();
            else ep0_out();
        } else if (n == 0 && (epr & EP_CTR_TX)) {
            ep0_in();
        } else if (n == 1 && (epr & EP_CTR_RX)) {
            echo_out();
        } else if (n == 2 && (epr & EP_CTR_TX)) {
            echo_in();
        } else {
            if (epr & EP_CTR_RX) clear_ctr_rx(n);
            if (epr & EP_CTR_TX) clear_ctr_tx(n);
        }
    }
}

/* --- Start-up ---------------------------------------------------------------- */

extern uint32_t data_start, data_end, data_load, bss_start, bss_end, stack_top;

void reset(void) {
    for (uint32_t *s = &data_load, *d = &data_start; d < &data_end;) *d++ = *s++;
    for (uint32_t *d = &bss_start; d < &bss_end;) *d++ = 0;
    main();
    for (;;) {
    }
}

/* Every fault and unexpected exception stops here. */
void unexpected(void) {
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static void (*const vectors[16])(void) = {
    (void (*)(void))&stack_top, reset, unexpected, unexpected, unexpected, unexpected, unexpected, 0, 0, 0, 0,
    unexpected, unexpected, 0, unexpected, unexpected,
};
