// Fatal errors and the optional trace of a simulator run.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace sim {

// Prints the message with the virtual time and the firmware's last register
// access, then aborts the run.
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// printf into a std::string (messages of the models and the host).
std::string strprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// An output file (a trace, a capture, the flash file) that could not be
// written: said on stderr once per output, and remembered, so that the
// program can end with a failure status instead of leaving a file silently
// cut short. err is the errno of the failure.
void output_error(const std::string &output, int err);
bool output_failed();

// Trace lines "<time in ns> <text>" go to the trace file when one is open; a
// write that fails is an output error, and the trace stops there.
void open_trace(const char *path);
// Flushes the trace and closes it (an output error if that fails).
void close_trace();
bool tracing();
void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sim
