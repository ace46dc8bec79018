#include "host/usb_core.h"

#include <utility>

#include "core/log.h"
#include "core/machine.h"

namespace sim {

namespace {

// Converts one UTF-16 code unit at a time, so a character outside the basic plane, stored as a
// surrogate pair, becomes two question marks.
std::string ascii(const std::u16string &s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? char(c) : '?');
    return out;
}

}  // namespace

UsbCore::UsbCore(UsbHcd &hcd, const UsbHostListeners &events) : hcd_(hcd), events_(events) {}

// --- The cable ----------------------------------------------------------------------

void UsbCore::plug() {
    if (plugged_) return;
    plugged_ = true;
    failed_ = false;
    hcd_.connect();
    tasks_.start(connect(epoch_));
}

void UsbCore::unplug() {
    if (!plugged_) return;
    plugged_ = false;
    // Coroutines of the old connection may still be waiting. The epoch moves on before the
    // controller and the driver are told, so a coroutine that resumes from here on finds its own
    // epoch stale and leaves the state alone.
    ++epoch_;
    if (bound_ || address_) note(strprintf("usb 1-1: USB disconnect, device number %u", address_));
    hcd_.disconnect();
    // The driver is told even if its probe has not finished or has failed, since bound_ is not
    // checked here.
    if (driver_) driver_->disconnect();
    bound_ = false;
    address_ = 0;
    connecting_ = false;
}

// --- Control messages (message.c, devio.c) -------------------------------------------

UsbCore::ControlAwait UsbCore::control(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                       uint16_t length, std::vector<uint8_t> out) {
    // Bit 7 of the request type gives the direction: set, the URB goes to endpoint 0x80 and out is
    // ignored; clear, out becomes the data stage. The 16-bit fields go low byte first, so value
    // 0x0100 becomes the bytes 00 01. Nothing is submitted here, the caller has to co_await the
    // result.
    auto urb = std::make_shared<UsbUrb>();
    urb->type = UsbUrb::Type::Control;
    urb->ep = (type & 0x80) ? 0x80 : 0x00;
    urb->has_setup = true;
    urb->setup = {type, request, uint8_t(value), uint8_t(value >> 8), uint8_t(index), uint8_t(index >> 8),
                  uint8_t(length), uint8_t(length >> 8)};
    urb->length = length;
    if (!(type & 0x80)) urb->data = std::move(out);
    return ControlAwait{&hcd_, std::move(urb)};
}

void UsbCore::control_request(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                              std::vector<uint8_t> out, std::function<void(int, std::vector<uint8_t>)> done) {
    const std::array<uint8_t, 8> setup = {type, request, uint8_t(value), uint8_t(value >> 8), uint8_t(index),
                                          uint8_t(index >> 8), uint8_t(length), uint8_t(length >> 8)};
    tasks_.start(user_control(setup, std::move(out), std::move(done)));
}

// Takes the setup packet by value, because the coroutine may outlive the call that started it.
Task<> UsbCore::user_control(std::array<uint8_t, 8> setup, std::vector<uint8_t> out,
                             std::function<void(int, std::vector<uint8_t>)> done) {
    ++user_requests_;
    const uint16_t value = uint16_t(setup[2] | setup[3] << 8), index = uint16_t(setup[4] | setup[5] << 8),
                   length = uint16_t(setup[6] | setup[7] << 8);
    ControlResult r = co_await control(setup[0], setup[1], value, index, length, std::move(out));
    // The count drops before done runs, so a callback that looks at it no longer finds its own
    // request there.
    --user_requests_;
    if (done) done(r.status, std::move(r.data));
}

// --- Enumeration (hub.c, message.c) ---------------------------------------------------

Task<> UsbCore::port_reset(uint64_t epoch) {
    hcd_.port_reset_begin();
    co_await sleep_for(timing_.port_reset);
    if (!alive(epoch)) co_return;
    hcd_.port_reset_end();
    // A reset puts the device back at address 0, so the address given earlier no longer holds.
    address_ = 0;
    co_await sleep_for(timing_.reset_recovery);
}

