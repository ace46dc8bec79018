/*
 * Models an SPI master in full-duplex mode, one half bit at a time on the event queue. A DR write
 * fills the transmit buffer; start_frame moves it to the shift register, and half_bit then drives
 * SCK and MOSI, samples MISO and schedules its own next step until the frame ends. The received
 * word goes to the receive buffer, and a word waiting by then starts the next frame. Register
 * accesses, NSS changes and frame steps share the status bits, so each path that alters them
 * recomputes the interrupt line. Modes outside this model end in fatal().
 */
#include "chip/spi.h"

#include <iterator>

#include "chip/afio.h"
#include "chip/gpio.h"
#include "core/log.h"
#include "core/machine.h"

namespace sim {

namespace {
constexpr uint32_t CR1 = 0x00, CR2 = 0x04, SR = 0x08, DR = 0x0C, CRCPR = 0x10, RXCRCR = 0x14, TXCRCR = 0x18,
                   I2SCFGR = 0x1C, I2SPR = 0x20;
// SPI_CR1 (RM0008 25.5.1)
constexpr uint32_t CPHA = 1u << 0, CPOL = 1u << 1, MSTR = 1u << 2, BR_SHIFT = 3, SPE = 1u << 6,
                   LSBFIRST = 1u << 7, SSI = 1u << 8, SSM = 1u << 9, RXONLY = 1u << 10, DFF = 1u << 11,
                   CRCEN = 1u << 13, BIDIMODE = 1u << 15;
// SPI_CR2 (RM0008 25.5.2)
constexpr uint32_t RXDMAEN = 1u << 0, TXDMAEN = 1u << 1, SSOE = 1u << 2, ERRIE = 1u << 5, RXNEIE = 1u << 6,
                   TXEIE = 1u << 7;
// SPI_SR (RM0008 25.5.3)
constexpr uint32_t RXNE = 1u << 0, TXE = 1u << 1, CRCERR = 1u << 4, MODF = 1u << 5, OVR = 1u << 6, BSY = 1u << 7;
constexpr unsigned kSwjShift = 24;  // AFIO_MAPR SWJ_CFG[26:24]

// RM0008 9.3.10 table 48 (SPI1 remap) and the pin tables of the data sheet.
const Spi::Config kConfigs[2] = {
    {"SPI1", 0x40013000, 35, Rcc::Bus::APB2, 12, 0,
     {{{'A', 4}, {'A', 5}, {'A', 6}, {'A', 7}}, {{'A', 15}, {'B', 3}, {'B', 4}, {'B', 5}}}},
    {"SPI2", 0x40003800, 36, Rcc::Bus::APB1, 14, -1,
     {{{'B', 12}, {'B', 13}, {'B', 14}, {'B', 15}}, {{'B', 12}, {'B', 13}, {'B', 14}, {'B', 15}}}},
};

// Misuse of an SPI.
enum : unsigned {
    kClockOff,
    kOverwrite,
    kChangedInFrame,
    kDisabledInFrame,
    kJtagPins,
    kOutputMode,
    kInputMode,
    kRuleCount
};
constexpr MisuseRule kRules[] = {
    {MisuseRule::Warn, "a write while the peripheral's clock is off is ignored"},
    {MisuseRule::Warn, "a DR write while TXE = 0 replaces the byte waiting in the TX buffer"},
    {MisuseRule::Stop,
     "BR, CPOL, CPHA, DFF and LSBFIRST must not change during a frame (RM0008 25.5.1): it is garbled"},
    {MisuseRule::Stop, "SPE cleared during a frame cuts it (RM0008 25.3.8)"},
    {MisuseRule::Stop, "with the remap, JTAG must be off: PB3 and PB4 stay JTAG pins otherwise"},
    {MisuseRule::Stop, "SCK and MOSI need alternate-function push-pull pins: nothing reaches the wire otherwise"},
    {MisuseRule::Stop, "MISO needs a digital input"},
};
// The rows follow the order of the enumerators above. This catches a missing or extra row, but not
// two swapped ones.
static_assert(std::size(kRules) == kRuleCount);
}  // namespace

std::span<const MisuseRule> Spi::misuse_rules() { return kRules; }

const Spi::Config &Spi::config(int n) {
    if (n < 1 || n > 2) fatal("SPI: no SPI%d modelled (1..2)", n);
    return kConfigs[n - 1];
}

Spi::Spi(const Config &cfg, Rcc &rcc, std::array<Gpio *, 5> ports, const Afio *afio)
    : RegisterModel(cfg.name), cfg_(cfg), rcc_(rcc), ports_(ports), afio_(afio) {
    // port() indexes this array by letter, so all five entries must be set although the pin tables
    // use only A and B. afio may be null: pins() then stays on the default mapping.
    for (Gpio *g : ports_)
        if (!g) fatal("%s: every GPIO port A..E is needed", cfg_.name);
    // This hook and the pin callbacks capture `this`, so the object must not move or die while the
    // RCC or the ports can still call them.
    rcc_.on_reset(cfg_.bus, cfg_.enable_bit, [this] { reset(); });
    // Both places the NSS input can be: a change on the one in use may be a mode fault.
    for (const Pins &p : cfg_.pins)
        port(p.nss.port).on_change(p.nss.pin, [this, nss = p.nss](bool) {
            // The mapping is looked up when the pin changes, not when the callback is registered,
            // because the firmware may remap in between. SPI2 lists PB12 in both mappings and so
            // registers twice; after a fault the second call finds SPE and MSTR cleared and
            // returns.
            const Pin now = pins().nss;
            if (now.port == nss.port && now.pin == nss.pin) check_mode_fault();
        });
}

// p must be 'A' to 'E': 'B' gives index 1.
Gpio &Spi::port(char p) const { return *ports_[unsigned(p - 'A')]; }

// Evaluated afresh on each call, so an AFIO_MAPR write takes effect at the next use, even between
// two steps of a frame. For SPI1, bit 0 set selects PA15, PB3, PB4 and PB5.
Spi::Pins Spi::pins() const {
    const bool remapped = afio_ && cfg_.remap_bit >= 0 && (afio_->mapr() >> cfg_.remap_bit & 1);
    return cfg_.pins[remapped ? 1 : 0];
}

bool Spi::clocked() const { return rcc_.enabled(cfg_.bus, cfg_.enable_bit); }
bool Spi::running() const { return (cr1_ & (SPE | MSTR)) == (SPE | MSTR); }

void Spi::reset() {
    // The pending step goes first; otherwise it would carry on the old frame with cleared
    // registers.
    machine().sched.cancel(ev_);
    cr1_ = cr2_ = 0;
    sr_ = TXE;
    crcpr_ = 7;
    rx_buf_ = tx_buf_ = 0;
    tx_full_ = busy_ = dr_read_ = false;
    sr_seen_ = 0;
    idle_sck();
    update_irq();
}

void Spi::idle_sck() {
    const Pins p = pins();
    port(p.sck.port).set_af_level(p.sck.pin, cr1_ & CPOL);
}

// The line is a level worked out from CR2 and SR alone, so call this after any change to either.
// With the buffer empty, writing CR2 = 0x80 (TXEIE) raises it at once.
void Spi::update_irq() {
    const bool level = ((cr2_ & TXEIE) && (sr_ & TXE)) || ((cr2_ & RXNEIE) && (sr_ & RXNE)) ||
                       ((cr2_ & ERRIE) && (sr_ & (OVR | MODF)));
    machine().nvic.set_line(cfg_.irq, level);
}

uint32_t Spi::read_word(uint32_t off) {
    if (off > I2SPR) unmodelled(off, false);
    if (!clocked()) return 0;
    switch (off) {
    case CR1: return cr1_;
    case CR2: return cr2_;
    case SR: {
        // RM0008 25.4.7: a DR read followed by an SR read clears OVR.
        const uint32_t v = sr_ | (busy_ ? BSY : 0);
        // v was taken before OVR is cleared, so the SR read that completes the sequence still
        // shows OVR = 1 and the next one shows 0.
        if (dr_read_) sr_ &= ~OVR;
        dr_read_ = false;
        sr_seen_ = v;
        update_irq();
        return v;
    }
    case DR: {
        const uint16_t v = rx_buf_;
        sr_ &= ~RXNE;
        // Armed only if OVR is already set, so an ordinary DR read cannot help to clear a later
        // overrun. The buffer keeps its word: reading again returns the same value.
        dr_read_ = sr_ & OVR;
        update_irq();
        return v;
    }
    case CRCPR: return crcpr_;
    default: return 0;  // CRC registers (CRC off) and the I2S registers (I2S off)
    }
}

void Spi::write_word(uint32_t off, uint32_t value, uint32_t mask) {
    if (off > I2SPR) unmodelled(off, true);
    if (!clocked()) {
        ignore_unclocked(misuse_, kClockOff, reg_write(off), value, "its clock is off in RCC");
        return;
    }
    switch (off) {
    case CR1: write_cr1(merge(cr1_, value, mask) & 0xFFFF); break;
    case CR2:
        // 0xE7 keeps the six CR2 bits defined above: 0x07 for bits 0 to 2 and 0xE0 for bits 5 to
        // 7.
        cr2_ = merge(cr2_, value, mask) & 0xE7;
        if (cr2_ & (RXDMAEN | TXDMAEN)) fatal("%s: DMA requests are not modelled (CR2 = 0x%02x)", cfg_.name, cr2_);
        check_mode_fault();  // SSOE may have been cleared
        break;
    case SR:
        // A write counts as the SR access of the MODF clearing sequence, just as a read does.
        sr_seen_ = sr_;
        // Only CRCERR is writable (rc_w0); lanes not written count as 1.
        if (!((value | ~mask) & CRCERR)) sr_ &= ~CRCERR;
        break;
    case DR:
        // A write to the upper half-word alone carries no data and leaves the buffer as it was.
        if (!(mask & 0xFFFF)) break;
        if (tx_full_) misuse_(kOverwrite, "%s: DR written while TXE = 0: 0x%04x overwritten", cfg_.name, tx_buf_);
        tx_buf_ = uint16_t(value & ((cr1_ & DFF) ? 0xFFFF : 0xFF));
        tx_full_ = true;
        sr_ &= ~TXE;
        // When idle, the word leaves the buffer at once and TXE is set again. Of three quick
        // writes the first is shifted out, the second waits and the third overwrites the second.
        // With SPE off the word waits until write_cr1 enables the SPI.
        if (running() && !busy_) start_frame();
        break;
    case CRCPR: crcpr_ = merge(crcpr_, value, mask) & 0xFFFF; break;
    case I2SCFGR:
        if (value & mask & (1u << 11)) fatal("%s: I2S mode is not modelled", cfg_.name);
        break;
    default: break;  // RXCRCR, TXCRCR are read-only; I2SPR has no effect in SPI mode
    }
    update_irq();
}

void Spi::write_cr1(uint32_t v) {
    if (v & (CRCEN | BIDIMODE | RXONLY))
        fatal("%s: CRC, bidirectional and receive-only modes are not modelled (CR1 = 0x%04x)", cfg_.name, v);
    if ((v & SPE) && !(v & MSTR)) fatal("%s: slave mode is not modelled (SPE set with MSTR clear)", cfg_.name);
    // SPE has its own rule below, and SSI only stands in for the NSS level, so neither counts as a
    // change of format.
    if (busy_ && ((v ^ cr1_) & ~(SPE | SSI)))
        misuse_(kChangedInFrame,
                "%s: CR1 changed from 0x%04x to 0x%04x during a frame (RM0008 25.5.1: BR, CPOL, CPHA, DFF, "
                "LSBFIRST must not change while it runs)",
                cfg_.name, cr1_, v);
    // RM0008 25.4.6: MODF clears by an SR access followed by a CR1 write.
    if (sr_seen_ & MODF) sr_ &= ~MODF;
    // One SR access serves one CR1 write. MODF is cleared before the check below, so an NSS that
    // is still low sets it again.
    sr_seen_ = 0;
    const bool was_running = running();
    cr1_ = v;
    if (was_running && !running() && busy_) {
        misuse_(kDisabledInFrame,
                "%s: disabled during a frame (RM0008 25.3.8: wait for BSY = 0 first); the frame is cut", cfg_.name);
        stop_frame();
    }
    if (!busy_) idle_sck();
    // Must precede the start of a frame: CR1 = 0x244 (SSM, SPE, MSTR, SSI = 0) faults here,
    // leaving 0x200, and nothing is sent. 0x344, with SSI set, goes on.
    check_mode_fault();
    if (running() && tx_full_ && !busy_) start_frame();
}

// SSM takes precedence over SSOE, and the pin counts only when both are clear.
void Spi::check_mode_fault() {
    if (!running()) return;
    bool nss;
    if (cr1_ & SSM) {
        nss = cr1_ & SSI;
    } else if (cr2_ & SSOE) {
        return;  // NSS is an output: no multi-master detection (RM0008 25.3.1)
    } else {
        const Pin p = pins().nss;
        nss = port(p.port).level(p.pin);
    }
    if (!nss) mode_fault();
}

void Spi::mode_fault() {
    const Pin p = pins().nss;
    trace("%s: mode fault: NSS input low in master mode (%s); SPE and MSTR cleared", cfg_.name,
          (cr1_ & SSM) ? "SSI = 0" : strprintf("P%c%u low", p.port, p.pin).c_str());
    sr_ |= MODF;
    // A word still in the transmit buffer is kept, and goes out once SPE and MSTR are set again.
    cr1_ &= ~(SPE | MSTR);
    if (busy_) stop_frame();
    idle_sck();
    update_irq();
}

void Spi::check_pins() const {
    const Pins p = pins();
    // True only if pins() chose the second mapping, which needs a non-null afio_, so the access
    // below needs no test of its own.
    const bool remapped = p.sck.port != cfg_.pins[0].sck.port || p.sck.pin != cfg_.pins[0].sck.pin;
    if (remapped) {
        const unsigned swj = (afio_->mapr() >> kSwjShift) & 7;
        if (swj != 2 && swj != 4)
            misuse_(kJtagPins,
                    "%s: remapped to PB3/PB4/PB5, but AFIO_MAPR SWJ_CFG = %u keeps PB3 and PB4 as JTAG pins "
                    "(JTAG must be off: 010 or 100)",
                    cfg_.name, swj);
    }
    auto af_out = [&](const char *what, Pin pin) {
        const Gpio &g = port(pin.port);
        // Bit 2 of the mode nibble selects open drain for an output: 0xB passes, 0xF is reported.
        if (!g.is_af_output(pin.pin) || (g.mode_nibble(pin.pin) & 0x4))
            misuse_(kOutputMode,
                    "%s: frame started with %s on P%c%u not an alternate-function push-pull output (mode 0x%x)",
                    cfg_.name, what, pin.port, pin.pin, g.mode_nibble(pin.pin));
    };
    af_out("SCK", p.sck);
    af_out("MOSI", p.mosi);
    if (!port(p.miso.port).is_input(p.miso.pin))
        misuse_(kInputMode, "%s: frame started with MISO on P%c%u not a digital input (mode 0x%x)", cfg_.name,
                p.miso.port, p.miso.pin, port(p.miso.port).mode_nibble(p.miso.pin));
}

Time Spi::half_time(unsigned j) const {
    // A half bit is 2^BR PCLK cycles; times from the frame start, rounded to
    // the nanosecond without accumulating the rounding.
    const uint64_t cycles = uint64_t(j) << frame_br_;
    // At 72 MHz with BR = 0, step 1 falls at 14 ns and step 16 at 222 ns; adding up rounded steps
    // would give 224.
    return frame_start_ + (cycles * 1000000000ull + frame_pclk_ / 2) / frame_pclk_;
}

// Callers make sure that a word is waiting, the SPI is running and no frame is busy.
void Spi::start_frame() {
    check_pins();
    shift_out_ = tx_buf_;
    tx_full_ = false;
    sr_ |= TXE;  // RM0008 25.3.5: the TX buffer moved to the shift register
    shift_in_ = 0;
    bits_ = (cr1_ & DFF) ? 16 : 8;
    busy_ = true;
    frame_start_ = machine().sched.now();
    // The bus clock, BR and frame length are latched here, since every edge is timed from the
    // frame start. CPOL, CPHA and LSBFIRST are read live in half_bit.
    frame_pclk_ = cfg_.bus == Rcc::Bus::APB2 ? machine().clocks.pclk2 : machine().clocks.pclk1;
    frame_br_ = (cr1_ >> BR_SHIFT) & 7;
    half_bit(0);
    update_irq();
}

// Step j of the frame (0 .. 2 * bits): even steps start a bit (MOSI changes;
// with CPHA = 1 that is the leading SCK edge), odd steps are the sampling edge,
// the last step ends the frame.
void Spi::half_bit(unsigned j) {
    const Pins p = pins();
    Gpio &sck = port(p.sck.port);
    const bool cpol = cr1_ & CPOL, cpha = cr1_ & CPHA;
    if (j == 2 * bits_) {
        // With CPHA = 0 this is the trailing edge of the last bit; with CPHA = 1 SCK is already at
        // its idle level.
        sck.set_af_level(p.sck.pin, cpol);
        busy_ = false;
        ++frames_;
        if (sr_ & RXNE) {
            sr_ |= OVR;  // RM0008 25.4.7: the RX buffer keeps the older word
            dr_read_ = false;
            trace("%s: overrun, received 0x%04x lost", cfg_.name, shift_in_);
        } else {
            rx_buf_ = shift_in_;
            sr_ |= RXNE;
        }
        // busy_ is already clear, and the next frame starts at this same instant, so queued words
        // follow without a gap.
        if (tx_full_ && running()) start_frame();
        update_irq();
        return;
    }
    const unsigned bit = j / 2;
    if (j % 2 == 0) {
        // MSB first with 8 bits, bit 0 of the frame is position 7. The sampling step uses the same
        // position, so both directions share one bit order.
        const unsigned pos = (cr1_ & LSBFIRST) ? bit : bits_ - 1 - bit;
        port(p.mosi.port).set_af_level(p.mosi.pin, shift_out_ >> pos & 1);
        sck.set_af_level(p.sck.pin, cpha ? !cpol : cpol);
    } else {
        sck.set_af_level(p.sck.pin, cpha ? cpol : !cpol);
        const unsigned pos = (cr1_ & LSBFIRST) ? bit : bits_ - 1 - bit;
        if (port(p.miso.port).level(p.miso.pin)) shift_in_ = uint16_t(shift_in_ | 1u << pos);
    }
    ev_ = machine().sched.at(half_time(j + 1), [this, j] {
        // Cleared before the next step, which stores a new id here; clearing it afterwards would
        // lose that id, and stop_frame could no longer cancel the event.
        ev_ = {};
        half_bit(j + 1);
    });
}

// The partly received word is dropped: RXNE and the frame count stay as they were. SCK keeps its
// last level, so callers follow up with idle_sck.
void Spi::stop_frame() {
    machine().sched.cancel(ev_);
    busy_ = false;
}

}  // namespace sim
