// Writes the USB host's URBs as a Linux usbmon capture: a pcap file with link
// type LINKTYPE_USB_LINUX_MMAPPED (220), one record per URB submission and
// completion, each a 64-byte usbmon header (the layout of struct
// usbmon_packet in Documentation/usb/usbmon.rst, host byte order) followed by
// the data captured. Wireshark and tshark decode it as a capture of usbmon
// on bus 1.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "host/usb_urb.h"

namespace sim {

class UsbPcap : public UsbMonitor {
public:
    // Creates (truncates) the file; exits with a message if that fails. A
    // write that fails later is an output error (core/log.h), and the
    // capture ends there.
    explicit UsbPcap(const std::string &path);
    ~UsbPcap() override;
    UsbPcap(const UsbPcap &) = delete;
    UsbPcap &operator=(const UsbPcap &) = delete;

    void urb_submitted(const UsbUrb &urb, Time t) override;
    void urb_completed(const UsbUrb &urb, Time t) override;
    uint64_t records() const { return records_; }

private:
    void record(const UsbUrb &urb, Time t, bool submit);
    void write(const std::vector<uint8_t> &bytes);

    std::string path_;
    std::FILE *f_ = nullptr;
    uint64_t records_ = 0;
};

}  // namespace sim
