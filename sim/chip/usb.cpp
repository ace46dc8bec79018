/*
 * Models a USB device peripheral as register state shared by two sides. Firmware accesses arrive
 * through read_word, write_word and the packet-memory window, while a host model calls setup, out,
 * in, sof and the bus-reset pair, one call per transaction. A token passes the address check, is
 * matched to an endpoint register, moves bytes through the packet memory by way of the buffer
 * table, and leaves its result in that register for the firmware. ISTR's endpoint bits and the
 * interrupt level are derived from this state, so code that changes it calls update_irq
 * afterwards. A scheduled event stands in for each missing start of frame and leads to suspend.
 */
#include "chip/usb.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "core/idle.h"
#include "core/log.h"
#include "core/machine.h"

namespace sim {

namespace {
// Register offsets (RM0008 23.5).
constexpr uint32_t EP7R = 0x1C, CNTR = 0x40, ISTR = 0x44, FNR = 0x48, DADDR = 0x4C, BTABLE = 0x50;

// EPnR (RM0008 23.5.2)
constexpr uint16_t CTR_RX = 1u << 15, DTOG_RX = 1u << 14, STAT_RX = 3u << 12, SETUP = 1u << 11,
                   EP_TYPE = 3u << 9, EP_KIND = 1u << 8, CTR_TX = 1u << 7, DTOG_TX = 1u << 6, STAT_TX = 3u << 4,
                   EA = 0xF;
// The three groups follow how a firmware write acts on each EPnR bit, and write_epr applies them
// separately. SETUP is in none of them, so a write leaves it as it was.
constexpr uint16_t RC_W0_BITS = CTR_RX | CTR_TX, TOGGLE_BITS = DTOG_RX | STAT_RX | DTOG_TX | STAT_TX,
                   RW_BITS = EP_TYPE | EP_KIND | EA;
// STAT values in place (RX: bits 13:12, TX: bits 5:4).
constexpr uint16_t STAT_DISABLED = 0, STAT_STALL = 1, STAT_NAK = 2, STAT_VALID = 3;
constexpr uint16_t TYPE_BULK = 0, TYPE_CONTROL = 1, TYPE_ISO = 2, TYPE_INTERRUPT = 3;

uint16_t stat_rx(uint16_t r) { return (r >> 12) & 3; }
uint16_t stat_tx(uint16_t r) { return (r >> 4) & 3; }
// s must be 0..3: it is shifted in unmasked, and a larger value would spill into the neighbouring
// bits.
uint16_t with_stat_rx(uint16_t r, uint16_t s) { return uint16_t((r & ~STAT_RX) | (s << 12)); }
uint16_t with_stat_tx(uint16_t r, uint16_t s) { return uint16_t((r & ~STAT_TX) | (s << 4)); }
uint16_t ep_type(uint16_t r) { return (r >> 9) & 3; }

// CNTR (RM0008 23.5.2)
constexpr uint16_t FRES = 1u << 0, PDWN = 1u << 1, FSUSP = 1u << 3;
// ISTR
constexpr uint16_t I_CTR = 1u << 15, I_ERR = 1u << 13, I_WKUP = 1u << 12, I_SUSP = 1u << 11, I_RESET = 1u << 10,
                   I_SOF = 1u << 9, I_ESOF = 1u << 8, I_DIR = 1u << 4, ISTR_FLAGS = 0x7F00;
// DADDR
constexpr uint16_t EF = 1u << 7;

// The device's frame timer expects a SOF every 1 ms (USB 2.0 8.4.3.1); it
// allows for the host's frame-interval tolerance before it calls one missing.
constexpr Time kSofDeadline = 1 * kMs + 2 * kUs;
// tSTARTUP, from PDWN cleared to FRES cleared (STM32F103 datasheet, USB
// characteristics: 1 us maximum).
constexpr Time kStartup = 1 * kUs;

// Misuse of the USB peripheral.
enum : unsigned {
    // Each value is the index of its entry in kRules, so both lists must keep the same order. The
    // static_assert below catches a differing length but not a swapped pair.
    kClockOff,
    kEarlyRelease,
    kWrongClock,
    kPacketTooLong,
    kSetupNotControl,
    kPastPacketMemory,
    kRuleCount
};
constexpr MisuseRule kRules[] = {
    {MisuseRule::Warn, "a write while the peripheral's clock is off is ignored"},
    {MisuseRule::Warn, "FRES released within tSTARTUP of PDWN: the transceiver may not be ready for the first packets"},
    {MisuseRule::Warn, "with USBCLK other than 48 MHz no packet is understood"},
    {MisuseRule::Warn, "a packet longer than its receive buffer is refused with ERR (RM0008 23.4.2)"},
    {MisuseRule::Warn, "a SETUP token to an endpoint that is not a control endpoint gets no answer"},
    {MisuseRule::Stop, "a buffer must lie inside the 512-byte packet memory"},
};
static_assert(std::size(kRules) == kRuleCount);
}  // namespace

std::span<const MisuseRule> Usb::misuse_rules() { return kRules; }

Usb::Usb(Rcc &rcc) : RegisterModel("USB"), rcc_(rcc) {
    // Both hooks capture this, so the object must stay at its address for as long as the Rcc can
    // call them. The clock hook is needed because operational() depends on the clock enable and on
    // the USB clock rate.
    rcc_.on_reset(Rcc::Bus::APB1, kApb1Bit, [this] { reset_registers(); });
    rcc_.on_clock_change([this] { answers_changed(); });
}

bool Usb::clocked() const { return rcc_.enabled(Rcc::Bus::APB1, kApb1Bit); }

bool Usb::operational() const {
    return clocked() && !(cntr_ & (PDWN | FRES)) && !in_reset_ && rcc_.usbclk_hz() == kClockHz && (daddr_ & EF);
}

void Usb::error(unsigned rule, const std::string &what) {
    // A firmware that gets a register wrong usually gets it wrong on every
    // packet: each is counted and traced, the first of a rule a warning.
    ++error_count_;
    // Stored before misuse_ is called, because a rule marked Stop ends the run there.
    last_error_ = what;
    trace("USB: %s", what.c_str());
    misuse_(rule, "USB: %s", what.c_str());
}

// Returns the registers to their reset values but leaves the packet memory and in_reset_ alone, as
// a reset on the bus goes on whatever happens to the registers.
void Usb::reset_registers() {
    epr_.fill(0);
    cntr_ = PDWN | FRES;
    istr_flags_ = daddr_ = btable_ = 0;
    fn_ = 0;
    lsof_ = sofs_in_a_row_ = 0;
    machine().sched.cancel(esof_ev_);
    // A frame-timer event carries the generation it was armed with, so raising the number turns
    // any earlier one into a no-op in on_esof.
    ++esof_generation_;
    update_irq();
    answers_changed();
}

void Usb::bus_reset_actions() {
    // RM0008 23.4.2: a USB reset disables every endpoint and the address;
    // the firmware sets endpoint 0 up again and writes DADDR.EF.
    for (uint16_t &r : epr_) r &= RC_W0_BITS;
    daddr_ = 0;
    istr_flags_ |= I_RESET;
    lsof_ = sofs_in_a_row_ = 0;
    update_irq();
}

// The endpoint part is computed on every read rather than stored. With CTR_TX set in register 1
// and CTR_RX in register 2 it gives 0x8001; once the firmware clears the first in its EPnR, the
// next read gives 0x8012. Writing ISTR therefore cannot clear I_CTR.
uint16_t Usb::istr() const {
    uint16_t v = istr_flags_;
    for (unsigned n = 0; n < kEndpoints; ++n) {
        if (epr_[n] & (CTR_RX | CTR_TX)) {
            v |= I_CTR | uint16_t(n);
            if (epr_[n] & CTR_RX) v |= I_DIR;
            break;
        }
    }
    return v;
}

uint16_t Usb::fnr() const {
    // LCK after two SOFs in a row; RXDP/RXDM show the idle (J) state of a
    // full-speed bus, both low (SE0) during a reset.
    uint16_t v = uint16_t(fn_ & 0x7FF) | uint16_t(std::min(lsof_, 3u) << 11);
    if (sofs_in_a_row_ >= 2) v |= 1u << 13;
    if (!in_reset_) v |= 1u << 15;
    return v;
}

// The mask keeps CNTR's control bits and ISTR's endpoint number and direction, all in the low
// byte, from raising the line. As a level, it drops only when no enabled flag is left.
void Usb::update_irq() { machine().nvic.set_line(kIrqLp, (istr() & cntr_ & 0xFF00) != 0); }

uint32_t Usb::read_word(uint32_t off) {
    if ((off > EP7R && off < CNTR) || off > BTABLE) unmodelled(off, false);
    // With the clock off a read gives 0 and the access probe is not called.
    if (!clocked()) return 0;
    uint32_t v;
    if (off <= EP7R) v = epr_[off / 4];
    else if (off == CNTR) v = cntr_;
    else if (off == ISTR) v = istr();
    else if (off == FNR) v = fnr();
    else if (off == DADDR) v = daddr_;
    else v = btable_;
    if (on_access_) on_access_(off, false);
    return v;
}

void Usb::write_word(uint32_t off, uint32_t value, uint32_t mask) {
    if ((off > EP7R && off < CNTR) || off > BTABLE) unmodelled(off, true);
    if (!clocked()) {
        ignore_unclocked(misuse_, kClockOff, reg_write(off), value, "its clock is off in RCC");
        return;
    }
    const uint16_t v = uint16_t(value), m = uint16_t(mask);
    // A write that leaves every register as it was (usbd_poll's rewrite of
    // CNTR with SOFM as it stands, a flag in ISTR cleared that was clear)
    // does nothing: the interrupt line and the host see the same device.
    const auto epr = epr_;
    // The snapshot takes istr_flags_ and not the composed ISTR value, whose endpoint bits are
    // already covered by the copy of epr_.
    const uint16_t cntr = cntr_, istr = istr_flags_, daddr = daddr_, btable = btable_;
    if (off <= EP7R) {
        write_epr(off / 4, v, m);
    } else {
        switch (off) {
        case CNTR: write_cntr(uint16_t(merge(cntr_, v, m))); break;
        case ISTR: {
            // rc_w0: a 0 written into bits 8..14 clears them; lanes not written count as 1.
            const uint16_t w = uint16_t(v | ~m);
            // Only bits 8..14 can be cleared. With flags 0x0600 (RESET and SOF), writing 0xFBFF
            // leaves 0x0200: RESET goes and SOF stays.
            istr_flags_ &= uint16_t(w | ~ISTR_FLAGS);
            break;
        }
        case FNR: break;  // read-only
        case DADDR: daddr_ = uint16_t(merge(daddr_, v, m) & 0xFF); break;
        // The low three bits are dropped, so the buffer table starts on an 8-byte boundary, the
        // size of one endpoint's entry.
        default: btable_ = uint16_t(merge(btable_, v, m) & 0xFFF8); break;
        }
    }
    if (epr == epr_ && cntr == cntr_ && istr == istr_flags_ && daddr == daddr_ && btable == btable_)
        idle::unchanged_write();
    update_irq();
    // The hook fires only for state that decides a token's answer. ISTR flags and CNTR's interrupt
    // enables are left out, as they affect only what the firmware sees.
    if (epr != epr_ || ((cntr ^ cntr_) & (PDWN | FRES)) || daddr != daddr_ || btable != btable_) answers_changed();
    if (on_access_) on_access_(off, true);
}

// Applies one write with three different effects. To take STAT_TX from NAK (2) to VALID (3) the
// firmware writes the difference, 1: with r = 0x0220, a write of 0x8290 toggles bit 4 and gives
// 0x0230. The 1 in CTR_RX sets nothing, since a CTR bit can only be kept or cleared here.
void Usb::write_epr(unsigned n, uint16_t v, uint16_t m) {
    uint16_t r = epr_[n];
    // Lanes not written: no effect on rc_w0 (as 1) and toggle (as 0) bits.
    const uint16_t rc = uint16_t(v | ~m), tog = uint16_t(v & m);
    r = uint16_t((r & ~RC_W0_BITS) | (r & RC_W0_BITS & rc));
    r ^= uint16_t(tog & TOGGLE_BITS);
    r = uint16_t((r & ~RW_BITS) | (merge(r, v, m) & RW_BITS));
    epr_[n] = r;
    if (ep_type(r) == TYPE_ISO && stat_rx(r) | stat_tx(r))
        fatal("USB: EP%uR: isochronous endpoints are not modelled", n);
    if (ep_type(r) == TYPE_BULK && (r & EP_KIND) && (stat_rx(r) | stat_tx(r)))
        fatal("USB: EP%uR: double-buffered bulk endpoints are not modelled", n);
}

void Usb::write_cntr(uint16_t v) {
    const uint16_t old = cntr_;
    // Stored first because bus_reset_actions below calls update_irq, which reads the new interrupt
    // enables from cntr_.
    cntr_ = v;
    const Time now = machine().sched.now();
    const bool pdwn_released = (old & PDWN) && !(v & PDWN);
    if (pdwn_released) pdwn_cleared_at_ = now;
    // The start-up check applies when this write leaves both bits clear. If PDWN was cleared at
    // 5000 ns and FRES follows at 5400 ns, the 400 ns are under kStartup and are reported; FRES
    // released while PDWN stays set is not checked.
    if ((old & FRES) && !(v & (FRES | PDWN))) {
        if (pdwn_released)
            error(kEarlyRelease,
                  "CNTR: PDWN and FRES released in one write, without the transceiver's start-up time (1 us)");
        else if (now - pdwn_cleared_at_ < kStartup)
            error(kEarlyRelease,
                  strprintf("CNTR: FRES released %llu ns after PDWN, before the transceiver's start-up time (1 us)",
                            (unsigned long long)(now - pdwn_cleared_at_)));
    }
    // RM0008 23.5.2 FRES: forcing a reset acts like a reset on the bus.
    if (!(old & FRES) && (v & FRES)) bus_reset_actions();
    // Frame supervision starts when the last of the two bits clears, whichever it is.
    if ((old & (PDWN | FRES)) && !(v & (PDWN | FRES))) arm_esof();
}

// Restarts the wait for a frame, so at most one timer is pending. Every accepted SOF comes through
// here.
void Usb::arm_esof() {
    Scheduler &s = machine().sched;
    s.cancel(esof_ev_);
    const uint64_t g = ++esof_generation_;
    esof_ev_ = s.after(kSofDeadline, [this, g] { on_esof(g); });
}

void Usb::on_esof(uint64_t generation) {
    if (generation != esof_generation_) return;
    esof_ev_ = {};
    if (!clocked() || (cntr_ & (PDWN | FRES)) || in_reset_) return;
    istr_flags_ |= I_ESOF;
    sofs_in_a_row_ = 0;
    // With no SOF the event runs 1.002, 2.002 and 3.002 ms after arming. The third sets SUSP and
    // schedules nothing more, so a silent bus costs no further events until a SOF or the end of a
    // reset arms the timer again.
    if (++lsof_ >= 3) {
        // Three frames without SOF: the bus has been idle for 3 ms.
        lsof_ = 3;
        istr_flags_ |= I_SUSP;
        update_irq();
        return;
    }
    update_irq();
    const uint64_t g = ++esof_generation_;
    esof_ev_ = machine().sched.after(1 * kMs, [this, g] { on_esof(g); });
}

// --- Bus side -------------------------------------------------------------------

void Usb::reset_begin() {
    in_reset_ = true;
    machine().sched.cancel(esof_ev_);
    ++esof_generation_;
    // FRES is not tested: a powered peripheral held in forced reset still records the bus reset.
    // With the clock off or PDWN set, only in_reset_ changes.
    if (clocked() && !(cntr_ & PDWN)) bus_reset_actions();
}

void Usb::reset_end() {
    in_reset_ = false;
    if (clocked() && !(cntr_ & (PDWN | FRES))) arm_esof();
}

void Usb::sof(uint16_t frame) {
    if (!clocked() || (cntr_ & (PDWN | FRES)) || in_reset_) return;
    // Must come before lsof_ is cleared below, since a count of 3 is what marks the bus as
    // suspended.
    if ((cntr_ & FSUSP) && lsof_ >= 3) istr_flags_ |= I_WKUP;  // activity during suspend
    fn_ = uint16_t(frame & 0x7FF);
    istr_flags_ |= I_SOF;
    lsof_ = 0;
    ++sofs_in_a_row_;
    arm_esof();
    update_irq();
}

bool Usb::addressed(uint8_t addr) {
    if (!operational()) {
        // Reported once per object, and only when the peripheral is otherwise powered and
        // released; without the flag every token would repeat it.
        if (clocked() && !(cntr_ & (PDWN | FRES)) && rcc_.usbclk_hz() != kClockHz && !clock_error_reported_) {
            clock_error_reported_ = true;
            error(kWrongClock,
                  strprintf("the USB clock is %u Hz, not 48 MHz: no packet is understood", rcc_.usbclk_hz()));
        }
        return false;
    }
    return (daddr_ & 0x7F) == addr;
}

// The lowest matching register wins. Registers disabled in the token's direction are skipped, so
// two registers may share an EA, one serving IN and the other OUT.
int Usb::endpoint_for(uint8_t ep, bool tx) const {
    for (unsigned n = 0; n < kEndpoints; ++n) {
        const uint16_t r = epr_[n];
        if ((r & EA) == ep && (tx ? stat_tx(r) : stat_rx(r)) != STAT_DISABLED) return int(n);
    }
    return -1;
}

// Half-words k = 0..3 are the transmit address, transmit count, receive address and receive count.
// With btable_ = 0, n = 1 and k = 2 the index is (8 + 4) / 2 = 6. The modulo wraps a table placed
// near or past the end, so the index stays within the array.
uint16_t Usb::table(unsigned n, unsigned k) const {
    return pma_mem_[((btable_ + 8 * n + 2 * k) / 2) % pma_mem_.size()];
}

void Usb::set_table_count_rx(unsigned n, uint16_t count) {
    uint16_t &c = pma_mem_[((btable_ + 8 * n + 6) / 2) % pma_mem_.size()];
    ++pma_stores_;
    // The upper six bits hold the buffer size the firmware set. They must survive, as rx_capacity
    // reads them again for the next packet.
    c = uint16_t((c & 0xFC00) | (count & 0x3FF));
}

// Bit 15 selects the unit: 0x8400 has one block and gives 32 * (1 + 1) = 64 bytes, while 0x0400
// gives 2 bytes.
uint16_t Usb::rx_capacity(uint16_t count_rx) {
    const uint16_t blocks = (count_rx >> 10) & 0x1F;
    return (count_rx & 0x8000) ? uint16_t(32 * (blocks + 1)) : uint16_t(2 * blocks);
}

// Both limits are checked before anything is stored, so a refused packet leaves data and count as
// they were. On false the caller must still call update_irq, because I_ERR has been set. An empty
// packet writes only the count.
bool Usb::store_rx(unsigned n, const uint8_t *data, size_t len) {
    const uint16_t addr = table(n, 2) & 0xFFFE, cap = rx_capacity(table(n, 3));
    if (len > cap) {
        error(kPacketTooLong,
              strprintf("EP%u: a %zu-byte packet does not fit its %u-byte receive buffer (COUNT%u_RX = 0x%04x)", n, len,
                        cap, n, table(n, 3)));
        istr_flags_ |= I_ERR;
        return false;
    }
    if (addr + len > kPmaBytes) {
        error(kPastPacketMemory,
              strprintf("EP%u: receive buffer at 0x%03x + %zu bytes runs past the packet memory", n, addr, len));
        istr_flags_ |= I_ERR;
        return false;
    }
    if (len) ++pma_stores_;
    for (size_t i = 0; i < len; ++i) {
        uint16_t &h = pma_mem_[(addr + i) / 2];
        // Bytes are packed low half first. A packet of odd length leaves the upper byte of its
        // last half-word unchanged.
        h = ((addr + i) & 1) ? uint16_t((h & 0x00FF) | (data[i] << 8)) : uint16_t((h & 0xFF00) | data[i]);
    }
    set_table_count_rx(n, uint16_t(len));
    return true;
}

Usb::Handshake Usb::setup(uint8_t addr, uint8_t ep, const std::array<uint8_t, 8> &bytes) {
    if (!addressed(addr)) return Handshake::None;
    const int n = endpoint_for(ep, false);
    if (n < 0) return Handshake::None;
    uint16_t &r = epr_[unsigned(n)];
    if (ep_type(r) != TYPE_CONTROL) {
        error(kSetupNotControl, strprintf("EP%d: SETUP token for a non-control endpoint", n));
        return Handshake::None;
    }
    // A control endpoint takes a SETUP whether it is NAKing or stalled.
    if (!store_rx(unsigned(n), bytes.data(), bytes.size())) {
        update_irq();
        return Handshake::None;
    }
    // Both directions go to NAK, so the host waits until the firmware has read the request.
    // Setting both toggles makes the next packet in either direction DATA1.
    r = uint16_t(with_stat_tx(with_stat_rx(r, STAT_NAK), STAT_NAK) | SETUP | CTR_RX | DTOG_RX | DTOG_TX);
    update_irq();
    return Handshake::Ack;
}

Usb::Handshake Usb::out(uint8_t addr, uint8_t ep, bool data1, const uint8_t *data, size_t len) {
    if (!addressed(addr)) return Handshake::None;
    const int n = endpoint_for(ep, false);
    if (n < 0) return Handshake::None;
    uint16_t &r = epr_[unsigned(n)];
    switch (stat_rx(r)) {
    case STAT_STALL: return Handshake::Stall;
    case STAT_NAK: return Handshake::Nak;
    default: break;
    }
    // STATUS_OUT on a control endpoint: only a zero-length status packet is taken.
    if (ep_type(r) == TYPE_CONTROL && (r & EP_KIND) && len != 0) return Handshake::Stall;
    // USB 2.0 8.6.3: a data PID that is not the expected one is the host's
    // retransmission of a packet already taken; acknowledge and drop it.
    if (data1 != bool(r & DTOG_RX)) return Handshake::Ack;
    if (!store_rx(unsigned(n), data, len)) {
        update_irq();
        return Handshake::None;
    }
    r = uint16_t(with_stat_rx(r, STAT_NAK) ^ DTOG_RX);
    // Clearing SETUP lets the firmware tell this packet from a SETUP, as both set CTR_RX.
    r = uint16_t((r & ~SETUP) | CTR_RX);
    update_irq();
    return Handshake::Ack;
}

Usb::InReply Usb::in(uint8_t addr, uint8_t ep) {
    // Starts as Handshake::None, which the early returns below rely on.
    InReply reply;
    if (!addressed(addr)) return reply;
    const int n = endpoint_for(ep, true);
    if (n < 0) return reply;
    uint16_t &r = epr_[unsigned(n)];
    switch (stat_tx(r)) {
    case STAT_STALL: reply.hs = Handshake::Stall; return reply;
    case STAT_NAK: reply.hs = Handshake::Nak; return reply;
    default: break;
    }
    const uint16_t addr_tx = table(unsigned(n), 0) & 0xFFFE, count = table(unsigned(n), 1) & 0x3FF;
    if (addr_tx + count > kPmaBytes) {
        error(kPastPacketMemory,
              strprintf("EP%d: transmit buffer at 0x%03x + %u bytes runs past the packet memory", n, addr_tx, count));
        return reply;
    }
    reply.hs = Handshake::Ack;
    // Taken before DTOG_TX is flipped below, since the packet carries the toggle as it stood. A
    // count of 0 gives an Ack with empty data, a zero-length packet.
    reply.data1 = r & DTOG_TX;
    reply.data.resize(count);
    for (uint16_t i = 0; i < count; ++i) {
        const uint16_t h = pma_mem_[(addr_tx + i) / 2];
        reply.data[i] = uint8_t(((addr_tx + i) & 1) ? h >> 8 : h);
    }
    r = uint16_t(with_stat_tx(r, STAT_NAK) ^ DTOG_TX);
    r |= CTR_TX;
    update_irq();
    return reply;
}

// --- Packet memory -------------------------------------------------------------

uint32_t Usb::Pma::read(uint32_t offset, unsigned size) {
    // Each 32-bit word holds one half-word, so only word offsets are accepted: USB-local address 6
    // is half-word 3, at offset 12. A 4-byte read has zeros in its upper half.
    if (offset >= kPmaSize || (size != 2 && size != 4) || offset % 4) unmodelled(offset, false);
    if (!usb_.clocked()) return 0;
    return usb_.pma_mem_[offset / 4];
}

void Usb::Pma::write(uint32_t offset, unsigned size, uint32_t value) {
    if (offset >= kPmaSize || (size != 2 && size != 4) || offset % 4) unmodelled(offset, true);
    if (!usb_.clocked()) {
        usb_.ignore_unclocked(usb_.misuse_, kClockOff, strprintf("packet-memory write at +0x%03x", offset), value,
                              "the USB clock is off in RCC");
        return;
    }
    // pma_stores_ is not raised here, as it counts only stores from the bus side.
    usb_.pma_mem_[offset / 4] = uint16_t(value);  // the upper half of the word is not memory
}

}  // namespace sim
