// The line settings a program asks for on a serial device, decoded from its
// termios once for every link: the USB port's cdc-acm tty and the terminal on
// USART1 both take them in this form.
#pragma once
#include <termios.h>

#include <cstdint>

namespace sim {

struct LineSettings {
    uint32_t baud = 9600;        // output speed in bit/s; 0 for B0 (hang up) and unknown constants
    unsigned data_bits = 8;      // CSIZE: 5..8
    char parity = 'N';           // PARENB off: 'N'; PARODD: 'O', else 'E'; with CMSPAR 'M' or 'S'
    bool two_stop_bits = false;  // CSTOPB
    bool hupcl = true;           // the modem lines drop on the last close
    bool clocal = true;          // modem status lines are ignored
    bool operator==(const LineSettings &) const = default;
};

LineSettings line_settings(const termios &t);

// The rate of a termios speed constant in bit/s (0 for B0 and unknown ones).
uint32_t baud_of(speed_t speed);

}  // namespace sim
