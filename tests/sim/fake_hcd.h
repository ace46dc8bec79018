// A host controller stand-in for testing the USB core and cdc-acm without a
// bus: control URBs are answered by a scripted device (a function of the
// SETUP packet and the OUT data) 20 us after submission; bulk and interrupt
// URBs wait until the test completes them. Root-port calls and pipe changes
// are written down as short lines ("reset", "address 2", "pipe 0x82 bulk 64").
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/machine.h"
#include "host/usb_hcd.h"
#include "model_test.h"  // run_for: every event at its own time

namespace sim::test {

using Bytes = std::vector<uint8_t>;
using SetupPacket = std::array<uint8_t, 8>;

inline SetupPacket setup_of(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    return {type, request, uint8_t(value), uint8_t(value >> 8), uint8_t(index), uint8_t(index >> 8), uint8_t(length),
            uint8_t(length >> 8)};
}

class FakeHcd : public UsbHcd {
public:
    struct Reply {
        int status = 0;
        Bytes data;  // IN: truncated to wLength
    };
    struct Pending {
        uint8_t ep;
        std::shared_ptr<UsbUrb> urb;
        UrbDone done;
    };
    struct Control {
        Time at;
        uint8_t address;
        SetupPacket setup;
        Bytes out;
    };

    std::function<Reply(const SetupPacket &, const Bytes &out)> device;
    std::vector<std::string> events;
    std::vector<Control> controls;
    std::deque<Pending> pending;  // bulk and interrupt URBs, in submission order

    void connect() override {
        connected_ = true;
        events.push_back("connect");
    }
    void disconnect() override {
        connected_ = false;
        events.push_back("disconnect");
        while (!pending.empty()) {
            complete_front_of(pending.front().ep, usb_status::kESHUTDOWN);
        }
    }
    void port_reset_begin() override { events.push_back("reset"); }
    void port_reset_end() override { address_ = 0; }
    void set_address(uint8_t a) override {
        address_ = a;
        events.push_back(strprintf("address %u", a));
    }
    void configure_pipe(uint8_t ep, UsbUrb::Type type, uint16_t mps, uint32_t interval) override {
        static const char *names[] = {"iso", "int", "control", "bulk"};
        events.push_back(strprintf("pipe 0x%02x %s %u", ep, names[int(type)], mps) +
                         (type == UsbUrb::Type::Interrupt ? strprintf(" every %u", interval) : std::string()));
    }
    void reset_toggle(uint8_t ep) override { events.push_back(strprintf("toggle 0x%02x", ep)); }
    void reset_toggles() override { events.push_back("toggles"); }
    void submit(uint8_t ep, std::shared_ptr<UsbUrb> urb, UrbDone done) override {
        urb->devnum = address_;
        if (!connected_) {
            machine().sched.after(0, [urb, done] { done(*urb, usb_status::kESHUTDOWN); });
            return;
        }
        if (urb->type != UsbUrb::Type::Control) {
            if (urb->in()) urb->data.clear();
            pending.push_back({ep, std::move(urb), std::move(done)});
            return;
        }
        ++controls_running_;
        controls.push_back({machine().sched.now(), address_, urb->setup, urb->data});
        const Reply r = device ? device(urb->setup, urb->data) : Reply{usb_status::kEPIPE, {}};
        machine().sched.after(20 * kUs, [this, urb, done, r] {
            --controls_running_;
            if (urb->in()) urb->data.assign(r.data.begin(), r.data.begin() + std::min<size_t>(r.data.size(), urb->length));
            urb->status = r.status;
            done(*urb, r.status);
        });
    }
    void kill(uint8_t ep, int status) override {
        events.push_back(strprintf("kill 0x%02x %d", ep, status));
        while (count(ep)) complete_front_of(ep, status);
    }
    size_t queued(uint8_t ep) const override { return ep == 0 ? controls_running_ : count(ep); }
    size_t pending_out(uint8_t ep) const override {
        size_t n = 0;
        for (const Pending &p : pending)
            if (p.ep == ep && !p.urb->in()) n += p.urb->length;
        return n;
    }

    size_t count(uint8_t ep) const {
        size_t n = 0;
        for (const Pending &p : pending) n += p.ep == ep;
        return n;
    }
    // Completes the oldest URB on ep with status and (IN) data.
    void complete_front_of(uint8_t ep, int status, Bytes data = {}) {
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->ep != ep) continue;
            Pending p = std::move(*it);
            pending.erase(it);
            if (p.urb->in()) p.urb->data = std::move(data);
            p.urb->status = status;
            machine().sched.after(0, [p] { p.done(*p.urb, p.urb->status); });
            return;
        }
        ADD_FAILURE() << "no URB queued on endpoint " << int(ep);
    }

private:
    bool connected_ = false;
    uint8_t address_ = 0;
    size_t controls_running_ = 0;
};

// A scripted full-speed CDC ACM device: endpoint 0 takes 64 bytes,
// interrupt IN 0x83 (16 bytes, bInterval 255), bulk OUT 0x01 and IN 0x82
// (64 bytes), strings 1 "Mfr", 2 "Prod", 3 "42". A test changes the
// descriptors or puts a reply for one request in `fail` (key: bRequest << 16 | wValue).
struct AcmDevice {
    Bytes device = {18, 1, 0x00, 0x02, 0x02, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x02, 1, 2, 3, 1};
    Bytes config = {
        9, 2, 67, 0, 2, 1, 0, 0x80, 50,                 // configuration 1, two interfaces
        9, 4, 0, 0, 1, 2, 2, 1, 0,                      // interface 0: CDC ACM control
        5, 0x24, 0x00, 0x10, 0x01,                      // header
        5, 0x24, 0x01, 0x00, 0x01,                      // call management
        4, 0x24, 0x02, 0x02,                            // ACM
        5, 0x24, 0x06, 0, 1,                            // union: control 0, data 1
        7, 5, 0x83, 3, 16, 0, 255,                      // interrupt IN
        9, 4, 1, 0, 2, 0x0A, 0, 0, 0,                   // interface 1: CDC data
        7, 5, 0x01, 2, 64, 0, 0,                        // bulk OUT
        7, 5, 0x82, 2, 64, 0, 0,                        // bulk IN
    };
    std::map<uint32_t, FakeHcd::Reply> fail;

    static Bytes string(std::u16string_view s) {
        Bytes b = {uint8_t(2 + 2 * s.size()), 3};
        for (char16_t c : s) {
            b.push_back(uint8_t(c));
            b.push_back(uint8_t(c >> 8));
        }
        return b;
    }

    FakeHcd::Reply answer(const SetupPacket &st, const Bytes &) const {
        const uint16_t value = uint16_t(st[2] | st[3] << 8);
        if (auto it = fail.find(uint32_t(st[1]) << 16 | value); it != fail.end()) return it->second;
        if (st[1] != 6) return {};  // every other request is accepted
        switch (value >> 8) {
        case 1: return {0, device};
        case 2: return {0, config};
        case 3: {
            static const std::u16string_view strings[] = {u"\u0409", u"Mfr", u"Prod", u"42"};
            const unsigned i = value & 0xFF;
            if (i > 3) return {usb_status::kEPIPE, {}};
            return {0, string(strings[i])};
        }
        default: return {usb_status::kEPIPE, {}};  // device qualifier: full speed only
        }
    }
    void attach(FakeHcd &hcd) {
        hcd.device = [this](const SetupPacket &st, const Bytes &out) { return answer(st, out); };
    }
};

}  // namespace sim::test
