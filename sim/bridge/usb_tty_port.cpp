#include "bridge/usb_tty_port.h"

namespace sim {

namespace {

// Bytes the host may hold for the device before the program's writes wait in
// the pty (cdc-acm's 16 write URBs of 1280 bytes).
constexpr size_t kHostWriteRoom = 16 * 1280;

}  // namespace

void UsbTtyPort::fresh_termios(termios &t) {
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | HUPCL | CLOCAL;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN | ECHOCTL | ECHOKE;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
}

UsbHost::Termios UsbTtyPort::to_host(const LineSettings &s) {
    UsbHost::Termios h;
    h.baud = s.baud;
    h.csize = s.data_bits;
    h.cstopb = s.two_stop_bits;
    h.parenb = s.parity != 'N';
    h.parodd = s.parity == 'O' || s.parity == 'M';
    h.cmspar = s.parity == 'M' || s.parity == 'S';
    h.hupcl = s.hupcl;
    h.clocal = s.clocal;
    return h;
}

size_t UsbTtyPort::room() const {
    const size_t pending = host_.write_pending();
    return pending < kHostWriteRoom ? kHostWriteRoom - pending : 0;
}

}  // namespace sim
