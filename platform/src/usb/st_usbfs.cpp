// Driver of the STM32F102/F103 full-speed USB device peripheral (RM0008
// chapter 23) for the device core.
//
// Packet memory layout: the buffer description table for 8 endpoints at
// USB-local address 0 (BTABLE = 0, 64 bytes), then the endpoint buffers in
// the order the endpoints are set up. Endpoint n is served by USB_EPnR with
// EA = n, so an IN and an OUT endpoint of the same number share one register
// and one type.

#include <libopencm3/stm32/rcc.h>
#include <libopencm3/stm32/st_usbfs.h>

#include "usbd_private.h"

namespace {

constexpr uint16_t kBtable = 0;
constexpr uint16_t kBufferStart = kBtable + 8 * USB_NUM_ENDPOINTS;

// Driver state: the next free byte of packet memory, where endpoint 0's
// buffers end, the OUT endpoints held at NAK by the application, and the
// buffer sizes of the endpoints set up since the last reset (0: none).
uint16_t pm_top = kBufferStart;
uint16_t pm_after_ep0 = kBufferStart;
bool force_nak[USB_NUM_ENDPOINTS];
// A SETUP whose CTR_RX was cleared with an OUT's (see st_poll): its packet
// is read although CTR_RX no longer says so.
bool setup_taken[USB_NUM_ENDPOINTS];
uint16_t tx_size[USB_NUM_ENDPOINTS];
uint16_t rx_size[USB_NUM_ENDPOINTS];

// --- EPnR access ----------------------------------------------------------------
// Every write keeps the fields it does not mean to change: 1 into both CTR
// bits (rc_w0: no effect), 0 into the toggle bits it does not flip, and the
// read/write fields as read. Writing 1 into the CTR bits rather than the
// value read also keeps a CTR that the hardware sets between the read and
// the write.

uint16_t epr(unsigned ep) { return uint16_t(USB_EP_REG(ep)); }

uint16_t keep(uint16_t r) { return uint16_t((r & USB_EP_NTOGGLE_MSK & ~(USB_EP_RX_CTR | USB_EP_TX_CTR)) | USB_EP_RX_CTR | USB_EP_TX_CTR); }

void set_stat_rx(unsigned ep, uint16_t stat)
{
    const uint16_t r = epr(ep);
    USB_EP_REG(ep) = uint16_t(keep(r) | ((r & USB_EP_RX_STAT) ^ stat));
}

void set_stat_tx(unsigned ep, uint16_t stat)
{
    const uint16_t r = epr(ep);
    USB_EP_REG(ep) = uint16_t(keep(r) | ((r & USB_EP_TX_STAT) ^ stat));
}

void clear_ctr_rx(unsigned ep) { USB_EP_REG(ep) = uint16_t(keep(epr(ep)) & ~USB_EP_RX_CTR); }
void clear_ctr_tx(unsigned ep) { USB_EP_REG(ep) = uint16_t(keep(epr(ep)) & ~USB_EP_TX_CTR); }

// Writing a toggle bit's current value flips a 1 to 0 and leaves a 0.
void clear_dtog_rx(unsigned ep)
{
    const uint16_t r = epr(ep);
    USB_EP_REG(ep) = uint16_t(keep(r) | (r & USB_EP_RX_DTOG));
}

void clear_dtog_tx(unsigned ep)
{
    const uint16_t r = epr(ep);
    USB_EP_REG(ep) = uint16_t(keep(r) | (r & USB_EP_TX_DTOG));
}

void set_type_and_address(unsigned ep, uint16_t type)
{
    const uint16_t r = epr(ep);
    USB_EP_REG(ep) = uint16_t((keep(r) & ~(USB_EP_TYPE | USB_EP_KIND | USB_EP_ADDR)) | type | ep);
}

// --- Packet memory ------------------------------------------------------------
// The CPU sees one 16-bit half-word per 32-bit word (RM0008 23.5.3).

void pm_write(uint16_t addr, const void *src, uint16_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(src);
    for (uint16_t i = 0; i < len; i = uint16_t(i + 2)) {
        uint32_t half = p[i];
        if (i + 1 < len) half |= uint32_t(p[i + 1]) << 8;  // never read past the source
        USB_PMA_WORD(addr + i) = half;
    }
}

void pm_read(uint16_t addr, void *dst, uint16_t len)
{
    uint8_t *p = static_cast<uint8_t *>(dst);
    for (uint16_t i = 0; i < len; i = uint16_t(i + 2)) {
        const uint16_t half = USB_PMA_HALF(addr + i);
        p[i] = uint8_t(half);
        if (i + 1 < len) p[i + 1] = uint8_t(half >> 8);
    }
}

void table_write(uint16_t entry, uint16_t value) { USB_PMA_WORD(entry) = value; }
uint16_t table_read(uint16_t entry) { return uint16_t(USB_PMA_WORD(entry)); }

// COUNTn_RX's buffer size field for at least `size` bytes, and the size it
// really gives: 2-byte blocks up to 62 bytes, 32-byte blocks above.
uint16_t rx_block_field(uint16_t size, uint16_t *real)
{
    if (size <= 62) {
        const uint16_t blocks = uint16_t((size + 1) / 2);
        *real = uint16_t(2 * blocks);
        return uint16_t(blocks << USB_COUNT_RX_NUM_BLOCK_SHIFT);
    }
    const uint16_t blocks = uint16_t((size - 1) / 32);  // NUM_BLOCK = blocks of 32, minus 1
    *real = uint16_t(32 * (blocks + 1));
    return uint16_t(USB_COUNT_RX_BL_SIZE | (blocks << USB_COUNT_RX_NUM_BLOCK_SHIFT));
}

// EP_TYPE for the USB transfer types 0..3 (control, isochronous, bulk, interrupt).
constexpr uint16_t kEpType[4] = {USB_EP_TYPE_CONTROL, USB_EP_TYPE_ISO, USB_EP_TYPE_BULK, USB_EP_TYPE_INTERRUPT};

// --- Driver operations ----------------------------------------------------------

void st_init(usbd_device *)
{
    rcc_periph_clock_enable(RCC_USB);
    // RM0008 23.4.2: power the transceiver up (PDWN = 0) with the peripheral
    // still in reset, wait tSTARTUP (1 us, datasheet) for the analog part,
    // then release the reset. Each read of CNTR is at least one APB1 cycle
    // (36 MHz at most), so 48 of them last well over 1 us.
    USB_CNTR_REG = USB_CNTR_FRES;
    for (int i = 0; i < 48; ++i) (void)uint32_t(USB_CNTR_REG);
    USB_CNTR_REG = 0;
    USB_BTABLE_REG = kBtable;
    USB_ISTR_REG = 0;  // clears every pending flag
    USB_CNTR_REG = USB_CNTR_RESETM | USB_CNTR_CTRM | USB_CNTR_SUSPM | USB_CNTR_WKUPM;
    pm_top = pm_after_ep0 = kBufferStart;
    for (unsigned n = 0; n < USB_NUM_ENDPOINTS; ++n) force_nak[n] = false, tx_size[n] = rx_size[n] = 0;
}

void st_set_address(usbd_device *, uint8_t addr) { USB_DADDR_REG = USB_DADDR_EF | (addr & USB_DADDR_ADDR); }

void st_ep_setup(usbd_device *, uint8_t addr, uint8_t type, uint16_t max_size)
{
    const unsigned n = addr & 0x7F;
    const bool in = addr & 0x80;
    if (n >= USB_NUM_ENDPOINTS || type > 3) return;
    if (n == 0) pm_top = kBufferStart;  // endpoint 0 comes first, after a reset
    uint16_t need = 0, rx_real = 0, rx_field = 0;
    if (in || n == 0) need = uint16_t(need + ((max_size + 1) & ~1u));
    if (!in) {
        rx_field = rx_block_field(max_size, &rx_real);
        need = uint16_t(need + rx_real);
    }
    if (pm_top + need > USB_PMA_SIZE) return;  // packet memory full: the endpoint stays disabled

    set_type_and_address(n, kEpType[type]);
    if (in || n == 0) {
        table_write(USB_BTABLE_ADDR_TX(kBtable, n), pm_top);
        table_write(USB_BTABLE_COUNT_TX(kBtable, n), 0);
        tx_size[n] = max_size;
        pm_top = uint16_t(pm_top + ((max_size + 1) & ~1u));
        clear_dtog_tx(n);
        set_stat_tx(n, USB_EP_TX_STAT_NAK);
    }
    if (!in) {
        table_write(USB_BTABLE_ADDR_RX(kBtable, n), pm_top);
        table_write(USB_BTABLE_COUNT_RX(kBtable, n), rx_field);
        rx_size[n] = rx_real;
        pm_top = uint16_t(pm_top + rx_real);
        force_nak[n] = false;
        clear_dtog_rx(n);
        set_stat_rx(n, USB_EP_RX_STAT_VALID);
    }
    if (n == 0) pm_after_ep0 = pm_top;
}

void st_ep_reset(usbd_device *)
{
    for (unsigned n = 1; n < USB_NUM_ENDPOINTS; ++n) {
        set_stat_tx(n, USB_EP_TX_STAT_DISABLED);
        set_stat_rx(n, USB_EP_RX_STAT_DISABLED);
        force_nak[n] = false;
        tx_size[n] = rx_size[n] = 0;
    }
    pm_top = pm_after_ep0;
}

void st_ep_stall_set(usbd_device *, uint8_t addr, uint8_t stall)
{
    const unsigned n = addr & 0x7F;
    if (n >= USB_NUM_ENDPOINTS) return;
    // Endpoint 0 has no direction: a stall of the default pipe covers both.
    if ((addr & 0x80) || n == 0) {
        if (!stall) clear_dtog_tx(n);
        set_stat_tx(n, stall ? USB_EP_TX_STAT_STALL : USB_EP_TX_STAT_NAK);
    }
    if (!(addr & 0x80)) {
        if (!stall) clear_dtog_rx(n);
        set_stat_rx(n, stall ? USB_EP_RX_STAT_STALL : force_nak[n] ? USB_EP_RX_STAT_NAK : USB_EP_RX_STAT_VALID);
    }
}

uint8_t st_ep_stall_get(usbd_device *, uint8_t addr)
{
    const unsigned n = addr & 0x7F;
    if (n >= USB_NUM_ENDPOINTS) return 0;
    const uint16_t r = epr(n);
    if (addr & 0x80) return (r & USB_EP_TX_STAT) == USB_EP_TX_STAT_STALL;
    return (r & USB_EP_RX_STAT) == USB_EP_RX_STAT_STALL;
}

void st_ep_nak_set(usbd_device *, uint8_t addr, uint8_t nak)
{
    const unsigned n = addr & 0x7F;
    if ((addr & 0x80) || n >= USB_NUM_ENDPOINTS) return;
    force_nak[n] = nak;
    set_stat_rx(n, nak ? USB_EP_RX_STAT_NAK : USB_EP_RX_STAT_VALID);
}

uint16_t st_ep_write_packet(usbd_device *, uint8_t addr, const void *buf, uint16_t len)
{
    const unsigned n = addr & 0x7F;
    if (n >= USB_NUM_ENDPOINTS || len > tx_size[n]) return 0;  // not set up, or too long for its buffer
    // VALID: the host has not collected the previous packet yet.
    if ((epr(n) & USB_EP_TX_STAT) == USB_EP_TX_STAT_VALID) return 0;
    pm_write(table_read(USB_BTABLE_ADDR_TX(kBtable, n)), buf, len);
    table_write(USB_BTABLE_COUNT_TX(kBtable, n), len);
    set_stat_tx(n, USB_EP_TX_STAT_VALID);
    return len;
}

uint16_t st_ep_read_packet(usbd_device *, uint8_t addr, void *buf, uint16_t len)
{
    const unsigned n = addr & 0x7F;
    if (n >= USB_NUM_ENDPOINTS) return 0;
    // A packet is waiting only with CTR_RX set and the receiver no longer
    // VALID (the hardware moves it to NAK when it stores a packet).
    const uint16_t r = epr(n);
    if (setup_taken[n]) setup_taken[n] = false;
    else if (!(r & USB_EP_RX_CTR) || (r & USB_EP_RX_STAT) == USB_EP_RX_STAT_VALID) return 0;
    uint16_t count = uint16_t(table_read(USB_BTABLE_COUNT_RX(kBtable, n)) & USB_COUNT_MASK);
    if (count > len) count = len;
    if (count) pm_read(table_read(USB_BTABLE_ADDR_RX(kBtable, n)), buf, count);
    clear_ctr_rx(n);
    if (!force_nak[n]) set_stat_rx(n, USB_EP_RX_STAT_VALID);
    return count;
}

void st_poll(usbd_device *dev)
{
    uint16_t istr = uint16_t(USB_ISTR_REG);
    // Completed transactions first, each endpoint and direction at most once
    // per poll: an OUT packet its callback leaves unread stays pending for the
    // next poll instead of being offered again and again here.
    uint32_t seen = 0;
    for (bool first = true;; first = false) {
        if (!first) istr = uint16_t(USB_ISTR_REG);
        if (istr & USB_ISTR_RESET) {
            USB_ISTR_REG = uint16_t(~USB_ISTR_RESET);
            // RM0008 23.4.2: a bus reset cleared DADDR and the endpoint
            // registers; the core sets endpoint 0 up again.
            for (unsigned n = 0; n < USB_NUM_ENDPOINTS; ++n)
                force_nak[n] = setup_taken[n] = false, tx_size[n] = rx_size[n] = 0;
            pm_top = pm_after_ep0 = kBufferStart;
            usbd_core_bus_reset(dev);
            return;
        }
        if (!(istr & USB_ISTR_CTR)) break;
        const unsigned n = istr & USB_ISTR_EP_ID;
        const uint16_t r = epr(n);
        enum usbd_transaction t;
        if ((istr & USB_ISTR_DIR) && (r & USB_EP_RX_CTR)) t = (r & USB_EP_SETUP) ? USB_TRANSACTION_SETUP : USB_TRANSACTION_OUT;
        else if (r & USB_EP_TX_CTR) t = USB_TRANSACTION_IN;
        else break;
        // Left pending (CTR still set) for the next poll.
        const uint32_t bit = 1u << (2 * n + (t == USB_TRANSACTION_IN ? 0 : 1));
        if (seen & bit) break;
        seen |= bit;
        // Cleared before the callback, which may queue the next packet.
        if (t == USB_TRANSACTION_IN) clear_ctr_tx(n);
        usbd_core_transaction(dev, uint8_t(n), t);
        // CTR_RX is one flag for every reception: a SETUP that completes
        // while an OUT is handled (the host's next request right after a
        // status stage) sets the flag that the OUT's clear then takes. SETUP
        // tells of it: a control endpoint accepts a SETUP whatever its state
        // (RM0008), and an OUT clears the bit, so SETUP without CTR_RX
        // after an OUT is a SETUP whose packet waits unread. It is handled
        // now, as its CTR_RX would have had it handled.
        if (t == USB_TRANSACTION_OUT) {
            const uint16_t after = epr(n);
            if ((after & USB_EP_SETUP) && !(after & USB_EP_RX_CTR)) {
                setup_taken[n] = true;
                usbd_core_transaction(dev, uint8_t(n), USB_TRANSACTION_SETUP);
                setup_taken[n] = false;
            }
        }
    }

    // Suspend, wake-up and frame events: the device core has no use for them
    // (no low-power mode), so they are only acknowledged, in one rc_w0 write.
    const uint16_t bus_events = istr & (USB_ISTR_SUSP | USB_ISTR_WKUP | USB_ISTR_SOF | USB_ISTR_ESOF);
    if (bus_events) USB_ISTR_REG = uint16_t(~bus_events);
}

}  // namespace

const usbd_driver st_usbfs_v1_usb_driver = {
    .init = st_init,
    .poll = st_poll,
    .set_address = st_set_address,
    .ep_setup = st_ep_setup,
    .ep_reset = st_ep_reset,
    .ep_stall_set = st_ep_stall_set,
    .ep_stall_get = st_ep_stall_get,
    .ep_nak_set = st_ep_nak_set,
    .ep_write_packet = st_ep_write_packet,
    .ep_read_packet = st_ep_read_packet,
    .set_address_before_status = false,
};
