// The Cortex-M3's local exclusive monitor (PM0056 3.4.8): LDREX opens it on an
// address, STREX succeeds only while it is still open on that address, and
// closes it either way. The processor also closes it on every exception entry
// and return; the caller passes a count of exceptions taken so far, and a
// change of that count since the load closes the monitor.
#pragma once
#include <cstdint>

namespace sim {

class ExclusiveMonitor {
public:
    // LDREX at addr, with `exceptions` taken so far.
    void load(uintptr_t addr, uint64_t exceptions) {
        open_ = true;
        addr_ = addr;
        exceptions_ = exceptions;
    }
    // STREX at addr: whether the store may happen. Closes the monitor.
    bool store(uintptr_t addr, uint64_t exceptions) {
        const bool ok = open_ && addr_ == addr && exceptions_ == exceptions;
        open_ = false;
        return ok;
    }
    // CLREX.
    void clear() { open_ = false; }
    bool open() const { return open_; }

private:
    bool open_ = false;
    uintptr_t addr_ = 0;
    uint64_t exceptions_ = 0;
};

}  // namespace sim
