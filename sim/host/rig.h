// The instrument on the bench: the board with what sits at the far ends of
// its two cables, the terminal on USART1's line and the computer on the USB
// cable. The Board is what is soldered to the chip and knows nothing of
// either; the rig attaches them before the firmware's first instruction runs
// (the firmware runs only inside run_for()). board-sim, the scenarios and the
// tests build one of these.
#pragma once
#include "board/board.h"
#include "host/uart_terminal.h"
#include "host/usb_host.h"

namespace sim {

class Rig : public Board {
public:
    Rig();

    // The far end of USART1 (PA9/PA10): a terminal at 115200 8N1 until changed.
    UartTerminal &uart1() { return uart1_; }
    // The computer on the USB cable (a Linux host with cdc-acm). The cable
    // is unplugged until usb_host().plug().
    UsbHost &usb_host() { return usb_host_; }

private:
    UartTerminal uart1_{chip().usart(1)};
    UsbHost usb_host_{chip().usb()};
};

}  // namespace sim
