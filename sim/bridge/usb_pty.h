// /dev/ttyACM0 as a pseudo-terminal: what a program does on the pty's slave
// becomes what Linux's cdc-acm would send to the device.
//   open (hang-up gone from the master)  -> UsbHost::open(): DTR/RTS, reads
//   termios change while open            -> UsbHost::set_termios(): line coding, B0
//   last close (hang-up on the master)   -> the termios diff first (picocom
//                                           restores its settings before it
//                                           closes), then UsbHost::close()
//   bytes written                        -> bulk OUT (read only while the host
//                                           has room: the program is held back)
//   bytes the host received              -> written to the master while open;
//                                           a full pty throttles the host.
// The pty starts with a fresh ttyACM's termios (9600 8N1, HUPCL, CLOCAL,
// canonical mode with echo), so a program sees what /dev/ttyACM0 shows. A pty
// forces CS8 and no parity: data bits and parity always reach the device as
// 8 and none. States are sampled at every sync(), so an open and close
// between two samples is not seen.
#pragma once
#include <termios.h>

#include <string>

#include "board/usb_host.h"
#include "bridge/pty_link.h"

namespace sim {

class UsbPtyLink {
public:
    // Creates the pty and the symlink (exits with a message if the path exists
    // and is not a symlink).
    UsbPtyLink(std::string link_path, UsbHost &host);
    ~UsbPtyLink();
    UsbPtyLink(const UsbPtyLink &) = delete;
    UsbPtyLink &operator=(const UsbPtyLink &) = delete;

    // Samples the slave's state and moves bytes; call it between slices.
    void sync();
    // The master, for poll() while a program is attached (-1 otherwise: a pty
    // nobody holds open reports hang-up at once).
    int poll_fd() const { return attached_ ? pty_.master() : -1; }
    const std::string &link() const { return pty_.link(); }
    const std::string &slave_name() const { return pty_.slave_name(); }
    void remove_link() { pty_.remove_link(); }

private:
    static UsbHost::Termios to_host(const termios &t);

    UsbHost &host_;
    PtyLink pty_;
    bool attached_ = false;  // a program holds the slave open
    bool host_open_ = false;  // open() was passed on to the host
    UsbHost::Termios last_{};
    std::string to_program_;
};

}  // namespace sim
