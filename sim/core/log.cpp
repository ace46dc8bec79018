/*
 * Formats messages for stderr, for strings and for an optional trace file, and stamps fatal and
 * trace lines with the scheduler's virtual time. The file pointer is the whole trace state: while
 * it is null, trace() returns before it formats anything.
 */
#include "core/log.h"

#include <cstdarg>
#include <cstdlib>

#include "core/machine.h"

namespace sim {

namespace {
FILE *trace_file = nullptr;
}

void fatal(const char *fmt, ...) {
    Machine &m = machine();
    std::fprintf(stderr, "sim: fatal at t=%llu ns: ", (unsigned long long)m.sched.now());
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, " (last firmware access 0x%08x from %p)\n", m.cpu.last_addr(), m.cpu.last_caller());
    // abort() need not flush stdio buffers, so without this the last trace lines before the
    // failure could be lost.
    if (trace_file) std::fflush(trace_file);
    std::abort();
}

std::string strprintf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[512];
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // The result is the full length without the terminator: 511 characters fit the buffer, 512
    // need the second pass, which restarts the argument list because the first one used it up.
    if (n < int(sizeof buf)) return buf;
    std::string out(size_t(n), '\0');
    va_start(ap, fmt);
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    va_end(ap);
    return out;
}

void open_trace(const char *path) {
    trace_file = std::fopen(path, "w");
    if (!trace_file) {
        std::perror(path);
        std::exit(2);
    }
}

bool tracing() { return trace_file != nullptr; }

void trace(const char *fmt, ...) {
    if (!trace_file) return;
    std::fprintf(trace_file, "%llu ", (unsigned long long)machine().sched.now());
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(trace_file, fmt, ap);
    va_end(ap);
    std::fputc('\n', trace_file);
}

}  // namespace sim
