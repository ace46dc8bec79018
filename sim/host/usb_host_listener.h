// What the USB host tells whoever listens, as it happens: completed control
// transfers and bus resets, dmesg-like log lines, the bytes the tty received,
// and the notification packets of the device's interrupt endpoint (with the
// SERIAL_STATE values decoded from them). The host keeps none of it; a probe
// (UsbRecorder) or board-sim's log printer attaches to hear it.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/machine.h"

namespace sim {

// A completed control transfer or a bus reset.
struct UsbTransfer {
    Time at = 0;  // completion (resets: when they start)
    bool reset = false;
    std::array<uint8_t, 8> setup{};
    std::vector<uint8_t> data;  // the OUT data sent, or the IN data received
    int status = 0;             // as the submitter saw it
    uint8_t address = 0;
    uint8_t request_type() const { return setup[0]; }
    uint8_t request() const { return setup[1]; }
    uint16_t value() const { return uint16_t(setup[2] | setup[3] << 8); }
    uint16_t index() const { return uint16_t(setup[4] | setup[5] << 8); }
    uint16_t length() const { return uint16_t(setup[6] | setup[7] << 8); }
};

class UsbHostListener {
public:
    virtual ~UsbHostListener() = default;
    virtual void transfer(const UsbTransfer &) {}
    // A log line with its "[seconds.micros]" time stamp.
    virtual void log_line(const std::string &) {}
    virtual void received(std::string_view) {}
    virtual void notification(const std::vector<uint8_t> &) {}
    virtual void serial_state(uint16_t) {}
};

// The listeners attached to one host; each layer reports through it.
class UsbHostListeners {
public:
    void attach(UsbHostListener *l) {
        if (std::find(list_.begin(), list_.end(), l) == list_.end()) list_.push_back(l);
    }
    void detach(UsbHostListener *l) { list_.erase(std::remove(list_.begin(), list_.end(), l), list_.end()); }

    void transfer(const UsbTransfer &t) const {
        for (UsbHostListener *l : list_) l->transfer(t);
    }
    // Stamps the line with the virtual time, as dmesg does, and traces it.
    void log(const std::string &line) const {
        trace("usb host: %s", line.c_str());
        if (list_.empty()) return;
        const Time t = machine().sched.now();
        const std::string stamped = strprintf("[%5llu.%06llu] %s", (unsigned long long)(t / kSec),
                                              (unsigned long long)(t % kSec / kUs), line.c_str());
        for (UsbHostListener *l : list_) l->log_line(stamped);
    }
    void received(std::string_view bytes) const {
        for (UsbHostListener *l : list_) l->received(bytes);
    }
    void notification(const std::vector<uint8_t> &packet) const {
        for (UsbHostListener *l : list_) l->notification(packet);
    }
    void serial_state(uint16_t state) const {
        for (UsbHostListener *l : list_) l->serial_state(state);
    }

private:
    std::vector<UsbHostListener *> list_;
};

}  // namespace sim
