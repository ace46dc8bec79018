#include "board/board.h"

int firmware_main();  // the firmware's main(), renamed in the simulator build

namespace sim {

Board::Board(const Scenario &) {
    machine().cpu.start(firmware_main);
}

void Board::run_for(Time d) { machine().cpu.run_until(now() + d); }

bool Board::run_until(const std::function<bool()> &pred, Time timeout, Time step) {
    const Time end = now() + timeout;
    while (!pred()) {
        if (now() >= end) return false;
        machine().cpu.run_until(std::min(end, now() + step));
    }
    return true;
}

}  // namespace sim