// Gets the device from reset to addressed, with its full device descriptor in info_. False means a
// step failed or the device was unplugged; connect() tells the two apart by the epoch. The attempt
// number only keeps the first message from being repeated on retries.
Task<bool> UsbCore::port_init(uint64_t epoch, unsigned attempt) {
    co_await port_reset(epoch);
    if (!alive(epoch)) co_return false;
    if (attempt == 0) note(strprintf("usb 1-1: new full-speed USB device number %u using sim_hcd", next_address_));
    // Until the device descriptor says otherwise, endpoint 0 takes 64 bytes.
    hcd_.configure_pipe(0, UsbUrb::Type::Control, 64, 0);
    ControlResult r;
    bool ok = false;
    for (int i = 0; i < 3 && !ok; ++i) {  // GET_MAXPACKET0_TRIES
        r = co_await control(0x80, 6, 0x0100, 0, 64);
        if (!alive(epoch)) co_return false;
        // Byte 7 is the packet size of endpoint 0. The first 8 bytes are enough to learn it, so a
        // reply shorter than the 64 bytes asked for is accepted.
        const uint8_t m = r.data.size() >= 8 ? r.data[7] : 0;
        ok = r.status == 0 && r.data.size() >= 8 && r.data[1] == 1 && (m == 8 || m == 16 || m == 32 || m == 64);
    }
    if (!ok) {
        // A reply that arrived with status 0 but failed the checks above has no error code of its
        // own, so it is reported as a protocol error.
        note(strprintf("usb 1-1: device descriptor read/64, error %d", r.status ? r.status : usb_status::kEPROTO));
        co_return false;
    }
    // Later transfers on endpoint 0 must be split at the size the device really uses, or the
    // controller would misjudge where a short packet ends the data.
    hcd_.configure_pipe(0, UsbUrb::Type::Control, r.data[7], 0);
    // The second reset of the "new scheme" (hub_port_init).
    co_await port_reset(epoch);
    if (!alive(epoch)) co_return false;
    const uint8_t a = next_address_;
    for (int i = 0; i < 2; ++i) {  // SET_ADDRESS_TRIES
        r = co_await control(0x00, 5, a, 0, 0);
        if (!alive(epoch)) co_return false;
        if (r.status == 0) break;
        co_await sleep_for(200 * kMs);
        if (!alive(epoch)) co_return false;
    }
    // r still holds the result of the last try, so one success out of two is enough.
    if (r.status != 0) {
        note(strprintf("usb 1-1: device not accepting address %u, error %d", a, r.status));
        co_return false;
    }
    // The controller switches only after the request has succeeded, because the device answers
    // SET_ADDRESS, status stage included, at its old address.
    address_ = a;
    hcd_.set_address(a);
    co_await sleep_for(timing_.set_address_recovery);
    if (!alive(epoch)) co_return false;
    r = co_await control(0x80, 6, 0x0100, 0, 18);
    if (!alive(epoch)) co_return false;
    // connect() indexes this descriptor up to byte 16 without checking its size, so anything but
    // 18 bytes is refused here.
    if (r.status != 0 || r.data.size() != 18) {
        note(strprintf("usb 1-1: device descriptor read/all, error %d", r.status ? r.status : usb_status::kEPROTO));
        co_return false;
    }
    info_.device = r.data;
    info_.address = a;
    co_return true;
}

