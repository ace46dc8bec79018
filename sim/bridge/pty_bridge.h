// A serial port of the simulation offered as a pseudo-terminal: what a
// program does on the pty's slave becomes calls on the SerialPort.
//   open (hang-up gone from the master)  -> port.open() (retried until the
//                                           port can be opened)
//   termios change while open            -> port.set_line()
//   last close (hang-up on the master)   -> the termios diff first (picocom
//                                           restores its settings before it
//                                           closes), what the program wrote
//                                           and the port had no room for yet
//                                           as far as port.room() takes it
//                                           (the rest dropped and counted),
//                                           then port.close(); output not read
//                                           by then is discarded, so the next
//                                           program never sees it
//   bytes written                        -> port.write(), only as much as
//                                           port.room() takes: the rest waits
//                                           in the pty and holds the program
//   port output                          -> written to the master while a
//                                           program holds the port open;
//                                           dropped while nobody does
//   output the program does not read     -> port.throttle() with flow
//                                           control, else lost past a backlog
//   port notices                         -> on_notice, while a program holds
//                                           the port, once per run of the same
// States are sampled at every sync(), so an open and close between two
// samples is not seen. A pty keeps no record of the settings a byte was
// written under, and nothing in it waits for the master (tcdrain and close
// return at once): once another program has opened the slave, and until
// someone writes after that open, the bytes waiting go at the settings seen
// at the sync() before the open, and what the opener set applies after them.
// Settings changed and bytes written both between two samples otherwise go
// in the order of the sample: settings first.
#pragma once
#include <termios.h>

#include <cstdint>
#include <functional>
#include <string>

#include "bridge/line_settings.h"
#include "bridge/pty_link.h"
#include "host/serial_port.h"

namespace sim {

class PtyBridge {
public:
    // Creates the pty and the symlink (exits with a message if the path
    // exists and is not a symlink); `setup` gives the pty its first settings
    // (PtyLink's default: raw at 115200), which the port takes at once.
    PtyBridge(std::string link_path, SerialPort &port, const std::function<void(termios &)> &setup = {});
    ~PtyBridge();
    PtyBridge(const PtyBridge &) = delete;
    PtyBridge &operator=(const PtyBridge &) = delete;

    // Samples the slave's state and moves bytes; call it between slices.
    void sync();
    // The master, for poll() while a program is attached (-1 otherwise: a pty
    // nobody holds open reports hang-up at once).
    int poll_fd() const { return attached_ ? pty_.master() : -1; }
    // Readable when a program opens, closes or writes to the slave (-1 if it
    // cannot be watched).
    int watch_fd() const { return pty_.watch_fd(); }
    // A program held the slave open at the last sync().
    bool attached() const { return attached_; }
    // Output for an attached program that the pty had no room for: the
    // program has not read what came before.
    bool holding_output() const { return attached_ && open_ && !to_program_.empty(); }
    // Grows with every byte moved either way and every open, close and
    // termios change: a run loop compares it to see whether anything happens.
    uint64_t activity() const { return activity_; }
    // Bytes the program has been handed so far.
    uint64_t delivered() const { return delivered_; }
    // Bytes programs wrote before they closed that the port had no room for.
    uint64_t dropped() const { return dropped_; }
    const std::string &link() const { return pty_.link(); }
    const std::string &slave_name() const { return pty_.slave_name(); }
    void remove_link() { pty_.remove_link(); }

    // fn(text) for each of the port's notices worth showing, and for bytes
    // dropped at a close.
    void on_notice(std::function<void(const std::string &)> fn) { notice_ = std::move(fn); }

private:
    void deliver(std::string_view bytes);
    void flush_to_program();
    void apply(const LineSettings &now);
    void move_to_port(const LineSettings &now, size_t budget);
    void program_closed(const LineSettings &now);

    SerialPort &port_;
    PtyLink pty_;
    bool attached_ = false;  // a program holds the slave open
    bool open_ = false;      // the port took the open
    bool hung_up_ = false;   // the device went away under the program's open
    LineSettings last_;
    size_t held_ = 0;  // bytes at the head of the pty written at last_, before settings made since
    bool open_unwritten_ = false;  // the slave was opened, and nobody has written since
    std::string to_program_;  // port output the pty has not taken yet
    std::string last_notice_;
    uint64_t activity_ = 0, delivered_ = 0, dropped_ = 0;
    bool stale_ = false;  // output for nobody that could not be discarded
    std::function<void(const std::string &)> notice_;
};

}  // namespace sim
