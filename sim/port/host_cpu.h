// The host backend of the simulated CPU: the firmware compiled for the host
// runs its main() on a thread of its own, with strict hand-over (either the
// test side or the firmware runs, never both). Its register accesses come
// through reg_access.cpp; an exception's handler is called by name on the
// firmware's thread, nested inside the code it preempts; its memory is the
// program's own (memory_map.h).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "core/cpu.h"

namespace sim::port {

class HostCpu final : public CpuBackend {
public:
    void start(int (*entry)()) override;
    void resume() override;
    bool hand_back() override;
    bool on_firmware_context() const override { return on_firmware_thread(); }
    bool enter_exception(unsigned exc) override;
    const char *exception_name(unsigned exc) const override;
    uint8_t *ram(uint32_t addr, uint32_t size) override;
    uint8_t *flash(uint32_t addr, uint32_t size) override;
    void spin_while_waiting(bool on) override;

    // Whether the calling thread is the firmware's (inline: every register
    // access asks).
    static bool on_firmware_thread() { return firmware_thread_; }

private:
    // Waits until it is `me`'s turn; false when `timeout` (null: none) passed first.
    bool await_turn(uint32_t me, std::chrono::nanoseconds &spin, const timespec *timeout);
    void give_turn(uint32_t to);

    static thread_local bool firmware_thread_;
    int (*entry_)() = nullptr;
    // Whose turn it is (test side 0, firmware 1), and how many wait on it.
    std::atomic<uint32_t> turn_{0}, sleepers_{0};
    std::chrono::nanoseconds fw_spin_{std::chrono::microseconds(50)}, test_spin_{std::chrono::microseconds(50)};
    std::chrono::nanoseconds max_spin_{std::chrono::microseconds(200)};
};

}  // namespace sim::port
