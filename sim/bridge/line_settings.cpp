/*
 * Decodes the parts of a termios that matter to a serial line into a plain LineSettings value. The
 * c_cflag bits are translated directly, while the speed constant goes through a table. No state is
 * kept, so equal termios input gives equal results and callers can compare two results to detect a
 * change.
 */
#include "bridge/line_settings.h"

namespace sim {

LineSettings line_settings(const termios &t) {
    LineSettings s;
    s.baud = baud_of(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
    case CS5: s.data_bits = 5; break;
    case CS6: s.data_bits = 6; break;
    case CS7: s.data_bits = 7; break;
    // CSIZE is a mask of several bits, so the masked value is compared as a whole; what is left
    // here is CS8.
    default: s.data_bits = 8; break;
    }
    // CMSPAR turns odd into mark and even into space parity (the parity bit
    // is PARODD itself); without PARENB neither flag means anything.
    if (t.c_cflag & PARENB) {
        const bool odd = t.c_cflag & PARODD;
        s.parity = (t.c_cflag & CMSPAR) ? (odd ? 'M' : 'S') : (odd ? 'O' : 'E');
    } else {
        s.parity = 'N';
    }
    s.two_stop_bits = t.c_cflag & CSTOPB;
    s.hupcl = t.c_cflag & HUPCL;
    s.clocal = t.c_cflag & CLOCAL;
    return s;
}

uint32_t baud_of(speed_t speed) {
    static const struct {
        speed_t code;
        uint32_t baud;
    } table[] = {
        {B50, 50}, {B75, 75}, {B110, 110}, {B134, 134}, {B150, 150}, {B200, 200}, {B300, 300},
        {B600, 600}, {B1200, 1200}, {B1800, 1800}, {B2400, 2400}, {B4800, 4800}, {B9600, 9600},
        {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
        {B460800, 460800}, {B500000, 500000}, {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000},
        {B1152000, 1152000}, {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000},
        {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
    };
    // A speed constant is a code that need not equal its rate, hence the search instead of a cast.
    for (const auto &e : table)
        if (e.code == speed) return e.baud;
    return 0;
}

}  // namespace sim
