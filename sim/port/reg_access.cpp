// Register access in the simulator: the other half of include/reg_access.h.
// On the firmware's context an access is a register access of the CPU (it
// costs time, is a preemption point and counts for the idle skip); from the
// test side it goes straight to the model.

#include <reg_access.h>

#include "core/log.h"
#include "core/machine.h"
#include "core/register_names.h"
#include "port/host_cpu.h"

namespace sim {

uint32_t bus_read(uint32_t addr, unsigned size) {
    Machine &m = machine();
    if (!port::HostCpu::on_firmware_thread()) return m.bus.read(addr, size);
    m.cpu.before_access(false, addr, __builtin_return_address(0));
    const uint32_t v = m.bus.read(addr, size);
    m.cpu.after_read(addr, v);
    return v;
}

void bus_write(uint32_t addr, unsigned size, uint32_t value) {
    Machine &m = machine();
    if (!port::HostCpu::on_firmware_thread()) return m.bus.write(addr, size, value);
    m.cpu.before_access(true, addr, __builtin_return_address(0));
    if (tracing()) trace_register_write(size, addr, value);
    m.bus.write(addr, size, value);
    m.cpu.after_write();
}

}  // namespace sim
