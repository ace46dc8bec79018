// Calibration store: the record lives in a flash block of its own, is checked
// at start-up and replaced by the compiled-in defaults when its magic is
// missing.
#include "flash.h"

#include <libopencm3/stm32/flash.h>

#include "cdcacm.h"

// The block: a whole flash page at a 2 KiB boundary, all zero in the image
// (so a freshly programmed device has no valid record). The linker places the
// .flash_block section on a page of its own. Not declared const: the flash
// controller rewrites it, so the compiler must not take its contents from the
// image; the firmware itself only reads it (through Stored_Data).
__attribute__((section(".flash_block"), aligned(FLASH_BLOCK_SIZE)))
uint8_t _flash_buffer[FLASH_BLOCK_SIZE] = {};

const flash_data *const Stored_Data = reinterpret_cast<const flash_data *>(_flash_buffer);
uint32_t flash_status = 0;

static constexpr flash_data Default_stored_data = {
    FLASH_MAGICK,
    {100000, 100000, 100000, 100000, 100000, 100000, 100000, 100000, 26, 2},
    {1, 1, 1, 1, 1, 1, 1, 1, 25, 7},
};

// Flash contents change behind the compiler's back: read them as volatile.
static uint32_t flash_word(const uint8_t *p) { return *reinterpret_cast<const volatile uint32_t *>(p); }
static uint16_t flash_half_word(const uint8_t *p) { return *reinterpret_cast<const volatile uint16_t *>(p); }

// Programs the little-endian word of the four bytes at data at addr and reads
// it back: false when the flash does not hold it.
static bool program_word(uint32_t addr, const uint8_t *data) {
    const uint32_t word = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                          uint32_t(data[3]) << 24;
    flash_program_word(addr, word);
    return flash_word(reinterpret_cast<const uint8_t *>(addr)) == word;
}

uint32_t flash_write_data(uint8_t *var, const uint8_t *data, uint16_t datalen) {
    const uint32_t start = reinterpret_cast<uintptr_t>(Stored_Data);
    const uint32_t offset = reinterpret_cast<uintptr_t>(var) - start;
    // Data that would run past the block would overwrite whatever flash
    // follows it: refused like a start outside the block.
    if (offset >= FLASH_BLOCK_SIZE || datalen > FLASH_BLOCK_SIZE - offset) return 1;

    // The block's first word is the record's magic, and a record is valid when
    // it is there. Written from the block start, that word is programmed last,
    // once every other word has been written and verified: a write cut short
    // (power lost, a half-word that failed) leaves no valid record behind, and
    // the next check writes the record again.
    const uint16_t words = datalen / 4;
    const uint16_t held = (offset == 0 && words > 0) ? 1 : 0;
    flash_unlock();
    flash_erase_page(start);
    const uint32_t base = reinterpret_cast<uintptr_t>(var);
    for (uint16_t i = held; i < words; ++i) {
        if (!program_word(base + 4u * i, data + 4u * i)) {
            flash_lock();
            return 128;
        }
    }
    uint32_t addr = base + 4u * words;
    const uint8_t *tail_data = data + 4u * words;
    const unsigned rem = datalen % 4;
    uint32_t status = 0;
    if (rem) {
        // Tail: one half-word for 1 or 2 bytes, two for 3; missing bytes are 0.
        uint16_t tail[2] = {0, 0};
        tail[0] = tail_data[0];
        if (rem >= 2) tail[0] = static_cast<uint16_t>(tail[0] | uint16_t(tail_data[1]) << 8);
        if (rem == 3) tail[1] = tail_data[2];
        for (unsigned k = 0; k < (rem == 3 ? 2u : 1u); ++k, addr += 2) {
            flash_program_half_word(addr, tail[k]);
            // EOP is never cleared here: once set it stays, so exactly EOP
            // means this operation ended without an error bit.
            status = flash_get_status_flags();
            if (status != FLASH_SR_EOP) {
                flash_lock();
                return status;
            }
            if (flash_half_word(reinterpret_cast<const uint8_t *>(addr)) != tail[k]) {
                flash_lock();
                return 128;
            }
        }
    }
    if (held && !program_word(base, data)) {
        flash_lock();
        return 128;
    }
    flash_lock();
    return status;
}

uint32_t check_flash_data(void) {
    if (flash_word(reinterpret_cast<const uint8_t *>(Stored_Data)) == FLASH_MAGICK) return 0;
    prnt("copy data\n", usb_send);
    return flash_write_data(_flash_buffer, reinterpret_cast<const uint8_t *>(&Default_stored_data),
                            sizeof(flash_data));
}

static void print_list(const uint32_t *v, sendfun s) {
    for (int i = 0; i < 10; ++i) {
        if (i) prnt(", ", s);
        print_int(static_cast<int32_t>(v[i]), s);
    }
}

void dump_flash_data(sendfun s) {
    prnt("magick: ", s);
    print_int(static_cast<int32_t>(Stored_Data->magick), s);
    prnt("\nADC multipliers: ", s);
    print_list(Stored_Data->_ADC_multipliers, s);
    prnt("\nADC divisors: ", s);
    print_list(Stored_Data->_ADC_divisors, s);
    s('\n');
}
