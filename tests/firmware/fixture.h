// A booted board with a terminal on USART1, a recorder of what the terminal
// hears, and helpers to talk to it.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash.h"
#include "host/rig.h"
#include "probe/uart_recorder.h"

namespace sim::test {

// The default calibration record as the firmware writes it on its first start,
// byte for byte: magic 5A A5 55 AA, multipliers, divisors.
inline std::vector<uint8_t> default_record_bytes() {
    const uint32_t words[21] = {0xAA55A55A, 100000, 100000, 100000, 100000, 100000, 100000, 100000, 100000, 26, 2,
                                1,          1,      1,      1,      1,      1,      1,      1,      25, 7};
    std::vector<uint8_t> b;
    for (uint32_t w : words)
        for (int k = 0; k < 4; ++k) b.push_back(uint8_t(w >> (8 * k)));
    return b;
}

inline uint32_t flash_block_address() { return uint32_t(reinterpret_cast<uintptr_t>(Stored_Data)); }

inline void load_default_record(Rig &board) {
    const std::vector<uint8_t> rec = default_record_bytes();
    board.flash().load(flash_block_address(), rec.data(), uint32_t(rec.size()));
}

// Sends bytes on USART1's terminal and returns everything `t` (a recorder
// on that terminal) heard from the firmware until the line has been quiet
// for `quiet` (or `timeout` passed).
inline std::string uart1_exchange(Rig &board, UartRecorder &t, std::string_view bytes, Time quiet, Time timeout) {
    t.clear();
    board.uart1().write(bytes);
    const Time end = board.now() + timeout;
    // Not quiet before every byte sent has reached the firmware (a frame
    // at 115200 8N1 lasts 87 us).
    const Time input_end = board.now() + bytes.size() * 90 * kUs;
    size_t seen = 0;
    Time last_change = board.now();
    while (board.now() < end) {
        board.run_for(100 * kUs);
        if (t.received().size() != seen) {
            seen = t.received().size();
            last_change = board.now();
        } else if (board.now() >= input_end && board.now() - last_change >= quiet) {
            break;
        }
    }
    return t.received();
}

class BoardTest : public ::testing::Test {
protected:
    // Lets the firmware start: the clock tree settles within a few ms. The
    // device has started before and holds its calibration record (a fresh one
    // would first stall 42 ms writing it: see fresh_device()).
    void SetUp() override {
        if (!fresh_device()) load_default_record(board);
        board.run_for(20 * kMs);
    }
    // True for tests of a freshly programmed device (all-zero calibration block).
    virtual bool fresh_device() const { return false; }

    // Sends bytes on USART1 and returns everything the firmware answered
    // until the line has been quiet for `quiet` (or `timeout` passed).
    std::string exchange(std::string_view bytes, Time quiet = 2 * kMs, Time timeout = 2 * kSec) {
        return uart1_exchange(board, uart1_rec, bytes, quiet, timeout);
    }

    Rig board;
    // Everything USART1's terminal heard since start-up or the last clear().
    UartRecorder uart1_rec{board.uart1()};
};

}  // namespace sim::test
