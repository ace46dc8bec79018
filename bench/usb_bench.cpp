// The USB serial port in virtual time, on the simulated board with the
// Linux-like host: how long a command takes to come back, and how fast a
// long reply streams.
//   usb-bench [commands for the latency, default 200]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_args.h"
#include "host/rig.h"
#include "probe/usb_recorder.h"

int main(int argc, char **argv) {
    using namespace sim;
    const bench::Args args(argc, argv, "usb-bench [commands for the latency, default 200]");
    const int n = int(args.number(1, 200, 1, 1e6));
    Rig board;
    board.run_for(20 * kMs);
    UsbHost &host = board.usb_host();
    UsbRecorder usb_rec(host);
    host.plug();
    if (!board.run_until([&] { return host.bound(); }, 2 * kSec)) {
        std::fprintf(stderr, "usb-bench: the device did not enumerate\n");
        return 1;
    }
    const Time enumerated = board.now();
    host.open();
    board.run_until([&] { return host.idle(); }, 1 * kSec);
    board.run_for(5 * kMs);

    // Command to reply: 'T' written by the program, until "\nT" is read. The
    // start moves by 37 us each time, so the commands meet every phase of
    // the 1 ms SysTick and of the frame.
    std::vector<double> lat;
    for (int i = 0; i < n; ++i) {
        usb_rec.clear_received();
        const Time t0 = board.now();
        host.write("T");
        if (!board.run_until([&] { return usb_rec.received().ends_with("\nT"); }, 100 * kMs, 1 * kUs)) {
            std::fprintf(stderr, "usb-bench: no reply to command %d\n", i);
            return 1;
        }
        lat.push_back(double(board.now() - t0) / 1000.0);
        board.run_for(1 * kMs + Time(37 * (i % 27)) * kUs);
    }
    std::sort(lat.begin(), lat.end());
    double sum = 0;
    for (double v : lat) sum += v;

    // A long reply: 400 'T' commands in one write give 400 time replies of
    // about ten bytes each; from the first byte read to the last.
    usb_rec.clear_received();
    const UsbHost::Stats before = host.stats();
    size_t expect = 0;
    Time first = 0;
    host.write(std::string(400, 'T'));
    const Time wrote = board.now();
    host.on_receive([&](std::string_view) {
        if (!first) first = board.now();
    });
    board.run_until(
        [&] {
            size_t c = 0;
            for (size_t p = usb_rec.received().find("\nT"); p != std::string::npos; p = usb_rec.received().find("\nT", p + 1))
                ++c;
            return c == 400;
        },
        5 * kSec, 10 * kUs);
    const Time last = board.now();
    expect = usb_rec.received().size();
    const UsbHost::Stats after = host.stats();
    const double secs = double(last - first) / 1e9;

    std::printf("enumeration: %.1f ms from plug-in to ttyACM0 (virtual)\n", double(enumerated - 20 * kMs) / 1e6);
    std::printf("command 'T' to its reply over USB, %d commands (virtual time): min %.0f us, median %.0f us, "
                "mean %.0f us, max %.0f us\n",
                n, lat.front(), lat[lat.size() / 2], sum / double(lat.size()), lat.back());
    std::printf("long reply: %zu bytes in %.3f ms from first to last byte = %.0f bytes/s (virtual); "
                "%.3f ms from the write; %llu data packets, %llu zero-length, %llu IN tokens\n",
                expect, secs * 1e3, double(expect) / secs, double(last - wrote) / 1e6,
                (unsigned long long)(after.bulk_in_data - before.bulk_in_data),
                (unsigned long long)(after.bulk_in_zlp - before.bulk_in_zlp),
                (unsigned long long)(after.bulk_in_tokens - before.bulk_in_tokens));
    std::fflush(stdout);
    std::_Exit(0);
}
