// The image backend: runs a firmware image (firmware.elf as it ships) on the
// Unicorn engine's Cortex-M3, under the same core, bus and models as the host
// backend (core/cpu.h).
//
//  - Memory: flash (256 KiB at 0x08000000, aliased at 0 as when booting from
//    flash) and SRAM (48 KiB at 0x20000000) are the emulator's memory, held
//    here, so that DMA and the flash controller model reach them through
//    ram() and flash(). The peripheral range, the core's private peripherals,
//    both bit-band aliases and the device signature's page are mapped to
//    callbacks that make the access a register access of the Cpu
//    (before_access, the bus, after_read/after_write), as sim/port's
//    reg_access does for the host build. Anything else is unmapped: an access
//    there stops the run.
//  - RAM at power-up holds kPowerUpWord in every word (SRAM's content is
//    undefined on the chip; a fixed pattern keeps runs deterministic and
//    makes a missing .data copy or .bss clear show). The words between the
//    image's RAM sections and the initial stack pointer keep it until the
//    stack reaches them: the deepest stack is where the pattern ends.
//  - Exceptions follow ARMv7-M B1.5: the eight-word frame on the main stack,
//    aligned to 8 bytes when SCB_CCR.STKALIGN is set, EXC_RETURN in LR, IPSR,
//    return when the PC is loaded with EXC_RETURN in Handler mode,
//    tail-chaining, PRIMASK (the Cpu's copy follows CPS and MSR), WFI/WFE
//    sleeping until an exception would be taken, SVC entering SVCall before
//    the next instruction. The exclusive monitor is cleared on entry and
//    return by a CLREX run on the emulator while an LDREX holds it open.
//  - Time: each retired instruction costs its cycles from the shared cycle
//    table (thumb_cost.h), a taken branch its refill, flash literals and
//    refills FLASH_ACR's wait states as programmed; a peripheral access costs
//    the bus time the Cpu charges; the idle skip and stalls move the clock as
//    on the host backend. Cycles of an interval are its virtual time at the
//    core clock, so skipped time counts as the polling it replaces.
//  - Faults stop the run (fatal) with the PC, the registers that would be
//    stacked and the reason: an unmapped access, an undefined or coprocessor
//    instruction, BKPT, an SVC that escalates to HardFault, a frame that
//    leaves RAM, a handler that loops on itself or runs for 10 s, an
//    exception with no Thumb handler.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "image/elf_image.h"
#include "image/thumb_cost.h"

struct uc_struct;

namespace sim::image {

// Figures measured on the image, from power-up. Cycles are of the core clock
// as it runs (virtual time at HCLK).
struct ImageStats {
    uint64_t instructions = 0;     // retired
    uint64_t cycles = 0;           // virtual time at the core clock, skipped time included
    uint64_t mmio_accesses = 0;    // register accesses through the emulator's callbacks
    uint64_t mmio_wall_ns = 0;     // host time inside them (with profiling on)
    uint64_t stores_checked = 0;   // RAM stores through the engine's code check as replaced here, this process
    uint64_t run_wall_ns = 0;      // host time inside resume() (with profiling on)
    struct Handler {
        uint64_t count = 0;
        uint64_t max_cycles = 0;          // entry to return, entry and exit included, nested ones not
        uint64_t max_latency_cycles = 0;  // pending to the handler's first instruction
    };
    std::array<Handler, 16 + 68> handlers{};
    uint64_t tail_chains = 0;         // handlers entered straight from another's return
    uint64_t passes = 0;              // main-loop passes: wait hint to wait hint at thread level
    uint64_t max_pass_cycles = 0;     // the longest, handlers that ran in it included
    uint64_t max_masked_cycles = 0;   // the longest PRIMASK-set stretch at thread level
    unsigned max_masked_exc = 0;
    uint32_t stack_bytes = 0;         // deepest stack: initial SP down to the lowest word changed
    uint32_t stack_room = 0;          // initial SP down to the end of the image's RAM sections
};

class ImageCpu : public CpuBackend {
public:
    static constexpr uint32_t kPowerUpWord = 0xA5C3A5C3;

    explicit ImageCpu(ElfImage image);
    ~ImageCpu() override;

    void start(int (*entry)()) override;
    void resume() override;
    bool hand_back() override;
    bool on_firmware_context() const override { return on_context_; }
    bool enter_exception(unsigned exc) override;
    const char *exception_name(unsigned exc) const override;
    uint8_t *ram(uint32_t addr, uint32_t size) override;
    uint8_t *flash(uint32_t addr, uint32_t size) override;
    void flash_changed(uint32_t addr, uint32_t size) override;

    const ElfImage &image() const { return image_; }
    // The figures so far (the stack depth scanned now).
    ImageStats stats() const;
    // Measures host time in resume() and in the register callbacks.
    void set_profiling(bool on) { profiling_ = on; }
    // A core register (UC_ARM_REG_*), for tests.
    uint32_t reg(int id) const;

private:
    enum class Stop { None, HandBack, Return, Sleep, Svc, Fault };
    struct Frame;

