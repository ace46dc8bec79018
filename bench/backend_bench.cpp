// The two CPU backends side by side: virtual seconds simulated per wall second
// with the firmware built for the host and with the image that ships
// (firmware.elf on the instruction-set emulator), on the idle board and under
// busy-board's load (busy_load.h). For the image also: instructions retired
// per wall second, the share of host time spent in the register callbacks,
// the longest main-loop pass in cycles of the core clock and the deepest stack
// beside the build's static bound.
//   backend-bench [idle virtual seconds, default 100] [busy virtual seconds, default 20] [image]
// The image defaults to build/arm/firmware/firmware.elf (run from the source
// tree). Each of the four runs has a process of its own (one firmware per
// process) and runs alone, so `taskset -c 0` measures one core.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_args.h"
#include "busy_load.h"
#include "elf32.h"
#include "host/rig.h"
#include "image/image_cpu.h"
#include "stepper_motors.h"

namespace {

using Clock = std::chrono::steady_clock;

// What one run sends back to the parent.
struct Result {
    bool ok = false;
    double virtual_s = 0, wall_s = 0;
    // Image only.
    double instructions = 0;     // retired in the measured stretch
    double mmio_share = -1;      // of host time in resume(), from the profiled stretch
    double max_pass_cycles = 0;  // since power-up
    double passes = 0;
    double mmio_accesses = 0;
    double stack_bytes = 0, stack_bound = 0;  // deepest since power-up; the build's static bound
    char error[200] = {};
};

Result fail(const std::string &why) {
    Result r;
    std::snprintf(r.error, sizeof r.error, "%s", why.c_str());
    return r;
}

// Runs `seconds` of virtual time, idle or under the busy load, in this process.
Result measure(bool image, bool busy, double seconds, const std::string &path) {
    sim::image::ImageCpu *cpu = nullptr;
    uint32_t motor_active = uint32_t(uintptr_t(Motor_active));
    if (image) {
        std::string error;
        cpu = sim::image::use_image(path, error);
        if (!cpu) return fail(error);
        const auto elf = elf32::Image::load(path, &error);
        const elf32::Symbol *sym = elf ? elf->find_symbol("Motor_active") : nullptr;
        if (!sym) return fail(path + ": no symbol Motor_active");
        motor_active = sym->value;
    }
    sim::Rig board;
    std::unique_ptr<bench::BusyLoad> load;
    if (busy) {
        load = bench::start_busy_load(board, motor_active, false, "backend-bench");
        if (!load) return fail("the busy load did not start");
    } else {
        board.run_for(20 * sim::kMs);  // start-up
    }
    const sim::image::ImageStats before = cpu ? cpu->stats() : sim::image::ImageStats{};
    auto run = [&](double s) {
        const sim::Time end = board.now() + sim::Time(s * 1e9);
        if (load)
            while (board.now() < end) load->step(board);
        else
            board.run_for(end - board.now());
    };
    const auto t0 = Clock::now();
    run(seconds);
    Result r;
    r.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
    r.virtual_s = seconds;
    if (cpu) {
        const sim::image::ImageStats after = cpu->stats();
        r.instructions = double(after.instructions - before.instructions);
        r.mmio_accesses = double(after.mmio_accesses - before.mmio_accesses);
        // The share of time in the callbacks, from a further stretch with the
        // host clock read around each (which slows the run, so it is not in
        // the speed above).
        cpu->set_profiling(true);
        const sim::image::ImageStats p0 = cpu->stats();
        run(seconds / 4);
        const sim::image::ImageStats p1 = cpu->stats();
        cpu->set_profiling(false);
        if (p1.run_wall_ns > p0.run_wall_ns)
            r.mmio_share = double(p1.mmio_wall_ns - p0.mmio_wall_ns) / double(p1.run_wall_ns - p0.run_wall_ns);
        r.max_pass_cycles = double(p1.max_pass_cycles);
        r.passes = double(p1.passes);
        r.stack_bytes = double(p1.stack_bytes);
        r.stack_bound = double(sim::image::reported_stack_bound(path));
    }
    r.ok = true;
    return r;
}

// measure() in a child process; its result through a pipe.
Result in_child(bool image, bool busy, double seconds, const std::string &path) {
    int fds[2];
    if (pipe(fds) != 0) return fail("pipe");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const Result r = measure(image, busy, seconds, path);
        const ssize_t n = write(fds[1], &r, sizeof r);
        std::fflush(nullptr);
        std::_Exit(n == ssize_t(sizeof r) ? 0 : 1);  // the firmware's thread stays parked
    }
    close(fds[1]);
    Result r;
    size_t got = 0;
    while (got < sizeof r) {
        const ssize_t n = read(fds[0], reinterpret_cast<char *>(&r) + got, sizeof r - got);
        if (n <= 0) break;
        got += size_t(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got < sizeof r) return fail("the run stopped (exit status " + std::to_string(status) + ")");
    return r;
}

void print(const char *what, const Result &r) {
    if (!r.ok) {
        std::printf("%-18s failed: %s\n", what, r.error);
        return;
    }
    std::printf("%-18s %6.0f virtual s in %8.3f wall s = %8.1f virtual s per wall s", what, r.virtual_s, r.wall_s,
                r.virtual_s / r.wall_s);
    if (r.instructions > 0 || r.mmio_share >= 0) {
        std::printf("\n%-18s %.1f million instructions per wall s, %.0f register accesses per virtual s, %.0f%% of host "
                    "time in the register callbacks",
                    "", r.instructions / r.wall_s / 1e6, r.mmio_accesses / r.virtual_s, 100 * r.mmio_share);
        if (r.passes > 0)
            std::printf("\n%-18s %.0f main-loop passes, the longest %.0f cycles (%.1f us at 72 MHz); deepest stack %.0f "
                        "bytes (static bound %.0f)",
                        "", r.passes, r.max_pass_cycles, r.max_pass_cycles / 72.0, r.stack_bytes, r.stack_bound);
    }
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    const bench::Args args(argc, argv,
                           "backend-bench [idle virtual seconds, default 100] [busy virtual seconds, default 20] "
                           "[image, default build/arm/firmware/firmware.elf]");
    const double idle = args.number(1, 100.0, 0.01, 1e6), busy = args.number(2, 20.0, 0.01, 1e6);
    const std::string image = args.given(3) ? args.text(3) : "build/arm/firmware/firmware.elf";
    if (args.count() > 3) args.fail("one image at most");
    print("host idle", in_child(false, false, idle, image));
    print("image idle", in_child(true, false, idle, image));
    print("host busy-board", in_child(false, true, busy, image));
    print("image busy-board", in_child(true, true, busy, image));
    std::fflush(stdout);
    std::_Exit(0);
}
