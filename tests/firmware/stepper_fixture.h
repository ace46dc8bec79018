// The booted board with helpers for the stepper axes: chunks of command bytes
// on USART1, number commands confirmed with '+', and the step lines' edges.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <libopencm3/stm32/usart.h>

#include "core/log.h"
#include "fixture.h"
#include "probe/edge_recorder.h"
#include "stepper_motors.h"
#include "uart.h"

namespace sim::test {

class StepperTest : public BoardTest {
protected:
    // The bytes arrive as one chunk: the test stores them in USART1's receive
    // buffer from an interrupt, as the USART1 interrupt does with bytes that
    // come in while the main loop is busy. Returns the replies on USART1 until
    // the line has been quiet for `quiet`.
    std::string chunk(std::string_view bytes, Time quiet = 2 * kMs) {
        uart1_rec.clear();
        const std::string copy(bytes);
        board.inject_interrupt([copy] {
            for (char c : copy) fill_uart_RXbuff(USART1, static_cast<uint8_t>(c));
        });
        return wait_quiet(quiet);
    }

    // Everything the terminal receives until it has been quiet for `quiet`
    // (at most `timeout`), from what it held already.
    std::string wait_quiet(Time quiet = 2 * kMs, Time timeout = 5 * kSec) {
        const UartRecorder &t = uart1_rec;
        const Time end = board.now() + timeout;
        size_t seen = t.received().size();
        Time last = board.now();
        while (board.now() < end) {
            board.run_for(100 * kUs);
            if (t.received().size() != seen) {
                seen = t.received().size();
                last = board.now();
            } else if (board.now() - last >= quiet) {
                break;
            }
        }
        return t.received();
    }

    // A number command typed on the terminal, confirmed with '+' and applied
    // by a line feed, each part sent once the previous one has been answered:
    // bytes typed while the firmware is busy reach it as one chunk, and a '+'
    // in the chunk of its number is refused. Returns every reply, the
    // handler's output included; later motor reports are not waited for.
    std::string confirmed(char command, long value) {
        std::string typed(1, command);
        typed += std::to_string(value);
        typed += '\n';
        std::string r = exchange(typed);
        r += exchange("+");
        r += exchange("\n");
        return r;
    }
    // What confirmed() answers when the handler writes `handler_output`.
    static std::string confirmed_reply(char command, long value, const std::string &handler_output) {
        std::string r(1, command);
        r += std::to_string(value);
        r += "\n+";
        r += handler_output;
        r += '\n';
        return r;
    }

    // Runs until the terminal's text (since its last clear) contains `text`.
    bool run_until_received(const std::string &text, Time timeout) {
        return board.run_until([&] { return uart1_rec.received().find(text) != std::string::npos; }, timeout);
    }

    // The edges of a watched pin since the board was made.
    const EdgeRecorder &pin(char port, unsigned n) const {
        const auto it = recorders_.find({port, n});
        if (it == recorders_.end()) fatal("StepperTest: P%c%u is not watched; add it to the fixture's pins", port, n);
        return it->second;
    }
    // Times of the rising edges of a watched pin at or after `from`.
    std::vector<Time> rising_edges(char port, unsigned p, Time from = 0) const { return pin(port, p).rising(from); }
    std::vector<EdgeRecorder::Edge> edges_since(char port, unsigned p, Time from) const {
        return pin(port, p).since(from);
    }

private:
    // Recorders on the lines the stepper tests look at, attached before the
    // firmware starts: both step lines, the enable lines PE7..PE11 and the
    // stages' end switches.
    std::map<std::pair<char, unsigned>, EdgeRecorder> recorders_ = [this] {
        std::map<std::pair<char, unsigned>, EdgeRecorder> r;
        const std::pair<char, unsigned> watched[] = {{'C', 6},  {'D', 15}, {'E', 7}, {'E', 8}, {'E', 9}, {'E', 10},
                                                     {'E', 11}, {'C', 7},  {'C', 8}, {'C', 9}, {'A', 8}};
        for (const auto &[port, p] : watched) r.emplace(std::pair{port, p}, EdgeRecorder(board.gpio(port), p));
        return r;
    }();
};

}  // namespace sim::test
