// Calibration record in the chip's own flash: ten multiplier/divisor pairs,
// one per on-chip ADC slot, read in place through Stored_Data.
#pragma once
#include <stdint.h>

#include "user_proto.h"

#define FLASH_MAGICK 0xAA55A55Au

// 84 bytes, little-endian, no gaps: the same layout in memory and in flash.
struct flash_data {
    uint32_t magick;                 // FLASH_MAGICK marks a valid record
    uint32_t _ADC_multipliers[10];   // element i calibrates ADC slot i
    uint32_t _ADC_divisors[10];
};
static_assert(sizeof(flash_data) == 84, "the record is 84 bytes in flash");

// Size of the flash block reserved for the record (one 2 KiB page).
#define FLASH_BLOCK_SIZE 2048u

// The record as it stands in flash. Never changes; readers take every field
// through it at each use (nothing is cached), also from interrupt handlers.
extern const flash_data *const Stored_Data;
// Result of the start-up check (0: valid record found); 'z' refreshes it.
extern uint32_t flash_status;

// 0 when the record has the magic. Otherwise sends "copy data\n" on USB and
// writes the default record: returns flash_write_data's result. Main loop only.
uint32_t check_flash_data(void);
// Writes datalen bytes from data at the flash address var after erasing the
// block's first page; from the block start, the first word (the magic) goes
// last, so that a write that stops early leaves no valid record. 1: the data
// would not lie wholly inside the block (nothing touched); 0: written and
// verified (datalen a multiple of 4); 128: a read-back differed (writing
// stopped there); otherwise the status flags after the last tail half-word
// (0x20 when it was written). Main loop only: the CPU stalls for the erase
// (about 40 ms) and each half-word.
uint32_t flash_write_data(uint8_t *var, const uint8_t *data, uint16_t datalen);
// "magick: N\nADC multipliers: m0, ..., m9\nADC divisors: d0, ..., d9\n".
void dump_flash_data(sendfun s);
