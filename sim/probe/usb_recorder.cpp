/*
 * Stays attached from construction to destruction, so the listener set must outlive the recorder.
 */
#include "probe/usb_recorder.h"

namespace sim {

UsbRecorder::UsbRecorder(UsbHostListeners &listeners) : listeners_(listeners) { listeners_.attach(this); }

UsbRecorder::~UsbRecorder() { listeners_.detach(this); }

std::string UsbRecorder::log_text() const {
    std::string s;
    // Each line, even the last, gets a newline; an empty log gives empty text.
    for (const std::string &l : log_) s += l + "\n";
    return s;
}

void UsbRecorder::clear() {
    transfers_.clear();
    log_.clear();
    received_.clear();
    notifications_.clear();
    serial_states_.clear();
}

}  // namespace sim
