/*
 * Writes USB traffic to a pcap capture that common packet analysers can open. The constructor
 * creates the file and its global header; after that each submitted or completed URB becomes one
 * record, built in memory by record() and handed to write(). Each write is flushed, so the file
 * can be read while the simulation runs. After a failed write the file is closed and f_ is null,
 * which turns later calls into no-ops.
 */
#include "bridge/usb_pcap.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/log.h"

namespace sim {

namespace {

constexpr uint32_t kLinktypeUsbLinuxMmapped = 220;
constexpr uint32_t kSnaplen = 0x40000;
constexpr uint16_t kBus = 1;
constexpr uint32_t kUrbDirIn = 0x0200;  // URB_DIR_IN in transfer_flags

// Emits the low byte first whatever the host's order; T fixes the field width, so put<uint16_t>(b,
// 1) appends 01 00.
template <class T>
void put(std::vector<uint8_t> &b, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) b.push_back(uint8_t(uint64_t(v) >> (8 * i)));
}

}  // namespace

UsbPcap::UsbPcap(const std::string &path) : path_(path) {
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_) {
        std::fprintf(stderr, "board-sim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(2);
    }
    // pcap file header, microsecond timestamps.
    std::vector<uint8_t> h;
    put<uint32_t>(h, 0xA1B2C3D4);
    put<uint16_t>(h, 2);
    put<uint16_t>(h, 4);
    put<int32_t>(h, 0);
    put<uint32_t>(h, 0);
    put<uint32_t>(h, kSnaplen);
    put<uint32_t>(h, kLinktypeUsbLinuxMmapped);
    write(h);
}

UsbPcap::~UsbPcap() {
    if (f_ && std::fclose(f_) != 0) output_error(path_, errno);
}

void UsbPcap::write(const std::vector<uint8_t> &bytes) {
    if (!f_) return;
    if (std::fwrite(bytes.data(), 1, bytes.size(), f_) == bytes.size() && std::fflush(f_) == 0) return;
    // Saved first, since fclose() may overwrite errno; clearing f_ keeps the destructor from
    // closing the file again.
    const int err = errno;
    std::fclose(f_);
    f_ = nullptr;
    output_error(path_, err);
}

void UsbPcap::urb_submitted(const UsbUrb &urb, Time t) { record(urb, t, true); }
void UsbPcap::urb_completed(const UsbUrb &urb, Time t) { record(urb, t, false); }

void UsbPcap::record(const UsbUrb &urb, Time t, bool submit) {
    // What usbmon captures: the setup packet with a control submission, the
    // data of OUT URBs at submission and of IN URBs at completion.
    const bool in = urb.in();
    const bool with_data = submit ? !in && !urb.data.empty() : in && !urb.data.empty();
    const bool with_setup = submit && urb.has_setup;
    // A submission gives the length asked for, a completion what was moved: the bytes received for
    // IN, the full length for a successful OUT, 0 for a failed one.
    const uint32_t length = submit ? urb.length : uint32_t(in ? urb.data.size() : urb.status == 0 ? urb.length : 0);
    std::vector<uint8_t> p;
    put<uint64_t>(p, urb.id);
    p.push_back(submit ? 'S' : 'C');
    p.push_back(uint8_t(urb.type));
    p.push_back(urb.ep);
    p.push_back(urb.devnum);
    put<uint16_t>(p, kBus);
    // In both flag bytes 0 means present; any other character says why nothing is there.
    p.push_back(with_setup ? 0 : '-');
    p.push_back(with_data ? 0 : (in ? '<' : '>'));
    put<int64_t>(p, int64_t(t / kSec));
    // The remainder is taken before the division: 2.5 s gives 2 and 500000.
    put<int32_t>(p, int32_t(t % kSec / kUs));
    put<int32_t>(p, submit ? usb_status::kEINPROGRESS : urb.status);
    put<uint32_t>(p, length);
    put<uint32_t>(p, with_data ? uint32_t(urb.data.size()) : 0);
    for (size_t i = 0; i < 8; ++i) p.push_back(with_setup ? urb.setup[i] : 0);
    put<int32_t>(p, urb.type == UsbUrb::Type::Interrupt ? int32_t(urb.interval) : 0);
    put<int32_t>(p, 0);  // start_frame
    put<uint32_t>(p, in ? kUrbDirIn : 0);
    put<uint32_t>(p, 0);  // ndesc
    if (with_data) p.insert(p.end(), urb.data.begin(), urb.data.end());

    std::vector<uint8_t> r;
    put<uint32_t>(r, uint32_t(t / kSec));
    put<uint32_t>(r, uint32_t(t % kSec / kUs));
    // The captured and original lengths are equal because data is never cut; both include the
    // 64-byte usbmon header.
    put<uint32_t>(r, uint32_t(p.size()));
    put<uint32_t>(r, uint32_t(p.size()));
    if (!f_) return;
    r.insert(r.end(), p.begin(), p.end());
    write(r);
    ++records_;
}

}  // namespace sim
