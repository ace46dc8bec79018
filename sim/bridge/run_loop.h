// board-sim's main loop: runs the board in virtual time and moves the links'
// bytes between looks at their ptys.
//
// Realtime: virtual time follows the wall clock. While something happens on a
// link (bytes either way, an open, a close, a termios change, within the last
// kActiveHold of virtual time) the board runs in slices of kActiveSlice, at
// most one slice ahead of the wall, and a program's input wakes the loop at
// once: replies are as prompt as a slice allows. Otherwise the loop sleeps
// until a pty has something (a byte written, room for output held back, an
// open or a close of a link's device) or for at most kIdleWake, and then
// brings the board up to the wall clock in one go: input is applied at the
// wall time it came, and output the board makes on its own (the monitoring
// line) reaches the pty at most kIdleWake late.
//
// Max: virtual time runs as fast as the host allows, in slices of kMaxSlice,
// except that it stops while output for a program that reads waits for room
// in its pty: a reader is never outrun, so neither link loses what a reading
// program would get at realtime. A program that has read nothing for
// kReaderPatience of wall time counts as stalled, and time goes on without it
// (the USB port then throttles and the firmware drops its output, as for a
// reader that stops at realtime).
#pragma once
#include <chrono>
#include <csignal>
#include <functional>
#include <vector>

#include "bridge/pty_bridge.h"
#include "core/scheduler.h"

namespace sim {

class Board;

class RunLoop {
public:
    enum class Speed { Realtime, Max };
    static constexpr Time kActiveSlice = 1 * kMs;
    static constexpr Time kActiveHold = 100 * kMs;
    static constexpr Time kIdleWake = 50 * kMs;
    static constexpr Time kMaxSlice = 10 * kMs;
    static constexpr std::chrono::milliseconds kReaderPatience{1000};

    RunLoop(Board &board, std::vector<PtyBridge *> links, Speed speed);
    RunLoop(const RunLoop &) = delete;
    RunLoop &operator=(const RunLoop &) = delete;

    // fn() at every look at the links (a control socket served with them).
    void on_look(std::function<void()> fn) { on_look_ = std::move(fn); }
    // Runs until virtual time `end` or until `stop` is set (a signal handler's flag).
    void run(Time end, const volatile std::sig_atomic_t &stop);

private:
    using Clock = std::chrono::steady_clock;
    struct Link {
        PtyBridge *bridge;
        uint64_t activity = 0;        // bridge->activity() at the last look
        uint64_t delivered = 0;       // bridge->delivered() at the last look
        Clock::time_point read_at{};  // the last look that found the program reading or nothing held
    };

    void sync_all();
    void run_realtime(Time end, const volatile std::sig_atomic_t &stop);
    void run_max(Time end, const volatile std::sig_atomic_t &stop);
    // Sleeps until a pty has something for the loop or `timeout` passes.
    void wait(Clock::duration timeout, bool for_room_only);
    Clock::time_point wall_of(Time t) const { return wall_zero_ + std::chrono::nanoseconds(t); }

    Board &board_;
    std::vector<Link> links_;
    Speed speed_;
    Clock::time_point wall_zero_;
    Time last_active_ = 0;
    std::function<void()> on_look_;  // virtual time of the last look that found activity
};

}  // namespace sim
