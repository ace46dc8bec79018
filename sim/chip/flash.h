// Embedded flash interface (RM0008 3.3.3, PM0075): the access control register
// (wait states, half-cycle access, prefetch buffer) and the program/erase
// controller (FPEC) of the main flash, with the flash array itself.
//
// FPEC (PM0075 2.3, 3):
//  - FLASH_CR is locked after reset. KEY1 then KEY2 written to FLASH_KEYR
//    unlock it; any other value or order locks the FPEC until reset (further
//    keys are ignored). Writing LOCK locks it again. CR writes while locked are
//    ignored.
//  - Page erase: PER, AR = an address in the page, STRT. Programming: PG, then
//    a 16-bit store to the flash address. A half-word that does not read 0xFFFF
//    can only be programmed with 0x0000; anything else sets PGERR and leaves it
//    (PM0075 2.3.3). A write-protected page (WRPR) sets WRPRTERR. EOP is set at
//    the end of each successful operation; EOP and the error flags stay set
//    until written with 1.
//  - Durations (STM32F103xC data sheet, table "Flash memory characteristics"):
//    half-word programming 52.5 us (typical), page erase 40 ms (the data sheet
//    gives only 20..40 ms: the slow end). Pages are 2 KiB (high density).
//  - The CPU fetches its code from flash, so it stalls while BSY is set (PM0075
//    2.3.3: a read of the flash during a write stalls the bus): the access that
//    starts an operation returns only when it is done. Meanwhile the chip's
//    other models run on, and interrupts that pend wait for the stall's end.
//  - Not modelled, refused with a fatal error: mass erase (it would erase the
//    code) and option-byte programming; stores of 8 or 32 bits to flash, stores
//    without PG or while locked (bus faults on the chip).
//
// The flash array is the firmware's memory, held by the CPU's backend
// (Cpu::flash): the firmware reads it in place, as on the chip, and this model
// programs and erases it. The host backend holds the program image's flash
// data only (the calibration block, linked at its chip address); the rest of
// the array holds the firmware's code on the chip, which the host does not
// hold, and an erase or program there stops the run.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "chip/register_model.h"
#include "core/scheduler.h"

namespace sim {

class Flash : public RegisterModel {
public:
    static constexpr uint32_t kBase = 0x40022000, kSize = 0x400;
    static constexpr uint32_t kArrayBase = 0x08000000, kArraySize = 256 * 1024;  // STM32F103xC
    static constexpr uint32_t kPageSize = 2048;
    static constexpr Time kProgramTime = 52500 * kNs;
    static constexpr Time kEraseTime = 40 * kMs;

    // FLASH_SR bits (PM0075 3.4).
    static constexpr uint32_t BSY = 1u << 0, PGERR = 1u << 2, WRPRTERR = 1u << 4, EOP = 1u << 5;

    Flash();

    // LATENCY as programmed: wait states of each flash read.
    unsigned latency() const { return acr_ & 0x7; }
    uint32_t acr() const { return acr_; }

    // Wait states a SYSCLK needs (RM0008 3.3.3: 0 up to 24 MHz, 1 up to
    // 48 MHz, 2 up to 72 MHz).
    static unsigned wait_states_for(uint32_t sysclk_hz);

    // The flash array on the bus (programming stores and reads through it).
    Peripheral &array() { return array_; }

    // The parts of the array the CPU's backend holds, in address order, each
    // a whole number of pages.
    struct Region {
        uint32_t base, size;
    };
    const std::vector<Region> &backed() const { return backed_; }
    bool is_backed(uint32_t addr, uint32_t size) const;
    // Board and test side: read or replace the content of backed flash (a
    // power-on content, as a programmer would leave it; no time passes).
    void load(uint32_t addr, const uint8_t *data, uint32_t size);
    void read(uint32_t addr, uint8_t *data, uint32_t size) const;

    // Fault injection: the n-th half-word programming from now on (1 = the
    // next) fails with `error` (PGERR or WRPRTERR) and writes nothing.
    void fail_program(unsigned nth, uint32_t error = PGERR);
    // Fault injection: the power goes off once `ops` more operations (page
    // erases and half-word programmings; 1 = the next) have completed. off()
    // is then called on the firmware's context, after the change listener
    // (so a kept flash file holds what was programmed), and must end the run
    // for good, as a power cut does (the process exits; if it returns, the
    // run stops with an error).
    void power_off_after(unsigned ops, std::function<void()> off);
    // FLASH_WRPR as the option bytes set it (a 0 bit protects its pages:
    // bit k < 31 covers pages 2k and 2k + 1, bit 31 pages 62 and up).
    void set_wrpr(uint32_t wrpr) { wrpr_ = wrpr; }

    // fn(first address, size) after every completed erase or programming.
    void on_change(std::function<void(uint32_t, uint32_t)> fn) { change_listener_ = std::move(fn); }

    // Test side.
    uint32_t sr() const { return sr_; }
    uint32_t cr() const { return cr_; }
    bool locked() const { return cr_ & LOCK; }
    uint64_t operations() const { return operations_; }
    Time busy_time() const { return busy_time_; }  // total time the CPU stalled on flash

protected:
    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

private:
    static constexpr uint32_t PG = 1u << 0, PER = 1u << 1, MER = 1u << 2, OPTPG = 1u << 4, OPTER = 1u << 5,
                              STRT = 1u << 6, LOCK = 1u << 7;

    class Array : public Peripheral {
    public:
        explicit Array(Flash &f) : Peripheral("FLASH array"), f_(f) {}
        uint32_t read(uint32_t offset, unsigned size) override;
        void write(uint32_t offset, unsigned size, uint32_t value) override;

    private:
        Flash &f_;
    };

    void find_backed_pages();
    bool protected_page(uint32_t addr) const;
    void write_cr(uint32_t v);
    void erase(uint32_t addr);
    void program(uint32_t addr, uint16_t data);
    void stall(Time d);
    void completed(uint32_t addr, uint32_t size);
    [[noreturn]] void not_backed(const char *what, uint32_t addr) const;

    Array array_{*this};
    std::vector<Region> backed_;
    uint32_t acr_ = 0x30;  // reset: PRFTBE and PRFTBS set, zero wait states
    uint32_t cr_ = LOCK, sr_ = 0, ar_ = 0;
    uint32_t wrpr_ = 0xFFFFFFFF;  // no page protected
    unsigned keys_ = 0;           // keys of the unlock sequence seen
    bool locked_out_ = false;     // a wrong key: locked until reset
    unsigned fail_in_ = 0;        // programmings left until an injected failure
    uint32_t fail_error_ = PGERR;
    unsigned power_off_in_ = 0;  // operations left until the injected power cut
    std::function<void()> power_off_;
    uint64_t operations_ = 0;
    Time busy_time_ = 0;
    static std::span<const MisuseRule> misuse_rules();  // the model's misuse table
    Misuse misuse_{name(), misuse_rules()};
    std::function<void(uint32_t, uint32_t)> change_listener_;
};

}  // namespace sim
