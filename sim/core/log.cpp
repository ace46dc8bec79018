/*
 * Sends diagnostics to stderr and, when a trace is open, timestamped lines to one process-wide
 * file. Each traced line ends with a check of the stream's error flag; a failure closes the file
 * and goes to output_error(), whose list output_failed() reads. From then on trace() returns at
 * once, since the null file pointer means tracing is off.
 */
#include "core/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/machine.h"

namespace sim {

namespace {
FILE *trace_file = nullptr;
std::string trace_path;
std::vector<std::string> failed_outputs;

// After a failed write the trace is closed: what follows would only be lost.
void check_trace() {
    if (!trace_file || !std::ferror(trace_file)) return;
    // Saved first because fclose() may change errno.
    const int err = errno;
    std::fclose(trace_file);
    trace_file = nullptr;
    output_error(trace_path, err);
}
}  // namespace

void output_error(const std::string &output, int err) {
    if (std::find(failed_outputs.begin(), failed_outputs.end(), output) != failed_outputs.end()) return;
    failed_outputs.push_back(output);
    std::fprintf(stderr, "board-sim: cannot write %s: %s\n", output.c_str(), std::strerror(err));
}

bool output_failed() { return !failed_outputs.empty(); }

void fatal(const char *fmt, ...) {
    Machine &m = machine();
    std::fprintf(stderr, "sim: fatal at t=%llu ns: ", (unsigned long long)m.sched.now());
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, " (last firmware access 0x%08x from %p)\n", m.cpu.last_addr(), m.cpu.last_caller());
    // abort() need not flush stdio buffers, so without this the last trace lines could be lost.
    if (trace_file) std::fflush(trace_file);
    std::abort();
}

std::string strprintf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[512];
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // n leaves out the terminator: 511 characters still fit in buf, 512 need the second pass.
    if (n < int(sizeof buf)) return buf;
    std::string out(size_t(n), '\0');
    // The first pass used up ap, so it must be restarted before formatting again.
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
    trace_path = path;
}

void close_trace() {
    if (!trace_file) return;
    if (std::fflush(trace_file) != 0) {
        // The failed flush has set the stream's error flag, so this closes the file and reports
        // the error.
        check_trace();
        return;
    }
    FILE *f = trace_file;
    trace_file = nullptr;
    if (std::fclose(f) != 0) output_error(trace_path, errno);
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
    check_trace();
}

}  // namespace sim
