#include "chip/usart.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "chip/afio.h"
#include "chip/gpio.h"
#include "core/log.h"
#include "core/machine.h"

namespace sim {

namespace {
constexpr uint32_t SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10, CR3 = 0x14, GTPR = 0x18;
// USART_SR (RM0008 27.6.1)
constexpr uint32_t
    PE = 1u << 0, FE = 1u << 1, NE = 1u << 2, ORE = 1u << 3, IDLE = 1u << 4, RXNE = 1u << 5, TC = 1u << 6,
    TXE = 1u << 7, LBD = 1u << 8, CTS = 1u << 9,
    READ_CLEARED = PE | FE | NE | ORE | IDLE,  // by an SR read then a DR read
    RC_W0 = RXNE | TC | LBD | CTS;             // cleared by writing 0
// USART_CR1 (RM0008 27.6.4)
constexpr uint32_t
    SBK = 1u << 0, RE = 1u << 2, TE = 1u << 3, IDLEIE = 1u << 4, RXNEIE = 1u << 5, TCIE = 1u << 6,
    TXEIE = 1u << 7, PS = 1u << 9, PCE = 1u << 10, M = 1u << 12, UE = 1u << 13;
constexpr unsigned kStopShift = 12;  // USART_CR2 STOP[13:12]
// USART_CR2 (RM0008 27.6.5) and USART_CR3 (27.6.6): the modes this model does
// not implement. CR3's EIE alone is harmless: it acts only with DMAR.
constexpr uint32_t CLKEN = 1u << 11, LINEN = 1u << 14;
// Bits 1 to 10; bit 0 (EIE) is left out, so setting it alone does not stop the run.
constexpr uint32_t CR3_UNMODELLED = 0x7FE;  // IREN .. CTSIE: IrDA, half-duplex, smartcard, DMA, RTS/CTS

// A one-bit remap field can only give index 0 or 1, so the last two entries of USART1 and USART2
// stay empty. USART3 has a two-bit field, and its empty entry 2 has port 0, which makes frames in
// either direction end as line errors.
const Usart::Config kConfigs[3] = {
    {"USART1", 0x40013800, 37, Rcc::Bus::APB2, 14, 2, 1, {{'A', 9}, {'B', 6}}, {{'A', 10}, {'B', 7}}},
    {"USART2", 0x40004400, 38, Rcc::Bus::APB1, 17, 3, 1, {{'A', 2}, {'D', 5}}, {{'A', 3}, {'D', 6}}},
    {"USART3", 0x40004800, 39, Rcc::Bus::APB1, 18, 4, 2,
     {{'B', 10}, {'C', 10}, {}, {'D', 8}}, {{'B', 11}, {'C', 11}, {}, {'D', 9}}},
};

// Misuse of a USART.
enum : unsigned { kClockOff, kOverwrite, kNoBaudRate, kBrrInFrame, kWordLengthInFrame, kRuleCount };
constexpr MisuseRule kRules[] = {
    {MisuseRule::Warn, "a write while the peripheral's clock is off is ignored"},
    {MisuseRule::Warn, "a DR write while TXE = 0 replaces the frame waiting in TDR"},
    {MisuseRule::Stop, "BRR = 0 gives no baud rate (RM0008 27.3.4)"},
    {MisuseRule::Stop, "BRR must not change during a transfer (RM0008 27.3.4): the frame leaves garbled"},
    {MisuseRule::Stop, "M must not change during a transfer (RM0008 27.6.4): the frame leaves garbled"},
};
static_assert(std::size(kRules) == kRuleCount);
}  // namespace

std::span<const MisuseRule> Usart::misuse_rules() { return kRules; }

const Usart::Config &Usart::config(int n) {
    if (n < 1 || n > 3) fatal("USART: no USART%d on this chip (1..3)", n);
    return kConfigs[n - 1];
}

Usart::Usart(const Config &cfg, Rcc &rcc, std::array<Gpio *, 5> ports, const Afio *afio)
    : RegisterModel(cfg.name), cfg_(cfg), rcc_(rcc), ports_(ports), afio_(afio) {
    for (Gpio *g : ports_)
        if (!g) fatal("%s: every GPIO port A..E is needed", cfg_.name);
    rcc_.on_reset(cfg_.bus, cfg_.enable_bit, [this] { reset(); });
}

// The caller must rule out port 0 first: the subtraction would wrap to a huge index.
Gpio &Usart::port(char p) const { return *ports_[unsigned(p - 'A')]; }

// Reads the remap field afresh on every call, so a change in AFIO applies from the next frame. For
// USART3 (shift 4, two bits) a MAPR of 0x30 gives index 3, which is PD8.
Usart::Pin Usart::tx_pin() const {
    const unsigned remap = afio_ ? (afio_->mapr() >> cfg_.remap_shift) & ((1u << cfg_.remap_bits) - 1) : 0;
    return cfg_.tx[remap];
}

Usart::Pin Usart::rx_pin() const {
    const unsigned remap = afio_ ? (afio_->mapr() >> cfg_.remap_shift) & ((1u << cfg_.remap_bits) - 1) : 0;
    return cfg_.rx[remap];
}

bool Usart::clocked() const { return rcc_.enabled(cfg_.bus, cfg_.enable_bit); }
bool Usart::tx_enabled() const { return (cr1_ & (UE | TE)) == (UE | TE); }
// A data frame is in the shift register. (A change during the idle frame that
// TE sends only lengthens or shortens the idle line.)
bool Usart::sending_data() const { return busy_ && !idle_frame_; }

void Usart::reset() {
    Scheduler &s = machine().sched;
    s.cancel(tx_ev_);
    s.cancel(idle_ev_);
    // The events scheduled by receive keep no id and cannot be cancelled here; the new generation
    // makes accept drop them when they fire.
    ++generation_;
    sr_ = TXE | TC;
    brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
    rdr_ = tdr_ = 0;
    tdr_full_ = busy_ = idle_frame_ = idle_pending_ = on_wire_ = idle_armed_ = false;
    sr_seen_ = 0;
    rx_in_flight_.clear();
    update_irq();
}

UartFormat Usart::current_format() const {
    UartFormat f;
    const uint32_t pclk = cfg_.bus == Rcc::Bus::APB2 ? machine().clocks.pclk2 : machine().clocks.pclk1;
    // Adding half of pclk rounds to the nearest picosecond: BRR = 625 at 72 MHz gives 8680556 ps,
    // about 115200 baud. The product needs 64 bits, and the largest BRR still fits.
    f.bit_time_ps = (uint64_t(brr_) * 1000000000000ull + pclk / 2) / pclk;
    const unsigned word = (cr1_ & M) ? 9 : 8;
    f.data_bits = (cr1_ & PCE) ? word - 1 : word;  // the parity bit replaces the word's MSB
    f.parity = (cr1_ & PCE) ? ((cr1_ & PS) ? 'O' : 'E') : 'N';
    static const unsigned half_bits[4] = {2, 1, 4, 3};  // STOP 00 = 1, 01 = 0.5, 10 = 2, 11 = 1.5
    f.stop_half_bits = half_bits[(cr2_ >> kStopShift) & 3];
    return f;
}

void Usart::update_irq() {
    const bool level = ((cr1_ & TXEIE) && (sr_ & TXE)) || ((cr1_ & TCIE) && (sr_ & TC)) ||
                       ((cr1_ & RXNEIE) && (sr_ & (RXNE | ORE))) || ((cr1_ & IDLEIE) && (sr_ & IDLE));
    machine().nvic.set_line(cfg_.irq, level);
}

void Usart::error(const std::string &what) {
    ++line_errors_;
    trace("%s", what.c_str());
    if (peer_) peer_->line_error(what);
}

uint32_t Usart::read_word(uint32_t off) {
    if (off > GTPR) unmodelled(off, false);
    if (!clocked()) return 0;
    switch (off) {
    case SR:
        sr_seen_ = sr_;
        return sr_;
    case DR: {
        const uint16_t v = rdr_;
        sr_ &= ~RXNE;
        // RM0008 27.6.1: an SR read followed by a DR read clears the error flags and IDLE.
        sr_ &= ~(sr_seen_ & READ_CLEARED);
        // Using up the snapshot means a second DR read clears no further error flags without a new
        // SR read. A flag raised after the SR read was not in the snapshot, so it survives this DR
        // read.
        sr_seen_ &= ~READ_CLEARED;
        update_irq();
        return v;
    }
    case BRR: return brr_;
    case CR1: return cr1_;
    case CR2: return cr2_;
    case CR3: return cr3_;
    default: return gtpr_;
    }
}

void Usart::write_word(uint32_t off, uint32_t value, uint32_t mask) {
    if (off > GTPR) unmodelled(off, true);
    if (!clocked()) {
        ignore_unclocked(misuse_, kClockOff, reg_write(off), value, "its clock is off in RCC");
        return;
    }
    switch (off) {
    case SR: {
        // Only the rc_w0 flags can be written, and only to 0; lanes not written count as 1.
        const uint32_t v = value | ~mask;
        sr_ &= ~(RC_W0 & ~v);
        break;
    }
    case DR:
        if (!(mask & 0xFF)) break;  // a write to the upper half of DR reaches nothing
        if (tdr_full_) misuse_(kOverwrite, "%s: DR written while TXE=0: 0x%03x overwritten", cfg_.name, tdr_);
        tdr_ = uint16_t(value & 0x1FF);
        tdr_full_ = true;
        sr_ &= ~TXE;
        // RM0008 27.6.1: an SR read (that saw TC) followed by a DR write clears TC.
        if (sr_seen_ & TC) sr_ &= ~TC;
        sr_seen_ &= ~TC;
        if (tx_enabled() && !busy_) start_frame(false);
        break;
    case BRR:
        // RM0008 27.3.4: the baud-rate counters take the new value at once;
        // BRR must not be written during a transfer. The frame on the wire
        // would change its bit time part-way and reach the peer garbled.
        if (sending_data())
            misuse_(kBrrInFrame,
                    "%s: BRR written (0x%04x) while frame 0x%02x is shifted out: the baud rate must not change "
                    "during a transfer (RM0008 27.3.4); wait for TC",
                    cfg_.name, value & 0xFFFF, cur_.data);
        brr_ = merge(brr_, value, mask) & 0xFFFF;
        break;
    case CR1: {
        const uint32_t v = merge(cr1_, value, mask) & 0x3FFF;
        // RM0008 27.6.4: M must not be modified during a data transfer.
        if (((v ^ cr1_) & M) && sending_data())
            misuse_(kWordLengthInFrame,
                    "%s: CR1 M (word length) changed while frame 0x%02x is shifted out: it must not change during a "
                    "transfer (RM0008 27.6.4); wait for TC",
                    cfg_.name, cur_.data);
        write_cr1(v);
        break;
    }
    case CR2:
        cr2_ = merge(cr2_, value, mask) & 0x7F7F;
        if (cr2_ & (CLKEN | LINEN))
            fatal("%s: CR2 0x%04x: synchronous (CLKEN) and LIN (LINEN) modes are not modelled", cfg_.name, cr2_);
        break;
    case CR3:
        cr3_ = merge(cr3_, value, mask) & 0x7FF;
        if (cr3_ & CR3_UNMODELLED)
            fatal("%s: CR3 0x%03x: DMA requests, RTS/CTS flow control, smartcard, half-duplex and IrDA are not "
                  "modelled",
                  cfg_.name, cr3_);
        break;
    default: gtpr_ = merge(gtpr_, value, mask) & 0xFFFF; break;
    }
    update_irq();
}

// Compares the state before and after the write, so the idle frame is sent when UE and TE become
// set together, whichever came last, and not on rewrites of CR1. If an earlier frame is still on
// its way, the idle frame is left for end_frame.
void Usart::write_cr1(uint32_t v) {
    const bool was_on = tx_enabled();
    if (v & SBK) {
        trace("%s: SBK (break frame) is not modelled; no break sent", cfg_.name);
        v &= ~SBK;
    }
    cr1_ = v;
    // RM0008 27.3.2: setting TE sends an idle frame before the first data.
    if (!was_on && tx_enabled()) {
        if (busy_) idle_pending_ = true;
        else start_frame(true);
    }
}

void Usart::start_frame(bool idle) {
    const UartFormat f = current_format();
    if (brr_ == 0) misuse_(kNoBaudRate, "%s: transmitter started with BRR = 0", cfg_.name);
    const Time now = machine().sched.now();
    busy_ = true;
    idle_frame_ = idle;
    cur_ = UartFrame{now, now + f.frame_time(), f, 0};
    if (!idle) {
        cur_.data = uint16_t(tdr_ & ((1u << f.data_bits) - 1));
        tdr_full_ = false;
        sr_ |= TXE;  // RM0008 27.6.1: TDR moved to the shift register
        const Pin p = tx_pin();
        on_wire_ = p.port && port(p.port).is_af_output(p.pin);
        if (!on_wire_)
            error(strprintf("%s TX: frame 0x%02x lost: P%c%u is not an alternate-function output (mode 0x%x)",
                                cfg_.name, cur_.data, p.port ? p.port : '?', p.pin,
                                p.port ? port(p.port).mode_nibble(p.pin) : 0));
        if (on_wire_ && peer_) peer_->frame_start(cur_);
    }
    tx_ev_ = machine().sched.at(cur_.end, [this] {
        tx_ev_ = {};
        end_frame();
    });
}

void Usart::end_frame() {
    busy_ = false;
    if (!idle_frame_ && on_wire_) {
        ++frames_sent_;
        if (peer_) peer_->frame_end(cur_);
    }
    // A pending idle frame goes before waiting data, which stays in tdr_ until the idle frame
    // ends.
    if (idle_pending_ && tx_enabled()) {
        idle_pending_ = false;
        start_frame(true);
    } else if (tdr_full_ && tx_enabled()) {
        start_frame(false);
    } else {
        sr_ |= TC;  // RM0008 27.6.1: frame complete and TXE set
    }
    update_irq();
}

void Usart::receive(const UartFrame &f) {
    rx_in_flight_.push_back(f);
    const uint64_t gen = generation_;
    machine().sched.at(f.end, [this, f, gen] { accept(f, gen); });
}

void Usart::accept(const UartFrame &f, uint64_t gen) {
    if (gen != generation_) return;
    auto it = std::find_if(rx_in_flight_.begin(), rx_in_flight_.end(),
                           [&](const UartFrame &g) { return g.start == f.start && g.end == f.end; });
    // Removed before the checks below, so that a rejected frame does not stay listed and hold back
    // IDLE in idle_check.
    if (it != rx_in_flight_.end()) rx_in_flight_.erase(it);

    const std::string who = std::string(cfg_.name) + " RX";
    if (!clocked() || (cr1_ & (UE | RE)) != (UE | RE)) {
        error(strprintf("%s: frame 0x%02x lost: receiver off (clock %s, UE=%d, RE=%d)", who.c_str(), f.data,
                            clocked() ? "on" : "off", (cr1_ & UE) ? 1 : 0, (cr1_ & RE) ? 1 : 0));
        return;
    }
    const Pin p = rx_pin();
    if (!p.port || !port(p.port).is_input(p.pin)) {
        error(strprintf("%s: frame 0x%02x lost: P%c%u is not an input (mode 0x%x)", who.c_str(), f.data,
                            p.port ? p.port : '?', p.pin, p.port ? port(p.port).mode_nibble(p.pin) : 0));
        return;
    }
    const UartFormat fmt = current_format();
    if (!uart_decodes(f.fmt, fmt)) {
        error(who + ": frame at " + f.fmt.describe() + ", receiver at " + fmt.describe());
        return;
    }
    uint16_t word = uint16_t(f.data & ((1u << fmt.data_bits) - 1));
    // With 8 data bits and a parity bit of 1, 0x43 is stored as 0x143, so firmware reading DR has
    // to mask the parity off.
    if (uart_parity_bit(word, fmt)) word |= uint16_t(1u << fmt.data_bits);  // parity lands in the word's MSB
    if (sr_ & RXNE) {
        sr_ |= ORE;  // RM0008 27.6.1: RDR keeps its byte, the new one is lost
        trace("%s: overrun, frame 0x%02x lost", who.c_str(), f.data);
    } else {
        rdr_ = word;
        sr_ |= RXNE;
    }
    // IDLE: a whole idle frame (RM0008 27.6.1) after this frame with nothing new starting.
    idle_armed_ = true;
    // Restarts the wait, so that it runs from the end of the latest decoded frame; an overrun
    // frame counts too.
    machine().sched.cancel(idle_ev_);
    idle_ev_ = machine().sched.after(fmt.frame_time(), [this, gen] {
        idle_ev_ = {};
        idle_check(gen);
    });
    update_irq();
}

void Usart::idle_check(uint64_t gen) {
    if (gen != generation_ || !idle_armed_) return;
    const Time now = machine().sched.now();
    // The comparison is strict: a frame starting exactly now leaves a whole idle frame before it,
    // so IDLE is still set.
    for (const UartFrame &f : rx_in_flight_)
        if (f.start < now) return;  // the line was busy again; that frame's end re-arms the check
    if ((cr1_ & (UE | RE)) != (UE | RE)) return;
    sr_ |= IDLE;
    // Disarming keeps a line that stays quiet from raising IDLE again until another frame has been
    // decoded.
    idle_armed_ = false;
    update_irq();
}

}  // namespace sim
