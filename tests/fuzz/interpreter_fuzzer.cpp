// The command interpreter on the simulated board, fed random chunk streams
// on both links (USART1 and the USB port), motor, period, gain and converter
// commands included. Each input is a sequence of chunks:
//   a header byte: bit 7 the link (0 USART1, 1 USB), bits 0-6 the length;
//   a gap byte: virtual time to run after the chunk, in 100 us steps;
//   the chunk's bytes.
// An empty chunk on USB closes the host's tty if it is open and opens it
// if not (what is sent while it is closed waits in the tty; the firmware
// drops its output meanwhile); the restore opens it again.
// A chunk on USART1 arrives byte by byte at 115200; one on USB arrives in
// bulk packets, so the interpreter sees it as one or a few pieces. An input
// runs at most 300 ms of gaps.
//
// Beyond the sanitizers and the simulator's own stops (a model misused, a
// hang), every input must leave the board answering: what either link
// carried is text, no reply says that an SPI transfer failed or that the
// (fitted) converter is absent, and after the restoring commands 'T' is
// answered on both links with the millisecond counter moved on (FuzzBoard).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_board.h"

using sim::kMs;
using sim::kUs;
using sim::Time;
using sim::test::FuzzBoard;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FuzzBoard::get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzBoard &fb = FuzzBoard::get();
    size_t i = 0;
    Time gaps = 0;
    while (i + 2 <= size && gaps < 300 * kMs) {
        const uint8_t header = data[i], gap = data[i + 1];
        i += 2;
        const size_t n = header & 0x7F;
        const size_t take = n < size - i ? n : size - i;
        const std::string chunk(reinterpret_cast<const char *>(data + i), take);
        i += take;
        if (header == 0x80) fb.toggle_port();
        else fb.send(header & 0x80 ? FuzzBoard::Link::Usb : FuzzBoard::Link::Uart1, chunk);
        const Time run = gap * 100 * kUs;
        fb.board().run_for(run);
        gaps += run;
    }
    fb.settle(3 * kMs, 500 * kMs);
    fb.expect_text();
    fb.restore();
    return 0;
}
