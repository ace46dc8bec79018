#include "bridge/run_loop.h"

#include <poll.h>

#include <algorithm>

#include "board/board.h"
#include "core/machine.h"

namespace sim {

RunLoop::RunLoop(Board &board, std::vector<PtyBridge *> links, Speed speed) : board_(board), speed_(speed) {
    for (PtyBridge *b : links) links_.push_back({b, b->activity(), b->delivered(), Clock::now()});
}

void RunLoop::run(Time end, const volatile std::sig_atomic_t &stop) {
    wall_zero_ = Clock::now() - std::chrono::nanoseconds(board_.now());
    last_active_ = board_.now();
    if (speed_ == Speed::Realtime) run_realtime(end, stop);
    else run_max(end, stop);
}

void RunLoop::sync_all() {
    if (on_look_) on_look_();
    const auto wall = Clock::now();
    for (Link &l : links_) {
        l.bridge->sync();
        if (l.bridge->activity() != l.activity) {
            l.activity = l.bridge->activity();
            last_active_ = board_.now();
        }
        if (l.bridge->delivered() != l.delivered || !l.bridge->holding_output()) {
            l.delivered = l.bridge->delivered();
            l.read_at = wall;
        }
    }
}

void RunLoop::wait(Clock::duration timeout, bool for_room_only) {
    std::vector<pollfd> fds;
    for (const Link &l : links_) {
        if (!l.bridge->attached()) continue;  // its master reports hang-up
        short events = for_room_only ? 0 : POLLIN;
        if (l.bridge->holding_output()) events |= POLLOUT;
        if (events) fds.push_back({l.bridge->poll_fd(), events, 0});
    }
    // A pty nobody holds open reports hang-up on its master at once, so the
    // master cannot be polled for an open; the slave device's watch can (its
    // events are read at the next look).
    if (!for_room_only)
        for (const Link &l : links_)
            if (l.bridge->watch_fd() >= 0) fds.push_back({l.bridge->watch_fd(), POLLIN, 0});
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    if (ns <= 0) return;
    const timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
    ppoll(fds.data(), fds.size(), &ts, nullptr);
}

void RunLoop::run_realtime(Time end, const volatile std::sig_atomic_t &stop) {
    while (!stop && board_.now() < end) {
        sync_all();
        if (board_.now() - last_active_ < kActiveHold) {
            // Active: a slice once the wall clock has caught up with the
            // board, so the board is never more than one slice ahead of it;
            // a program's input ends the wait and is taken at once, but the
            // next slice still waits for the wall clock, however much input
            // comes.
            const auto ahead = wall_of(board_.now()) - Clock::now();
            machine().cpu.spin_while_waiting(true);  // a slice's hand-backs are part of the reply time
            if (ahead.count() <= 0) board_.run_for(std::min(kActiveSlice, end - board_.now()));
            else wait(ahead, false);
        } else {
            // Idle: sleep first, then bring the board up to the wall clock,
            // a wake's worth at a time so that a long stop (SIGSTOP, a loaded
            // machine) does not keep the links unlooked at.
            wait(std::chrono::nanoseconds(kIdleWake), false);
            machine().cpu.spin_while_waiting(false);
            const auto behind = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - wall_of(board_.now()));
            if (behind.count() > 0) board_.run_for(std::min({Time(behind.count()), kIdleWake, end - board_.now()}));
        }
    }
}

void RunLoop::run_max(Time end, const volatile std::sig_atomic_t &stop) {
    while (!stop && board_.now() < end) {
        sync_all();
        const auto wall = Clock::now();
        bool hold = false;
        for (const Link &l : links_)
            if (l.bridge->holding_output() && wall - l.read_at < kReaderPatience) hold = true;
        if (hold) {
            // A reader that reads is never outrun: the clock waits for it.
            wait(std::chrono::milliseconds(100), true);
            continue;
        }
        board_.run_for(std::min(kMaxSlice, end - board_.now()));
    }
}

}  // namespace sim
