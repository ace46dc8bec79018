// A booted board with a terminal on USART1, a recorder of what the terminal
// hears, and helpers to talk to it.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "board/board.h"
#include "probe/uart_recorder.h"

namespace sim::test {

class BoardTest : public ::testing::Test {
protected:
    // Lets the firmware start: the clock tree settles within a few ms.
    void SetUp() override { board.run_for(20 * kMs); }

    // Sends bytes on USART1 and returns everything the firmware answered
    // until the line has been quiet for `quiet` (or `timeout` passed).
    std::string exchange(std::string_view bytes, Time quiet = 2 * kMs, Time timeout = 2 * kSec) {
        UartRecorder &t = uart1_rec;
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

    Board board;
    // Everything USART1's terminal heard since start-up or the last clear().
    UartRecorder uart1_rec{board.uart1()};
};

}  // namespace sim::test
