// What the kernel says of a process in /proc: its CPU time and the fields of
// its status file. The benchmarks measure board-sim and terminal programs
// from outside with these, and themselves with pid 0.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

inline FILE *open_proc(pid_t pid, const char *file) {
    char path[64];
    if (pid == 0) std::snprintf(path, sizeof path, "/proc/self/%s", file);
    else std::snprintf(path, sizeof path, "/proc/%d/%s", int(pid), file);
    return std::fopen(path, "r");
}

// User plus system time the process has used, in seconds; -1 once it is gone.
inline double cpu_seconds(pid_t pid) {
    FILE *f = open_proc(pid, "stat");
    if (!f) return -1;
    unsigned long utime = 0, stime = 0;
    // Fields 14 and 15, counted after the command name in parentheses.
    int c;
    while ((c = std::fgetc(f)) != EOF && c != ')') {
    }
    if (std::fscanf(f, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) utime = stime = 0;
    std::fclose(f);
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Time on a CPU of all the process's threads, in nanoseconds (their
// schedstat files: exact, where the stat file counts clock ticks); -1 once
// it is gone.
inline long long cpu_ns(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", int(pid));
    DIR *d = opendir(path);
    if (!d) return -1;
    long long total = 0;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char file[320];
        std::snprintf(file, sizeof file, "/proc/%d/task/%s/schedstat", int(pid), e->d_name);
        if (FILE *f = std::fopen(file, "r")) {
            long long ns = 0;
            if (std::fscanf(f, "%lld", &ns) == 1) total += ns;
            std::fclose(f);
        }
    }
    closedir(d);
    return total;
}

// A number field of the status file ("VmRSS" and "VmHWM" in KiB,
// "voluntary_ctxt_switches"); -1 when the process or the field is missing.
inline long status_field(pid_t pid, const char *key) {
    FILE *f = open_proc(pid, "status");
    if (!f) return -1;
    char line[256];
    long v = -1;
    const size_t klen = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, klen) == 0 && line[klen] == ':') {
            v = std::atol(line + klen + 1);
            break;
        }
    std::fclose(f);
    return v;
}

inline long resident_kib(pid_t pid = 0) { return status_field(pid, "VmRSS"); }

}  // namespace bench
