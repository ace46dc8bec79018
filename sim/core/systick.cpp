#include "core/systick.h"

#include <iterator>

#include "core/idle.h"
#include "core/machine.h"

namespace sim {

namespace {
enum : uint32_t { CSR = 0x0, RVR = 0x4, CVR = 0x8, CALIB = 0xC };
enum : uint32_t { ENABLE = 1u << 0, TICKINT = 1u << 1, CLKSOURCE = 1u << 2, COUNTFLAG = 1u << 16 };
constexpr uint64_t kNsPerSec = 1000000000ull;

// Misuse of SysTick (PM0056 4.5).
enum : unsigned { kReadOnly, kReservedBits, kRuleCount };
constexpr MisuseRule kRules[] = {
    {MisuseRule::Warn, "CALIB is read-only: a write is ignored"},
    {MisuseRule::Warn, "reserved bits read as zero and ignore writes"},
};
static_assert(std::size(kRules) == kRuleCount);
}  // namespace

SysTick::SysTick() : Peripheral("SysTick"), misuse_("SysTick", kRules) {}

uint32_t SysTick::clock_hz() const {
    const uint32_t hclk = machine().clocks.hclk;
    return (csr_ & CLKSOURCE) ? hclk : hclk / 8;
}

bool SysTick::counting() const { return (csr_ & ENABLE) && clock_hz(); }

// Tick k after a load falls at the first nanosecond at or after k periods, so
// that ticks_since_load() counts exactly the ticks whose time has come.
Time SysTick::ticks_to_ns(uint64_t ticks) const {
    const uint64_t f = clock_hz();
    return (ticks * kNsPerSec + f - 1) / f;
}

uint64_t SysTick::ticks_since_load() const {
    return (machine().sched.now() - loaded_at_) * clock_hz() / kNsPerSec;
}

uint32_t SysTick::current() const {
    if (!counting()) return cvr_;
    uint64_t e = ticks_since_load();
    if (e <= cvr_) return uint32_t(cvr_ - e);
    e -= cvr_;  // ticks since the counter reached 0
    if (rvr_ == 0) return 0;
    return uint32_t(rvr_ - (e - 1) % (rvr_ + 1ull));
}

void SysTick::schedule() {
    Scheduler &s = machine().sched;
    s.cancel(zero_);
    if (!counting()) return;
    // From cvr_ the counter reaches 0 after cvr_ ticks; from 0 it loads RVR on
    // the next tick and reaches 0 again RVR ticks later.
    uint64_t ticks = cvr_;
    if (!ticks) {
        if (!rvr_) return;  // stays at 0
        ticks = rvr_ + 1ull;
    }
    zero_ = s.at(loaded_at_ + ticks_to_ns(ticks), [this] { on_zero(); });
}

void SysTick::on_zero() {
    // Anchored to the tick's own time, not to when the event got to run, so
    // that the period does not drift by the latency of the preemption point.
    loaded_at_ = zero_.at;
    zero_ = {};
    cvr_ = 0;
    countflag_ = true;
    ++wraps_;
    if (csr_ & TICKINT) machine().nvic.pend_exception(Nvic::kSysTick);
    schedule();
}

uint32_t SysTick::read(uint32_t off, unsigned size) {
    if (size != 4) unmodelled(off, false);
    switch (off) {
    case CSR: {
        uint32_t v = csr_ | (countflag_ ? uint32_t(COUNTFLAG) : 0u);
        countflag_ = false;  // COUNTFLAG clears on read
        return v;
    }
    case RVR: return rvr_;
    case CVR: idle::timed_read(); return current();
    case CALIB: return 9000;  // TENMS: 1 ms at HCLK/8 = 9 MHz
    default: unmodelled(off, false);
    }
}

void SysTick::write(uint32_t off, unsigned size, uint32_t v) {
    if (size != 4) unmodelled(off, true);
    switch (off) {
    case CSR: {
        // COUNTFLAG is read-only; a read-modify-write writes it back as read.
        if (v & ~(ENABLE | TICKINT | CLKSOURCE | COUNTFLAG))
            misuse_(kReservedBits, "STK_CSR: reserved bits 0x%08x written as 1: ignored",
                    v & ~(ENABLE | TICKINT | CLKSOURCE | COUNTFLAG));
        // Starting, stopping or re-clocking the counter keeps its value; a
        // write that changes only TICKINT leaves the count and its phase alone.
        const bool reclock = (csr_ ^ v) & (ENABLE | CLKSOURCE);
        if (reclock) {
            cvr_ = current();
            loaded_at_ = machine().sched.now();
        }
        csr_ = v & (ENABLE | TICKINT | CLKSOURCE);
        if (reclock) schedule();
        break;
    }
    case RVR: {
        if (v & ~0xFFFFFFu)
            misuse_(kReservedBits, "STK_RVR: reserved bits 0x%08x written as 1: ignored", v & ~0xFFFFFFu);
        const bool stopped = counting() && !zero_;  // sitting at 0 with RVR = 0
        rvr_ = v & 0xFFFFFF;
        if (stopped) {
            cvr_ = 0;
            loaded_at_ = machine().sched.now();
            schedule();
        }
        break;
    }
    case CVR:  // any write clears the counter and COUNTFLAG
        cvr_ = 0;
        countflag_ = false;
        loaded_at_ = machine().sched.now();
        schedule();
        break;
    case CALIB: misuse_(kReadOnly, "STK_CALIB: write of 0x%08x to the read-only calibration value: ignored", v); break;
    default: unmodelled(off, true);
    }
}

}  // namespace sim
