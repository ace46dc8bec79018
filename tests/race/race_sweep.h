// The race sweep: a command is sent, and while the main loop handles it an
// interrupt is delivered before its N-th access to a volatile object (the
// race build's preemption points, sim/race/), for every N from the start of
// the main-loop pass that takes the command in to the start of the next one.
// Each delivery is checked against the reply of a run without it: nothing
// lost, duplicated or reordered.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "host/rig.h"
#include "race/volatile_observer.h"

namespace sim::test {

// Counts the firmware's volatile accesses at thread level from a start point
// (the first access to `marker` for which the start condition holds; that
// access is number 0) and calls `deliver` before access number n. The pass
// ends at a read of the marker where the condition no longer holds.
class VolatileSweepProbe : public VolatileObserver {
public:
    VolatileSweepProbe() { attach_volatile_observer(this); }
    ~VolatileSweepProbe() override { attach_volatile_observer(nullptr); }
    VolatileSweepProbe(const VolatileSweepProbe &) = delete;
    VolatileSweepProbe &operator=(const VolatileSweepProbe &) = delete;

    void arm(const volatile void *marker, std::function<bool()> start, unsigned n, std::function<void()> deliver) {
        marker_ = reinterpret_cast<uintptr_t>(marker);
        start_ = std::move(start);
        n_ = n;
        deliver_ = std::move(deliver);
        counting_ = delivered_ = delivered_masked_ = false;
        count_ = pass_length_ = 0;
    }
    bool started() const { return counting_; }
    bool delivered() const { return delivered_; }
    // Delivered where PRIMASK was set: the interrupt waited for the unmasking.
    bool delivered_masked() const { return delivered_masked_; }
    // Accesses from the start to the next read of the marker without the start
    // condition (0 until then).
    unsigned pass_length() const { return pass_length_; }

    void volatile_access(const VolatileAccess &a) override {
        if (a.in_handler) return;
        if (!counting_) {
            if (a.addr != marker_ || !start_()) return;
            counting_ = true;
        } else if (a.addr == marker_ && !a.write && !pass_length_ && !start_()) {
            pass_length_ = count_;
        }
        if (count_ == n_ && deliver_) {
            machine().cpu.outside_change();
            deliver_();
            delivered_ = true;
            delivered_masked_ = machine().cpu.primask() != 0;
        }
        ++count_;
    }

private:
    uintptr_t marker_ = 0;
    std::function<bool()> start_;
    std::function<void()> deliver_;
    unsigned n_ = 0, count_ = 0, pass_length_ = 0;
    bool counting_ = false, delivered_ = false, delivered_masked_ = false;
};

// One critical stretch of the firmware to sweep.
struct SweepCase {
    const volatile void *marker;         // read once per main-loop pass
    std::function<bool()> command_in;    // at the marker: the command has been taken in
    std::function<void()> send;          // sends the command
    std::function<void()> clear;         // forgets what the links received
    std::function<std::string()> output; // what the link of the command received
    Time quiet;                          // the reply is over after this long without a byte
    // The firmware's count of output bytes it dropped on the link (and said so).
    std::function<uint32_t()> dropped;
    std::function<void()> deliver;       // makes the interrupt pending (or injects it)
    // The host has stopped reading: the reply itself is dropped (and counted).
    bool reply_dropped = false;
    // Whether `out` is right for a run whose reply without the interrupt was
    // `reply`, with `dropped` bytes dropped and counted meanwhile beyond those
    // of the reply alone.
    std::function<::testing::AssertionResult(const std::string &reply, const std::string &out, uint32_t dropped)> check;
};

struct SweepResult {
    std::string reply;                  // the reply without an interrupt
    uint32_t reply_dropped = 0;         // the bytes it dropped and counted
    unsigned points = 0;                // values of N swept
    unsigned masked_points = 0;         // of which inside a masked section
    std::vector<std::string> failures;  // one line per N that went wrong
};

// Runs until `output` has not changed for `quiet` (at most `timeout`).
inline void run_until_quiet(Rig &board, const std::function<std::string()> &output, Time quiet,
                            Time timeout = 500 * kMs) {
    const Time end = board.now() + timeout;
    size_t seen = output().size();
    Time last = board.now();
    while (board.now() < end && board.now() - last < quiet) {
        board.run_for(100 * kUs);
        if (output().size() != seen) {
            seen = output().size();
            last = board.now();
        }
    }
}

inline SweepResult sweep(Rig &board, const SweepCase &c) {
    VolatileSweepProbe probe;
    SweepResult r;
    uint32_t dropped = 0;
    auto once = [&](unsigned n, std::function<void()> deliver) {
        c.clear();
        const uint32_t dropped_before = c.dropped();
        probe.arm(c.marker, c.command_in, n, std::move(deliver));
        c.send();
        EXPECT_TRUE(board.run_until([&] { return probe.pass_length() != 0; }, 200 * kMs))
            << "the main loop never took the command in";
        run_until_quiet(board, c.output, c.quiet);
        dropped = c.dropped() - dropped_before;
        return c.output();
    };
    r.reply = once(~0u, nullptr);
    r.reply_dropped = dropped;
    if (c.reply_dropped) EXPECT_GT(dropped, 0u) << "the reply was not dropped";
    else EXPECT_EQ(dropped, 0u) << "the reply alone lost bytes";
    const unsigned passes = probe.pass_length();
    for (unsigned n = 0; n <= passes; ++n) {
        const std::string out = once(n, c.deliver);
        ++r.points;
        r.masked_points += probe.delivered_masked();
        if (!probe.delivered()) {
            r.failures.push_back("N=" + std::to_string(n) + ": not delivered");
            continue;
        }
        if (const auto ok = c.check(r.reply, out, dropped - r.reply_dropped); !ok) r.failures.push_back("N=" + std::to_string(n) + ": " + ok.message());
    }
    return r;
}

// The text of a run: printable, with control bytes escaped.
inline std::string shown(const std::string &s) {
    std::string o;
    for (char ch : s) {
        if (ch == '\n') o += "\\n";
        else if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(ch));
            o += b;
        } else o += ch;
    }
    return o;
}

// `out` is `reply` with `insert` put in at one place, whole or, where the
// firmware dropped and counted its last `dropped` bytes, the rest of it.
inline ::testing::AssertionResult with_inserted(const std::string &reply, const std::string &insert,
                                                const std::string &out, uint32_t dropped = 0) {
    if (dropped <= insert.size()) {
        const std::string part = insert.substr(0, insert.size() - dropped);
        if (out.size() == reply.size() + part.size()) {
            for (size_t k = 0; k <= reply.size(); ++k)
                if (out.compare(0, k, reply, 0, k) == 0 && out.compare(k, part.size(), part) == 0 &&
                    out.compare(k + part.size(), std::string::npos, reply, k) == 0)
                    return ::testing::AssertionSuccess();
        }
    }
    return ::testing::AssertionFailure() << "\"" << shown(out) << "\" is not \"" << shown(reply) << "\" with \""
                                         << shown(insert) << "\" in it (" << dropped << " bytes dropped)";
}

inline ::testing::AssertionResult same(const std::string &expected, const std::string &out, uint32_t dropped) {
    if (out == expected && dropped == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << shown(out) << "\" instead of \"" << shown(expected) << "\" ("
                                         << dropped << " bytes dropped)";
}

}  // namespace sim::test
