#include "core/systick.h"

#include "core/machine.h"

namespace sim {

namespace {
enum : uint32_t { CSR = 0x0, RVR = 0x4, CVR = 0x8, CALIB = 0xC };
enum : uint32_t { ENABLE = 1u << 0, TICKINT = 1u << 1, CLKSOURCE = 1u << 2, COUNTFLAG = 1u << 16 };
}

uint32_t SysTick::clock_hz() const {
    const uint32_t hclk = machine().clocks.hclk;
    return (csr_ & CLKSOURCE) ? hclk : hclk / 8;
}

Time SysTick::ticks_to_ns(uint64_t ticks) const {
    const uint64_t f = clock_hz();
    return f ? (ticks * 1000000000ull + f / 2) / f : 0;
}

uint32_t SysTick::current() const {
    if (!(csr_ & ENABLE) || !clock_hz()) return cvr_;
    const uint64_t elapsed = (machine().sched.now() - loaded_at_) * clock_hz() / 1000000000ull;
    return elapsed >= cvr_ ? 0 : uint32_t(cvr_ - elapsed);
}

void SysTick::schedule() {
    Scheduler &s = machine().sched;
    s.cancel(wrap_);
    if (!(csr_ & ENABLE) || !clock_hz()) return;
    // From cvr_ the counter reaches 0 after cvr_ ticks and reloads on the next;
    // a counter at 0 loads the reload value on its first tick.
    const uint64_t ticks = cvr_ ? cvr_ : rvr_ + 1ull;
    wrap_ = s.at(loaded_at_ + ticks_to_ns(ticks), [this] { on_wrap(); });
}

void SysTick::on_wrap() {
    wrap_ = {};
    loaded_at_ = machine().sched.now();
    cvr_ = rvr_;
    countflag_ = true;
    ++wraps_;
    if (csr_ & TICKINT) machine().nvic.pend_exception(Nvic::kSysTick);
    if (rvr_ == 0) return;  // a reload value of 0 stops the counter (PM0056 4.5.2)
    wrap_ = machine().sched.at(loaded_at_ + ticks_to_ns(rvr_ + 1ull), [this] { on_wrap(); });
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
    case CVR: return current();
    case CALIB: return 9000;  // TENMS: 1 ms at HCLK/8 = 9 MHz
    default: unmodelled(off, false);
    }
}

void SysTick::write(uint32_t off, unsigned size, uint32_t v) {
    if (size != 4) unmodelled(off, true);
    switch (off) {
    case CSR: {
        const uint32_t old = csr_;
        cvr_ = current();
        loaded_at_ = machine().sched.now();
        csr_ = v & (ENABLE | TICKINT | CLKSOURCE);
        if ((old ^ csr_) & (ENABLE | CLKSOURCE)) schedule();
        break;
    }
    case RVR: rvr_ = v & 0xFFFFFF; break;
    case CVR:  // any write clears the counter and COUNTFLAG
        cvr_ = 0;
        countflag_ = false;
        loaded_at_ = machine().sched.now();
        schedule();
        break;
    case CALIB: break;
    default: unmodelled(off, true);
    }
}

}  // namespace sim
