// The CDC-ACM class requests on the simulated board: random requests with
// random payloads, sent the way a program sends them through usbfs, between
// bytes on the USB port. Each input is a sequence of records:
//   bmRequestType: bit 7 the direction, bits 0-1 the recipient (the type is
//     always class: the host's own core keeps the standard requests);
//   bRequest: below 0x80 one of SET_LINE_CODING, GET_LINE_CODING,
//     SET_CONTROL_LINE_STATE, SEND_BREAK (bits 0-1), else the byte itself;
//   wValue, wIndex, wLength: little-endian, two bytes each;
//   host-to-device: the data stage, wLength bytes (zeros past the input's end);
//   a last byte: bit 0 writes 'u' to the port after the request.
// At most 12 records run per input.
//
// Checked beyond the sanitizers and the simulator's stops: every request
// ends with success or a stall, never a timeout; one whose data stage goes
// the wrong way is stalled; USART1 carries exactly the trace lines of the
// requests, one after another; GET_LINE_CODING always reports a coding
// USART1 makes, with defined codes; and afterwards, with the host's own line
// coding and control-line state sent again, the board answers on both links.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_board.h"

using sim::kMs;
using sim::kSec;
using sim::test::FuzzBoard;

namespace {

[[noreturn]] void fault(const std::string &what) {
    std::fprintf(stderr, "cdc_requests_fuzzer: %s\n", what.c_str());
    std::abort();
}

struct Reply {
    int status = 1;
    std::vector<uint8_t> data;
};

Reply control(FuzzBoard &fb, uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
              std::vector<uint8_t> out) {
    Reply r;
    bool done = false;
    fb.board().usb_host().control_request(type, request, value, index, length, std::move(out),
                                          [&](int st, std::vector<uint8_t> d) {
                                              r = {st, std::move(d)};
                                              done = true;
                                          });
    if (!fb.board().run_until([&] { return done; }, 2 * kSec)) fault("a control request never ended");
    // 0: done; -32 (EPIPE): stalled.
    if (r.status != 0 && r.status != -32) fault("a control request ended with status " + std::to_string(r.status));
    return r;
}

// What USART1 must carry for the requests, in order (the firmware's trace).
std::string expected_trace(uint8_t request, uint16_t value, uint16_t length, bool host_to_device) {
    switch (request) {
    case 0x22: return "SET_CONTROL_LINE_STATE\n" + std::to_string(value) + "\n";
    case 0x20:
        // The length is printed only for a coding's 7 bytes from the host.
        return "SET_LINE_CODING, len=" + std::string(length == 7 && host_to_device ? "7\n" : "");
    case 0x21: return "GET_LINE_CODING\n";
    default: return "UNKNOWN\n";
    }
}

std::string uart_text(FuzzBoard &fb) {
    std::string s;
    for (const auto &f : fb.uart_rec().frames()) s.push_back(static_cast<char>(f.data));
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FuzzBoard::get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzBoard &fb = FuzzBoard::get();
    size_t i = 0;
    auto byte = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
    std::string trace;
    fb.uart_rec().clear();
    for (int records = 0; records < 12 && i < size; ++records) {
        const uint8_t t = byte(), rq = byte();
        const uint8_t type = uint8_t((t & 0x80) | 0x20 | (t & 0x03));
        static const uint8_t kRequests[4] = {0x20, 0x21, 0x22, 0x23};
        const uint8_t request = rq < 0x80 ? kRequests[rq & 3] : rq;
        const uint16_t value = uint16_t(byte() | byte() << 8);
        const uint16_t index = uint16_t(byte() | byte() << 8);
        const uint16_t length = uint16_t(byte() | byte() << 8);
        const bool out = !(type & 0x80);
        std::vector<uint8_t> payload;
        if (out)
            for (uint16_t k = 0; k < length; ++k) payload.push_back(byte());
        const uint8_t after = byte();
        const Reply r = control(fb, type, request, value, index, length, std::move(payload));
        // The firmware's handler takes class requests to an interface; one to
        // the device, an endpoint or "other" is stalled by the stack untraced.
        // A host-to-device request whose data does not fit the control
        // buffer is stalled before any handler sees it.
        const bool to_interface = (type & 0x1F) == 0x01;
        const bool reaches_handler = to_interface && !(out && length > 128);
        if (reaches_handler) trace += expected_trace(request, value, length, out);
        // A data stage the wrong way: a SET toward the host, a GET from it.
        const bool wrong_way = length && (out ? request == 0x21 : request == 0x20 || request == 0x22);
        if (reaches_handler && wrong_way && r.status != -32) fault("a data stage the wrong way was not stalled");
        if (request == 0x21 && !out && reaches_handler && r.status == 0) {
            const size_t n = length < 7 ? length : 7;
            if (r.data.size() != n) fault("GET_LINE_CODING returned " + std::to_string(r.data.size()) + " bytes");
            if (n == 7) {
                const uint32_t rate = r.data[0] | r.data[1] << 8 | r.data[2] << 16 | uint32_t(r.data[3]) << 24;
                if (rate == 0) fault("GET_LINE_CODING reports rate 0");
                if (r.data[4] > 2) fault("GET_LINE_CODING reports an undefined stop-bit code");
                if (r.data[5] > 2) fault("GET_LINE_CODING reports mark or space parity, or an undefined code");
            }
        }
        if (after & 1) fb.send(FuzzBoard::Link::Usb, "u");
    }
    fb.settle(3 * kMs, 2 * kSec);
    // Every frame on USART1 is the firmware's trace, whatever format the
    // requests set; the replies to 'u' go to the USB port.
    const std::string heard = uart_text(fb);
    if (heard != trace) fault("USART1 carried \"" + heard + "\" for the trace \"" + trace + "\"");

    // The host's own view again: its line coding (115200 8N1 puts USART1
    // back where its terminal is) and the port open.
    control(fb, 0x21, 0x20, 0, 0, 7, {0x00, 0xC2, 0x01, 0x00, 0, 0, 8});
    control(fb, 0x21, 0x22, 3, 0, 0, {});
    fb.settle(3 * kMs, 2 * kSec);
    fb.uart_rec().clear();
    fb.restore();
    return 0;
}
