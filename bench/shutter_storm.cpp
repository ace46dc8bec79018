// The shutter's safety invariant over a long storm: 'o', 'c', 'r', 't' at
// random moments on both links and the power stage's faults set and cleared
// at random times, judged from the drive line's edges. Prints the pulse
// lengths seen and the longest drive-low stretch, in virtual time.
//   shutter-storm [virtual seconds, default 3000] [seed, default 1]
#include <cstdio>
#include <cstdlib>

#include "bench_args.h"
#include "host/rig.h"
#include "probe/uart_recorder.h"
#include "probe/usb_recorder.h"
#include "shutter_storm.h"

using namespace sim;

int main(int argc, char **argv) {
    const bench::Args args(argc, argv, "shutter-storm [virtual seconds, default 3000] [seed, default 1]");
    const double seconds = args.number(1, 3000.0, 0.001, 1e7);
    const uint32_t seed = uint32_t(args.number(2, 1, 0, 4294967295.0));
    Rig board;
    UsbRecorder usb_rec(board.usb_host());
    UartRecorder uart_rec(board.uart1());
    board.run_for(20 * kMs);
    UsbHost &host = board.usb_host();
    host.plug();
    if (!board.run_until([&] { return host.bound(); }, 2 * kSec)) {
        std::fprintf(stderr, "shutter-storm: the host did not bind the device\n");
        return 1;
    }
    board.uart1().set_format(9600);  // as the host's probe left USART1
    host.open();
    board.run_until([&] { return host.idle(); }, 1 * kSec);
    board.run_for(100 * kMs);

    test::ShutterStorm storm(board, usb_rec, uart_rec, seed);
    const test::StormResult r = storm.run(Time(seconds * 1e9));
    std::printf("shutter-storm: %.0f s virtual, seed %u: %llu commands, %llu faults, %llu pulses\n", seconds, seed,
                (unsigned long long)r.commands, (unsigned long long)r.faults, (unsigned long long)r.pulses);
    // With no pulse in the run there is no shortest one to print.
    char shortest[32] = "none";
    if (r.pulses) std::snprintf(shortest, sizeof shortest, "%.3f us", double(r.shortest) / 1e3);
    std::printf("drive low: shortest %s, longest %.3f us (limit %u + 50 us); too long %llu, cut short %llu; "
                "\"wrong shutter state\" %llu; coil burnt: %s\n",
                shortest, double(r.longest) / 1e3, unsigned(Shutter_delay),
                (unsigned long long)r.too_long, (unsigned long long)r.too_short, (unsigned long long)r.wrong_state,
                board.shutter_stage().burnt() ? "yes" : "no");
    return r.too_long || r.too_short || r.wrong_state ? 1 : 0;
}
