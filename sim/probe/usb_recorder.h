// Records what a USB host reports while it is attached: control transfers and
// bus resets, log lines, the bytes the tty received, notification packets and
// SERIAL_STATE values, each in the order it happened. For tests and traces;
// it grows with what it hears, so clear() it on a long run.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/usb_host.h"
#include "host/usb_host_listener.h"

namespace sim {

class UsbRecorder : public UsbHostListener {
public:
    // Attaches to the host (or to one layer's listeners) until destroyed.
    explicit UsbRecorder(UsbHost &host) : UsbRecorder(host.listeners()) {}
    explicit UsbRecorder(UsbHostListeners &listeners);
    ~UsbRecorder() override;
    UsbRecorder(const UsbRecorder &) = delete;
    UsbRecorder &operator=(const UsbRecorder &) = delete;

    const std::vector<UsbTransfer> &transfers() const { return transfers_; }
    const std::vector<std::string> &log() const { return log_; }
    // The log as one text, a line each (for a failing test's message).
    std::string log_text() const;
    const std::string &received() const { return received_; }
    void clear_received() { received_.clear(); }
    const std::vector<std::vector<uint8_t>> &notifications() const { return notifications_; }
    const std::vector<uint16_t> &serial_states() const { return serial_states_; }
    void clear();

    void transfer(const UsbTransfer &t) override { transfers_.push_back(t); }
    void log_line(const std::string &line) override { log_.push_back(line); }
    void received(std::string_view bytes) override { received_.append(bytes); }
    void notification(const std::vector<uint8_t> &packet) override { notifications_.push_back(packet); }
    void serial_state(uint16_t state) override { serial_states_.push_back(state); }

private:
    UsbHostListeners &listeners_;
    std::vector<UsbTransfer> transfers_;
    std::vector<std::string> log_;
    std::string received_;
    std::vector<std::vector<uint8_t>> notifications_;
    std::vector<uint16_t> serial_states_;
};

}  // namespace sim
