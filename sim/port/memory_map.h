// Where the firmware's memory is in the 32-bit host process, for bus masters
// (DMA) that take a memory address from a register.
//
// The firmware is compiled for the host, so its variables live at host
// addresses, and a pointer it writes into a DMA address register is such an
// address. Firmware RAM is the program's static data (.data and .bss of the
// executable): the firmware has no heap and hands no stack buffer to DMA. Its
// flash is the chip's flash array, which the host image backs where the image
// places data (the calibration block).
//
// To keep those two worlds apart, the chip's own address ranges (flash, system
// memory, peripherals, the core's private peripherals) are reserved in the host
// process before main() runs, so that no host allocation can ever sit at an
// address that the bus routes to a model.
#pragma once
#include <cstdint>

namespace sim {

// True when [addr, addr + size) lies wholly in the program's static data.
bool is_firmware_ram(uint32_t addr, uint32_t size);

// True when the host page at `addr` in the chip's flash range holds data of
// the program image (not its ELF headers): the flash the simulator can hold.
bool is_image_flash_page(uint32_t addr);
// True when [addr, addr + size) lies wholly in such pages (made writable for
// the flash controller model at start-up).
bool is_image_flash(uint32_t addr, uint32_t size);
constexpr uint32_t kHostPage = 4096;

// Runs once at start-up (a constructor of this library); exposed for tests.
// Fails the run if a chip range is already taken by something other than the
// program image.
void reserve_chip_address_ranges();

}  // namespace sim