    static void on_code(uc_struct *uc, uint64_t addr, uint32_t size, void *self);
    static void on_interrupt(uc_struct *uc, uint32_t intno, void *self);
    static bool on_unmapped(uc_struct *uc, int type, uint64_t addr, int size, int64_t value, void *self);
    static bool on_flash_write(uc_struct *uc, int type, uint64_t addr, int size, int64_t value, void *self);
    template <uint32_t Base>
    static uint64_t mmio_read(uc_struct *uc, uint64_t off, unsigned size, void *self);
    template <uint32_t Base>
    static void mmio_write(uc_struct *uc, uint64_t off, unsigned size, uint64_t value, void *self);
    static uint64_t bitband_read(uc_struct *uc, uint64_t off, unsigned size, void *self);
    static void bitband_write(uc_struct *uc, uint64_t off, unsigned size, uint64_t value, void *self);
    static uint64_t sram_bitband_read(uc_struct *uc, uint64_t off, unsigned size, void *self);
    static void sram_bitband_write(uc_struct *uc, uint64_t off, unsigned size, uint64_t value, void *self);

    static InsnCost cost_at(const uint8_t *mem, uint32_t offset, uint32_t size);
    void decode_flash(uint32_t from, uint32_t to);
    void retranslate();
    void code(uint32_t pc);
    void special(uint32_t pc, const InsnCost &c);
    uint32_t bus_read(uint32_t addr, unsigned size);
    void bus_write(uint32_t addr, unsigned size, uint32_t value);
    void after_access();

    void request_stop();
    void flush();
    void refresh_clock();
    void refresh_slack();
    void run_emulator();
    void enter(unsigned exc, bool tail_chain, uint32_t exc_return);
    void exception_return(uint32_t exc_return);
    void sleep();
    void svc();
    void clear_monitor();
    void sync_primask();
    void masked_changed(bool masked);
    void apply_flash_fixup();
    [[noreturn]] void fault(const std::string &why);
    uint32_t read_word(uint32_t addr) const;
    void set_reg(int id, uint32_t v);
    uint64_t cycles_in(Time t) const;
    void write_word(uint32_t addr, uint32_t v);
    bool frame_in_ram(uint32_t sp, uint32_t bytes) const;

    struct Free {
        void operator()(uint8_t *p) const;
    };

    ElfImage image_;
    uc_struct *uc_ = nullptr;
    std::unique_ptr<uint8_t, Free> ram_, flash_;  // page-aligned, as the emulator maps them
    std::array<std::string, 16 + 68> names_;       // handlers by exception number
    std::vector<InsnCost> costs_;  // by half-word of flash

    bool started_ = false, resumed_ = false, on_context_ = false, in_emulator_ = false, stop_requested_ = false, profiling_ = false;
    Stop stop_ = Stop::None;
    std::string fault_;
    uint32_t exc_return_ = 0;
    std::vector<unsigned> entries_;  // exceptions the Cpu has entered, to be stacked before the next instruction

    // Time: cycles retired since the last flush, the cycles left before the
    // next event or the deadline, and the core clock.
    uint32_t pending_ = 0, slack_ = 0;
    uint32_t hclk_ = 0, flash_wait_ = 0;
    uint64_t ns_per_cycle_ = 0, ns_frac_ = 0;  // 32.32 fixed point
    uint32_t expected_pc_ = 0, pc_ = 0;       // the instruction after the last one retired; the current one
    uint32_t skip_special_at_ = ~0u;          // the special instruction whose handling stopped the run
    uint32_t sleep_pc_ = 0, sleep_size_ = 0;  // the WFI/WFE (size 2 or 4) or branch to itself (0) asleep
    bool check_primask_ = false;
    bool monitor_open_ = false;  // an LDREX ran since the monitor was last cleared
    uint32_t primask_ = 0;

    // A store into flash that the flash controller model has carried out:
    // the emulator's own copy of the store is undone before the next
    // instruction (the model decides what the array holds).
    bool fixup_ = false;
    uint32_t fixup_addr_ = 0;
    uint8_t fixup_bytes_[4] = {};
    unsigned fixup_size_ = 0;
    // Flash offsets whose translations are dropped before the next instruction.
    uint32_t retranslate_from_ = 0, retranslate_to_ = 0;

    // Measurements.
    struct Active {
        unsigned exc;
        Time entered;   // when the entry began
        Time nested;    // time spent in handlers nested in it
        uint32_t frame; // where its frame was stacked
    };
    std::vector<Active> active_;
    Time pass_start_ = 0, masked_since_ = 0;
    bool pass_open_ = false;
    mutable ImageStats stats_;
    uint64_t cycles_base_ = 0;  // cycles up to the last clock change
    Time cycles_base_time_ = 0;
};

// Reads the image at path and makes it the backend of the machine's Cpu,
// before the firmware starts (a Board constructed after this runs the image).
// Null, with the message in error, when the file is refused.
ImageCpu *use_image(const std::string &path, std::string &error);

// The static stack bound of the build report beside the image (the line
// "stack: worst case N bytes" of firmware.report in the ELF's folder), 0 when
// there is none.
uint32_t reported_stack_bound(const std::string &elf_path);

// A summary of the figures for people: stack depth beside the bound, passes,
// handler lengths and latencies, the longest hold-off.
std::string stats_report(const ImageCpu &cpu);

}  // namespace sim::image
