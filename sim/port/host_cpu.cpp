#include "port/host_cpu.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/log.h"
#include "core/machine.h"
#include "port/memory_map.h"
#include "port/vector.h"

namespace sim {

// Never destroyed, as the Machine: the firmware's thread may still be
// running it when the process exits.
CpuBackend &default_cpu_backend() {
    static port::HostCpu *const host = new port::HostCpu;
    return *host;
}

namespace port {

thread_local bool HostCpu::firmware_thread_ = false;

// The hand-over: turn_ says which side runs. The side that waits spins for a
// while first, as the other usually hands back within microseconds (a slice
// of a test, a pass of board-sim's loop) and waking a sleeping thread costs
// far more than that; then it sleeps on the futex. The spin adapts: it
// doubles (up to kMaxSpin) after a wait that ended while spinning or soon
// after it, and halves after a long one, so a side that waits long (board-sim
// paced to the wall clock) hardly spins at all, and two sides that answer each
// other within a slice of a test or a benchmark stay awake. Virtual time is
// not involved. A caller that paces the board to the wall clock turns the
// spinning off (spin_while_waiting): there a wait costs no wall time that
// matters, and spinning through it would cost the CPU the whole slice.
namespace {
constexpr uint32_t kTestTurn = 0, kFirmwareTurn = 1;
constexpr auto kMaxSpin = std::chrono::microseconds(200), kMinSpin = std::chrono::microseconds(1);

long futex(std::atomic<uint32_t> *word, int op, uint32_t value, const timespec *timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, value, timeout, nullptr, 0);
}
}  // namespace

void HostCpu::spin_while_waiting(bool on) {
    max_spin_ = on ? std::chrono::nanoseconds(kMaxSpin) : std::chrono::nanoseconds(kMinSpin);
    fw_spin_ = std::min(fw_spin_, max_spin_);
    test_spin_ = std::min(test_spin_, max_spin_);
}

void HostCpu::give_turn(uint32_t to) {
    turn_.store(to);
    if (sleepers_.load()) futex(&turn_, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

bool HostCpu::await_turn(uint32_t me, std::chrono::nanoseconds &spin, const timespec *timeout) {
    const auto spin_end = std::chrono::steady_clock::now() + spin;
    for (unsigned i = 1;; ++i) {
        if (turn_.load(std::memory_order_acquire) == me) {
            spin = std::min<std::chrono::nanoseconds>(2 * spin, max_spin_);
            return true;
        }
        __builtin_ia32_pause();
        if (i % 32 == 0) {
            if (std::chrono::steady_clock::now() >= spin_end) break;
            // On a machine with more runnable threads than cores the other
            // side may be waiting for this one's core: let it have it.
            sched_yield();
        }
    }
    // A wait that a longer spin would have caught (the turn came within twice
    // the longest spin, the sleep and wake-up included) lengthens the spin; a
    // long one shortens it.
    const auto slept_from = std::chrono::steady_clock::now();
    auto adapt = [&] {
        const bool short_wait = std::chrono::steady_clock::now() - slept_from < 2 * kMaxSpin;
        spin = short_wait ? std::min<std::chrono::nanoseconds>(2 * spin, max_spin_)
                          : std::max<std::chrono::nanoseconds>(spin / 2, kMinSpin);
    };
    for (;;) {
        ++sleepers_;
        const uint32_t t = turn_.load();
        if (t == me) {
            --sleepers_;
            adapt();
            return true;
        }
        const long r = futex(&turn_, FUTEX_WAIT_PRIVATE, t, timeout);
        const int err = errno;
        --sleepers_;
        if (turn_.load(std::memory_order_acquire) == me) {
            adapt();
            return true;
        }
        if (r != 0 && err == ETIMEDOUT) {
            adapt();
            return false;
        }
    }
}

void HostCpu::start(int (*entry)()) {
    entry_ = entry;
    std::thread fw([this] {
        firmware_thread_ = true;
        await_turn(kFirmwareTurn, fw_spin_, nullptr);
        entry_();
        fatal("firmware main() returned");
    });
    fw.detach();
}

void HostCpu::resume() {
    give_turn(kFirmwareTurn);
    // The firmware hands back when virtual time reaches the deadline. A firmware
    // that stops making preemption points (a loop over RAM with no register
    // access and no wait hint) never does: report it with where it was.
    const Cpu &cpu = machine().cpu;
    uint32_t seen = cpu.progress();
    int idle_seconds = 0;
    const timespec one_second{1, 0};
    while (!await_turn(kTestTurn, test_spin_, &one_second)) {
        const uint32_t p = cpu.progress();
        if (p != seen) {
            seen = p;
            idle_seconds = 0;
        } else if (++idle_seconds == 20) {
            std::fprintf(stderr,
                         "sim: firmware hang at t=%llu ns: no register access or wait hint for 20 s "
                         "(last access 0x%08x from %p)\n",
                         (unsigned long long)machine().sched.now(), cpu.last_addr(), cpu.last_caller());
            std::abort();
        }
    }
}

bool HostCpu::hand_back() {
    give_turn(kTestTurn);
    await_turn(kFirmwareTurn, fw_spin_, nullptr);
    return true;
}

// The handler is a function of the firmware: called here, it runs to its
// return on the firmware's thread, nested inside what it preempts.
bool HostCpu::enter_exception(unsigned exc) {
    const Vector v = vector_of(exc);
    if (!v.fn) fatal("exception %u (%s) taken with no handler defined", exc, v.name);
    v.fn();
    machine().cpu.exception_returned(exc);
    return true;
}

const char *HostCpu::exception_name(unsigned exc) const { return vector_of(exc).name; }

// The firmware's RAM is the program's static data, and its flash data the
// image's pages in the chip's flash range: both at their chip addresses.
uint8_t *HostCpu::ram(uint32_t addr, uint32_t size) {
    return is_firmware_ram(addr, size) ? reinterpret_cast<uint8_t *>(uintptr_t(addr)) : nullptr;
}

uint8_t *HostCpu::flash(uint32_t addr, uint32_t size) {
    return is_image_flash(addr, size) ? reinterpret_cast<uint8_t *>(uintptr_t(addr)) : nullptr;
}

}  // namespace port
}  // namespace sim
