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

// Trace lines "<time in ns> <text>" go to the trace file when one is open.
void open_trace(const char *path);
bool tracing();
void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sim
