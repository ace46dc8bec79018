#include "bridge/run_loop.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "core/machine.h"

namespace sim {

RunLoop::RunLoop(Board &board, std::vector<PtyBridge *> links, Speed speed) : board_(board), speed_(speed) {
    for (PtyBridge *b : links) links_.push_back({b, b->activity(), b->delivered(), Clock::now()});
    // A pty nobody holds open reports hang-up on its master at once, so the
    // master cannot be polled for an open; the slave device's open and close
    // events can. Without inotify an open is seen at the next idle wake.
    watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd_ < 0)
        std::fprintf(stderr, "board-sim: cannot watch the links' opens: %s; they are seen within %llu ms\n",
                     std::strerror(errno), (unsigned long long)(kIdleWake / kMs));
    else
        for (const Link &l : links_)
            if (inotify_add_watch(watch_fd_, l.bridge->slave_name().c_str(), IN_OPEN | IN_CLOSE) < 0)
                std::fprintf(stderr, "board-sim: cannot watch %s for opens: %s; they are seen within %llu ms\n",
                             l.bridge->link().c_str(), std::strerror(errno), (unsigned long long)(kIdleWake / kMs));
}

RunLoop::~RunLoop() {
    if (watch_fd_ >= 0) close(watch_fd_);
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
        if (!l.bridge->attached()) continue;  // its master reports hang-up: watched through inotify
        short events = for_room_only ? 0 : POLLIN;
        if (l.bridge->holding_output()) events |= POLLOUT;
        if (events) fds.push_back({l.bridge->poll_fd(), events, 0});
    }
    if (watch_fd_ >= 0 && !for_room_only) fds.push_back({watch_fd_, POLLIN, 0});
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    if (ns <= 0) return;
    const timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
    ppoll(fds.data(), fds.size(), &ts, nullptr);
    drain_watch();
}

void RunLoop::drain_watch() {
    if (watch_fd_ < 0) return;
    char buf[4096];
    while (read(watch_fd_, buf, sizeof buf) > 0) {
    }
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
        drain_watch();  // nothing waits on it at full speed; keep its queue empty
    }
}

}  // namespace sim
