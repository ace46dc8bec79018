// The line settings a program asks for on a serial device, decoded from its
// termios once for every link: the USB port's cdc-acm tty and the terminal on
// USART1 both take them in this form (LineSettings, with SerialPort).
#pragma once
#include <termios.h>

#include <cstdint>

#include "host/serial_port.h"

namespace sim {

LineSettings line_settings(const termios &t);

// The rate of a termios speed constant in bit/s (0 for B0 and unknown ones).
uint32_t baud_of(speed_t speed);

}  // namespace sim