// Returns the number of usable bytes, which is even and at least 2, or a negative status. On
// success out holds the raw descriptor with its two header bytes, and may be longer than the
// returned count. If the device goes away, out is left untouched.
Task<int> UsbCore::read_string(uint64_t epoch, uint8_t index, uint16_t langid, std::vector<uint8_t> &out) {
    // usb_get_string: three tries when the device stalls or sends nothing.
    auto get = [this](uint8_t idx, uint16_t lang, uint16_t size) {
        return control(0x80, 6, uint16_t(0x0300 | idx), lang, size);
    };
    int rc = 0;
    std::vector<uint8_t> buf;
    for (uint16_t size : {uint16_t(255), uint16_t(2)}) {
        for (int i = 0; i < 3; ++i) {
            ControlResult r = co_await get(index, langid, size);
            if (!alive(epoch)) co_return usb_status::kESHUTDOWN;
            rc = r.status ? r.status : int(r.data.size());
            buf = r.data;
            // Only an empty reply or a stall is worth another try at the same size; other errors
            // and real data end the tries at once.
            if (rc == 0 || rc == usb_status::kEPIPE) continue;
            break;
        }
        // usb_string_sub: when the 255-byte read failed, read the length and
        // then exactly that many bytes.
        if (rc >= 2 || size == 2) break;
    }
    // A two-byte reply carries just the header, whose first byte is the full length: 0A 03 leads
    // to a read of 10 bytes.
    if (rc == 2 && buf.size() == 2 && buf[0] > 2) {
        ControlResult r = co_await get(index, langid, buf[0]);
        if (!alive(epoch)) co_return usb_status::kESHUTDOWN;
        rc = r.status ? r.status : int(r.data.size());
        buf = r.data;
    }
    if (rc >= 2) {
        // The descriptor's own length wins over a longer reply, and an odd count is rounded down
        // to whole UTF-16 units. With 9 bytes received and a length byte of 8 the result is 8;
        // with a length byte of 12 it is also 8.
        if (buf[0] < rc) rc = buf[0];
        rc -= rc & 1;
        if (buf[1] != 3) rc = usb_status::kENODATA;  // not a string descriptor
    }
    // Zero or one byte is too short for a header, so it becomes an error; callers then need to
    // test only the sign.
    if (rc < 2) rc = rc < 0 ? rc : usb_status::kEINVAL;
    out = buf;
    co_return rc;
}

Task<> UsbCore::connect(uint64_t epoch) {
    connecting_ = true;
    info_ = DeviceInfo{};
    bound_ = false;
    co_await sleep_for(timing_.debounce);
    if (!alive(epoch)) co_return;
    Step s = co_await initialise(epoch);
    if (s == Step::Next) s = co_await read_configuration(epoch);
    if (s == Step::Next) s = co_await read_strings(epoch);
    if (s == Step::Next) s = co_await set_configuration(epoch);
    if (s == Step::Next) s = co_await bind_driver(epoch);
    if (s == Step::Gone) co_return;  // the cable went: a later connection may run already
    if (s == Step::Failed) failed_ = true;
    connecting_ = false;
}

Task<UsbCore::Step> UsbCore::initialise(uint64_t epoch) {
    bool ok = false;
    for (unsigned attempt = 0; attempt < 3 && !ok; ++attempt) {
        ok = co_await port_init(epoch, attempt);
        if (!alive(epoch)) co_return Step::Gone;
    }
    if (!ok) {
        note("usb 1-1: unable to enumerate USB device");
        co_return Step::Failed;
    }
    const std::vector<uint8_t> &d = info_.device;
    const uint16_t bcd_usb = uint16_t(d[2] | d[3] << 8);
    note(strprintf("usb 1-1: New USB device found, idVendor=%04x, idProduct=%04x, bcdDevice=%2x.%02x", d[8] | d[9] << 8,
                d[10] | d[11] << 8, d[13], d[12]));
    if (bcd_usb >= 0x0200) {
        // A full-speed device on a high-speed capable system: is it high-speed capable?
        ControlResult q = co_await control(0x80, 6, 0x0600, 0, 10);
        if (!alive(epoch)) co_return Step::Gone;
        info_.qualifier_status = q.status;
        if (q.status == 0) note("usb 1-1: not running at top speed; connect to a high speed hub");
    }
    co_return Step::Next;
}

Task<UsbCore::Step> UsbCore::read_configuration(uint64_t epoch) {
    // usb_get_configuration: the first 9 bytes for wTotalLength, then all.
    ControlResult c = co_await control(0x80, 6, 0x0200, 0, 9);
    if (!alive(epoch)) co_return Step::Gone;
    if (c.status != 0 || c.data.size() < 9) {
        note(strprintf("usb 1-1: unable to read config index 0 descriptor/start: %d", c.status ? c.status : usb_status::kEPROTO));
        co_return Step::Failed;
    }
    const uint16_t total = uint16_t(c.data[2] | c.data[3] << 8);
    c = co_await control(0x80, 6, 0x0200, 0, total);
    if (!alive(epoch)) co_return Step::Gone;
    if (c.status == 0 && c.data.size() < total)
        note(strprintf("usb 1-1: config index 0 descriptor too short (expected %u, got %zu)", total, c.data.size()));
    info_.config = c.data;
    co_return Step::Next;
}

