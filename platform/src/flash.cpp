// Flash access control (read latency) and the program/erase controller (RM0008 3.3.3).

#include <libopencm3/stm32/flash.h>

void flash_set_ws(uint32_t ws)
{
    FLASH_ACR = (FLASH_ACR & ~(FLASH_ACR_LATENCY_MASK << FLASH_ACR_LATENCY_SHIFT)) |
                ((ws & FLASH_ACR_LATENCY_MASK) << FLASH_ACR_LATENCY_SHIFT);
}

// Program/erase controller (RM0008 3.3.3, PM0075 2.3).

void flash_unlock(void)
{
    FLASH_KEYR = FLASH_KEYR_KEY1;
    FLASH_KEYR = FLASH_KEYR_KEY2;
}

void flash_lock(void)
{
    FLASH_CR |= FLASH_CR_LOCK;
}

uint32_t flash_get_status_flags(void)
{
    return FLASH_SR & (FLASH_SR_BSY | FLASH_SR_PGERR | FLASH_SR_WRPRTERR | FLASH_SR_EOP);
}

void flash_wait_for_last_operation(void)
{
    while (flash_get_status_flags() & FLASH_SR_BSY) {
    }
}

void flash_erase_page(uint32_t page_address)
{
    flash_wait_for_last_operation();
    FLASH_CR |= FLASH_CR_PER;
    FLASH_AR = page_address;
    FLASH_CR |= FLASH_CR_STRT;
    flash_wait_for_last_operation();
    FLASH_CR &= ~FLASH_CR_PER;
}

void flash_program_half_word(uint32_t address, uint16_t data)
{
    flash_wait_for_last_operation();
    FLASH_CR |= FLASH_CR_PG;
    // PM0075 2.3.3: with PG set, a half-word store to the flash address starts
    // the programming; only 16-bit accesses are allowed.
    MMIO16(address) = data;
    flash_wait_for_last_operation();
    FLASH_CR &= ~FLASH_CR_PG;
}

void flash_program_word(uint32_t address, uint32_t data)
{
    flash_program_half_word(address, static_cast<uint16_t>(data));
    flash_program_half_word(address + 2, static_cast<uint16_t>(data >> 16));
}
