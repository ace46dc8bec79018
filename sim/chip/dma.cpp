/*
 * Moves one datum per peripheral request: raise() checks for a rival line, then serve() reads the
 * source, trims the value, writes the destination and steps the channel. The stepping works on
 * cur_p and cur_m, so CPAR and CMAR keep their programmed values and can restart a round. Register
 * accesses run the access hook first, which lets late requests be served under the settings they
 * belong to. Changes to flags or interrupt enables end in update_irq(), which passes the resulting
 * level to the NVIC.
 */
#include "chip/dma.h"

#include <cstring>
#include <iterator>

#include "chip/flash.h"
#include "chip/rcc.h"
#include "core/log.h"
#include "core/machine.h"

namespace sim {

namespace {
constexpr uint32_t ISR = 0x00, IFCR = 0x04;
constexpr uint32_t EN = 1u << 0, TCIE = 1u << 1, HTIE = 1u << 2, TEIE = 1u << 3, DIR = 1u << 4, CIRC = 1u << 5,
                   PINC = 1u << 6, MINC = 1u << 7, MEM2MEM = 1u << 14;
// These must stay at the bit positions of TCIE, HTIE and TEIE, because update_irq() ANDs flags
// with CCR directly.
constexpr uint8_t TCIF = 1u << 1, HTIF = 1u << 2, TEIF = 1u << 3;
constexpr unsigned kAhbEnBit = 0;  // DMA1EN in RCC_AHBENR

// Misuse of DMA1.
enum : unsigned { kClockOff, kReservedSize, kCndtrWhileEnabled, kAddressWhileEnabled, kSharedChannel, kRuleCount };
constexpr MisuseRule kRules[] = {
    {MisuseRule::Warn, "a write while the peripheral's clock is off is ignored"},
    {MisuseRule::Stop, "PSIZE and MSIZE 11 are reserved"},
    {MisuseRule::Warn, "CNDTR is read-only while the channel is enabled (RM0008 13.4.4)"},
    {MisuseRule::Stop, "CPAR and CMAR must not be written while the channel is enabled (RM0008 13.4.5, 13.4.6)"},
    {MisuseRule::Stop, "one request per channel: the hardware ORs them (RM0008 13.3.7)"},
};
static_assert(std::size(kRules) == kRuleCount);
}  // namespace

std::span<const MisuseRule> Dma::misuse_rules() { return kRules; }

Dma::Dma(Rcc &rcc, Flash &flash) : RegisterModel("DMA1"), rcc_(rcc), flash_(flash) {}

const Dma::Channel &Dma::ch(unsigned n) const {
    if (n < 1 || n > kChannels) fatal("DMA1: no channel %u (1..7)", n);
    return ch_[n - 1];
}

bool Dma::clocked() const { return rcc_.enabled(Rcc::Bus::AHB, kAhbEnBit); }

uint32_t Dma::isr() const {
    uint32_t v = 0;
    for (unsigned i = 0; i < kChannels; ++i) {
        const uint32_t f = ch_[i].flags;
        // Channel 2 with TCIF set has f = 0x2; GIF makes it 0x3, and the shift by 4 puts 0x30 into
        // ISR.
        v |= (f | (f ? 1u : 0u)) << (4 * i);  // GIF: any of the channel's flags
    }
    return v;
}

bool Dma::quiet_circular(unsigned n) const {
    const uint32_t c = ch(n).ccr;
    // A pending fault counts as not quiet, since the next transfer would then set TEIF and disable
    // the channel.
    return (c & EN) && (c & CIRC) && !(c & (TCIE | HTIE | TEIE)) && !ch(n).fault;
}

void Dma::fail_next_transfer(unsigned n, bool on) {
    // A peripheral that delivers its requests late catches up first, and
    // then learns that its transfers must be made one by one again.
    if (access_hook_) access_hook_(false);
    ch(n).fault = on;
    if (access_hook_) access_hook_(true);
}

uint32_t Dma::read_word(uint32_t off) {
    // Runs before anything is looked up, so the flags and counts returned include requests that
    // were still outstanding.
    if (access_hook_) access_hook_(false);
    if (!clocked()) return 0;
    if (off == ISR) return isr();
    if (off == IFCR) return 0;  // write-only
    if (off < 0x08 || off >= 0x08 + 0x14 * kChannels) unmodelled(off, false);
    // Channel blocks are 0x14 apart: offset 0x34 gives 0x2C / 0x14 = 2, so channel 3, and the
    // remainder 0x4 selects its CNDTR.
    const Channel &c = ch_[(off - 0x08) / 0x14];
    switch ((off - 0x08) % 0x14) {
    case 0x0: return c.ccr;
    case 0x4: return c.cndtr;
    case 0x8: return c.cpar;
    case 0xC: return c.cmar;
    default: unmodelled(off, false);
    }
}

void Dma::write_word(uint32_t off, uint32_t value, uint32_t mask) {
    if (access_hook_) access_hook_(false);
    // Kept as a separate function so that its early returns still lead to the hook call below.
    write_register(off, value, mask);
    if (access_hook_) access_hook_(true);
}

void Dma::write_register(uint32_t off, uint32_t value, uint32_t mask) {
    if (!clocked()) {
        ignore_unclocked(misuse_, kClockOff, reg_write(off), value, "DMA1EN is off in RCC_AHBENR");
        return;
    }
    if (off == ISR) return;  // read-only
    if (off == IFCR) {
        for (unsigned i = 0; i < kChannels; ++i) {
            // Writing 0x20 yields bits = 0x2 for i = 1, which clears TCIF of channel 2 and leaves
            // its other flags.
            const uint32_t bits = (value & mask) >> (4 * i) & 0xF;
            if (!bits) continue;
            // CGIF clears all three flags of the channel.
            ch_[i].flags &= uint8_t(~((bits & 1) ? 0xE : (bits & 0xE)));
            update_irq(i + 1);
        }
        return;
    }
    if (off < 0x08 || off >= 0x08 + 0x14 * kChannels) unmodelled(off, true);
    const unsigned n = (off - 0x08) / 0x14 + 1;
    Channel &c = ch(n);
    switch ((off - 0x08) % 0x14) {
    case 0x0: write_ccr(n, merge(c.ccr, value, mask) & 0x7FFF); return;
    case 0x4:
        if (c.ccr & EN) {  // RM0008 13.4.4: read-only while the channel is enabled
            misuse_(kCndtrWhileEnabled, "DMA1: CNDTR%u write of 0x%04x ignored: channel enabled", n,
                    value & mask & 0xFFFF);
            return;
        }
        c.cndtr = uint16_t(merge(c.cndtr, value, mask));
        // The reload value is the base for the half-way point and for circular restarts, so it
        // must follow the written count.
        c.reload = c.cndtr;
        return;
    case 0x8:
    case 0xC: {
        const bool par = (off - 0x08) % 0x14 == 0x8;
        if (c.ccr & EN)
            misuse_(kAddressWhileEnabled,
                    "DMA1: %s%u written while channel %u is enabled (RM0008 13.4.%d: must not be written then)",
                    par ? "CPAR" : "CMAR", n, n, par ? 5 : 6);
        uint32_t &r = par ? c.cpar : c.cmar;
        r = merge(r, value, mask);
        return;
    }
    default: unmodelled(off, true);
    }
}

void Dma::write_ccr(unsigned n, uint32_t v) {
    Channel &c = ch(n);
    // Only the step from off to on restarts the addresses; rewriting CCR with EN already set
    // leaves a running transfer where it is.
    const bool enabling = (v & EN) && !(c.ccr & EN);
    if ((v & EN) && (v & MEM2MEM)) fatal("DMA1: channel %u: memory-to-memory mode is not modelled", n);
    // Reserved sizes are checked only with EN set, so a disabled channel may hold them.
    if (v & EN) {
        // PSIZE/MSIZE: 00 8 bits, 01 16 bits, 10 32 bits, 11 reserved.
        if ((v >> 8 & 3) == 3) misuse_(kReservedSize, "DMA1: channel %u PSIZE = 11 is reserved (RM0008 13.4.3)", n);
        if ((v >> 10 & 3) == 3) misuse_(kReservedSize, "DMA1: channel %u MSIZE = 11 is reserved (RM0008 13.4.3)", n);
    }
    c.ccr = v;
    if (enabling) {
        // The channel starts from the programmed addresses and count.
        c.cur_p = c.cpar;
        c.cur_m = c.cmar;
        // CNDTR keeps its remainder when a channel is disabled. Stopped with 4 of 10 left and
        // enabled again, it starts a round of 4 and sets HTIF at 2.
        c.reload = c.cndtr;
    }
    // A flag that is already set raises the line at once when its enable bit is written.
    update_irq(n);
}

bool Dma::port_read(uint32_t addr, unsigned size, uint32_t &value) {
    if (addr % size) return false;
    const Cpu &cpu = machine().cpu;
    const uint8_t *m = cpu.ram(addr, size);
    if (!m && flash_.is_backed(addr, size)) m = cpu.flash(addr, size);
    if (m) {
        // Clears the upper bytes, as the copy fills only size of them; this gives the zero
        // extension for a wider destination.
        value = 0;
        std::memcpy(&value, m, size);
        return true;
    }
    uint32_t off;
    // The subtraction is unsigned, so an address below the array wraps to a large number and one
    // comparison covers both ends. Array addresses that are not backed fail here instead of being
    // read through the bus.
    if (Peripheral *p = machine().bus.find(addr, &off); p && addr - Flash::kArrayBase >= Flash::kArraySize) {
        value = p->read(off, size);
        return true;
    }
    return false;
}

bool Dma::port_write(uint32_t addr, unsigned size, uint32_t value) {
    if (addr % size) return false;
    if (uint8_t *const p = machine().cpu.ram(addr, size)) {
        // Rewriting the same bytes succeeds but is not counted as a memory change.
        if (std::memcmp(p, &value, size) != 0) {
            std::memcpy(p, &value, size);
            ++memory_changes_;
        }
        return true;
    }
    // Flash is programmed only through the FPEC: a DMA write there is an error.
    if (addr - Flash::kArrayBase < Flash::kArraySize) return false;
    uint32_t off;
    if (Peripheral *p = machine().bus.find(addr, &off)) {
        p->write(off, size, value);
        return true;
    }
    return false;
}

void Dma::transfer_error(unsigned n) {
    Channel &c = ch(n);
    c.flags |= TEIF;
    // CNDTR and the working addresses stay at the failed transfer. Further requests are dropped
    // until firmware sets EN again.
    c.ccr &= ~EN;  // RM0008 13.3.6: the channel is disabled on a transfer error
    trace("DMA1: transfer error on channel %u (peripheral 0x%08x, memory 0x%08x)", n, c.cur_p, c.cur_m);
    update_irq(n);
}

Dma::RequestLine &Dma::request_line(unsigned channel, const char *source) {
    ch(channel);  // checks the number
    // Held by pointer, so the returned reference stays valid when the vector grows. The
    // constructor is private, which rules out make_unique.
    lines_.push_back(std::unique_ptr<RequestLine>(new RequestLine(*this, channel, source)));
    return *lines_.back();
}

// The line's own enabled_ is not tested here: the peripheral decides whether to raise, and a
// disabled line would still be served.
void Dma::RequestLine::raise() {
    for (const auto &other : dma_.lines_)
        if (other.get() != this && other->channel_ == channel_ && other->enabled_)
            dma_.misuse_(
                kSharedChannel,
                "DMA1: channel %u: a request of %s while the request of %s is enabled on the same channel; the "
                "hardware ORs them (RM0008 13.3.7: only one request may be enabled per channel)",
                channel_, source_, other->source_);
    dma_.serve(channel_);
}

void Dma::serve(unsigned n) {
    Channel &c = ch(n);
    if (!clocked() || !(c.ccr & EN) || c.cndtr == 0) {
        ++dropped_;
        return;
    }
    // The size fields are powers of two: 00 gives 1 byte, 01 gives 2 and 10 gives 4.
    const unsigned psize = 1u << (c.ccr >> 8 & 3), msize = 1u << (c.ccr >> 10 & 3);
    const bool to_periph = c.ccr & DIR;
    const uint32_t src = to_periph ? c.cur_m : c.cur_p, dst = to_periph ? c.cur_p : c.cur_m;
    const unsigned ssize = to_periph ? msize : psize, dsize = to_periph ? psize : msize;
    // Tested after the drop check, so a request the channel cannot serve leaves the fault armed
    // for the next one it can.
    if (c.fault) {
        c.fault = false;
        return transfer_error(n);
    }
    uint32_t v;
    if (!port_read(src, ssize, v)) return transfer_error(n);
    // 0x1234 going to a byte becomes 0x34. A 4-byte destination is left out because shifting a
    // 32-bit value by 32 is undefined.
    if (dsize < 4) v &= (1u << (8 * dsize)) - 1;  // narrower destination: the low bytes
    // The source has been read by now, so a failed write does not undo side effects of reading a
    // peripheral register.
    if (!port_write(dst, dsize, v)) return transfer_error(n);
    ++transfers_;
    if (observer_) observer_(n, src, dst, v);

    if (c.ccr & PINC) c.cur_p += psize;
    if (c.ccr & MINC) c.cur_m += msize;
    --c.cndtr;
    // Compared after the decrement, with the half rounded down: a count of 5 sets HTIF at 2 left,
    // after three transfers. A count of 1 sets HTIF and TCIF together.
    if (c.cndtr == c.reload / 2) c.flags |= HTIF;
    if (c.cndtr == 0) {
        c.flags |= TCIF;
        if (c.ccr & CIRC) {
            // Reloading within the same call means the next request finds data left and is not
            // dropped. TCIF stays set until IFCR clears it.
            c.cndtr = c.reload;
            c.cur_p = c.cpar;
            c.cur_m = c.cmar;
        }
    }
    update_irq(n);
}

void Dma::update_irq(unsigned n) {
    Channel &c = ch(n);
    const uint32_t en = c.ccr & (TCIE | HTIE | TEIE);  // same bit positions as the flags
    const bool line = (c.flags & en) != 0;
    // The NVIC is told only of changes in level, so a second flag on an already raised line makes
    // no new call.
    if (line != c.line) {
        c.line = line;
        machine().nvic.set_line(kFirstIrq + n - 1, line);
    }
}

}  // namespace sim
