// A seeded storm on the shutter: 'o', 'c', 'r' and 't' at random moments on
// both links, with the power stage's faults set and cleared at random times,
// judged from the drive line's edges alone. Shared by the firmware test (a
// short storm) and bench/shutter-storm (thousands of virtual seconds).
//
// The board must have the USB port open and USART1's terminal at the host's
// 9600 8N1. Edges and replies are looked at and dropped as the storm goes,
// so a long storm keeps its memory flat.
#pragma once
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "host/rig.h"
#include "powerhw.h"
#include "probe/edge_recorder.h"
#include "probe/uart_recorder.h"
#include "probe/usb_recorder.h"

namespace sim::test {

struct StormResult {
    uint64_t commands = 0, faults = 0, pulses = 0;
    Time shortest = ~Time(0), longest = 0;  // drive-low stretches
    uint64_t too_long = 0;   // longer than Shutter_delay + 50 us
    uint64_t too_short = 0;  // ended before Shutter_delay
    uint64_t wrong_state = 0;  // "wrong shutter state" reports
};

class ShutterStorm {
public:
    ShutterStorm(Rig &board, UsbRecorder &usb, UartRecorder &uart, uint32_t seed)
        : board_(board), usb_(usb), uart_(uart), rng_(seed), drive_(board.gpio('C'), 2) {}

    StormResult run(Time duration) {
        const Time end = board_.now() + duration;
        while (board_.now() < end) {
            board_.run_for(pick(0, 40) * kMs + pick(0, 999) * kUs);
            act();
            drain();
        }
        // Let the last chain end, then judge everything left.
        heal();
        board_.run_for(200 * kMs);
        drain();
        return r_;
    }

private:
    uint32_t pick(uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng_); }

    void act() {
        ShutterStage &st = board_.shutter_stage();
        const uint32_t what = pick(0, 99);
        if (what < 70) {
            static const char cmds[] = "occort";
            const char c = cmds[pick(0, sizeof cmds - 2)];
            if (pick(0, 1)) board_.usb_host().write(std::string(1, c));
            else board_.uart1().write(std::string(1, c));
            ++r_.commands;
            return;
        }
        ++r_.faults;
        // Each fault lasts a random while, then clears by itself.
        const Time clear_at = board_.now() + pick(1, 300) * kMs;
        switch (pick(0, 4)) {
        case 0:
            st.connect_source(false);
            board_.at(clear_at, [&st] { st.connect_source(true); });
            break;
        case 1:
            st.set_source_volts(double(pick(5, 23)));
            board_.at(clear_at, [&st] { st.set_source_volts(ShutterStage::kSourceVolts); });
            break;
        case 2:
            st.break_wire(true);
            board_.at(clear_at, [&st] { st.break_wire(false); });
            break;
        case 3:
            st.short_circuit(true);
            board_.at(clear_at, [&st] { st.short_circuit(false); });
            break;
        default:
            st.overheat(true);
            board_.at(clear_at, [&st] { st.overheat(false); });
            break;
        }
    }

    void heal() {
        ShutterStage &st = board_.shutter_stage();
        st.connect_source(true);
        st.set_source_volts(ShutterStage::kSourceVolts);
        st.break_wire(false);
        st.short_circuit(false);
        st.overheat(false);
    }

    // Judges the drive edges and the replies seen so far, then forgets them.
    void drain() {
        for (const EdgeRecorder::Edge &e : drive_.edges()) {
            if (!e.level) {
                low_since_ = e.t;
                low_ = true;
            } else if (low_) {
                low_ = false;
                const Time len = e.t - low_since_;
                ++r_.pulses;
                r_.shortest = std::min(r_.shortest, len);
                r_.longest = std::max(r_.longest, len);
                if (len > (Time(Shutter_delay) + 50) * kUs) ++r_.too_long;
                if (len < Time(Shutter_delay) * kUs) ++r_.too_short;
            }
        }
        drive_.clear();
        // A pulse still running counts from its start.
        if (low_) r_.longest = std::max(r_.longest, board_.now() - low_since_);
        count_reports(usb_tail_, usb_.received());
        count_reports(uart_tail_, uart_.received());
        usb_.clear_received();
        uart_.clear();
    }

    // Counts the reports in what a link sent since the last look; the tail
    // kept from the look before catches one split between the two.
    void count_reports(std::string &tail, const std::string &text) {
        static const std::string kWrong = "wrong shutter state";
        const std::string all = tail + text;
        for (size_t at = 0; (at = all.find(kWrong, at)) != std::string::npos; at += kWrong.size()) ++r_.wrong_state;
        tail = all.size() < kWrong.size() ? all : all.substr(all.size() - (kWrong.size() - 1));
    }

    Rig &board_;
    UsbRecorder &usb_;
    UartRecorder &uart_;
    std::mt19937 rng_;
    EdgeRecorder drive_;
    bool low_ = false;
    Time low_since_ = 0;
    std::string usb_tail_, uart_tail_;
    StormResult r_;
};

}  // namespace sim::test