Task<UsbCore::Step> UsbCore::read_strings(uint64_t epoch) {
    // usb_cache_string: product, manufacturer, serial number; the language
    // table is read first, with langid 0.
    const std::vector<uint8_t> &d = info_.device;
    const uint8_t i_mfr = d[14], i_product = d[15], i_serial = d[16];
    if (i_mfr || i_product || i_serial) {
        std::vector<uint8_t> raw;
        const int rc = co_await read_string(epoch, 0, 0, raw);
        if (!alive(epoch)) co_return Step::Gone;
        if (rc >= 4)
            for (int i = 2; i + 1 < rc; i += 2) info_.langids.push_back(uint16_t(raw[i] | raw[i + 1] << 8));
        else note(strprintf("usb 1-1: string descriptor 0 read error: %d", rc));
        const uint16_t langid = info_.langids.empty() ? 0 : info_.langids[0];
        for (uint8_t idx : {i_product, i_mfr, i_serial}) {
            if (!idx || info_.langids.empty()) continue;
            const int n = co_await read_string(epoch, idx, langid, raw);
            if (!alive(epoch)) co_return Step::Gone;
            if (n < 0) continue;
            info_.string_descriptors[idx] = raw;
            std::u16string s;
            for (int i = 2; i + 1 < n; i += 2) s.push_back(char16_t(raw[i] | raw[i + 1] << 8));
            info_.strings[idx] = s;
        }
    }
    note(strprintf("usb 1-1: New USB device strings: Mfr=%u, Product=%u, SerialNumber=%u", i_mfr, i_product, i_serial));
    auto str = [&](uint8_t i) { return info_.strings.count(i) ? ascii(info_.strings[i]) : std::string(); };
    if (i_product) note("usb 1-1: Product: " + str(i_product));
    if (i_mfr) note("usb 1-1: Manufacturer: " + str(i_mfr));
    if (i_serial) note("usb 1-1: SerialNumber: " + str(i_serial));
    co_return Step::Next;
}

Task<UsbCore::Step> UsbCore::set_configuration(uint64_t epoch) {
    // The generic driver chooses the configuration.
    if (info_.config.size() < 9) co_return Step::Failed;
    const uint8_t value = info_.config[5];
    const ControlResult c = co_await control(0x00, 9, value, 0, 0);
    if (!alive(epoch)) co_return Step::Gone;
    if (c.status != 0) {
        note(strprintf("usb 1-1: can't set config #%u, error %d", value, c.status));
        co_return Step::Stop;
    }
    // USB 2.0 9.1.1.5: the configuration starts every data toggle at DATA0.
    hcd_.reset_toggles();
    if (const uint8_t i_config = info_.config[6]) {
        std::vector<uint8_t> raw;
        (void)co_await read_string(epoch, i_config, info_.langids.empty() ? 0 : info_.langids[0], raw);
        if (!alive(epoch)) co_return Step::Gone;
    }
    co_return Step::Next;
}

Task<UsbCore::Step> UsbCore::bind_driver(uint64_t epoch) {
    // The driver's probe (really_probe in drivers/base/dd.c).
    const bool probed = driver_ && co_await driver_->probe(epoch);
    if (!alive(epoch)) co_return Step::Gone;
    if (!probed) {
        if (driver_) note(strprintf("%s 1-1:1.0: probe with driver %s failed with error -22", driver_->name(), driver_->name()));
        co_return Step::Stop;
    }
    bound_ = true;
    next_address_ = uint8_t(next_address_ >= 127 ? 2 : next_address_ + 1);
    co_return Step::Next;
}

}  // namespace sim
