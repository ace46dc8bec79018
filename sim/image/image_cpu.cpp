#include "image/image_cpu.h"

#include <unicorn/unicorn.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/log.h"
#include "core/machine.h"
#include "core/register_names.h"
#include "image/engine_store_path.h"
#include "cycle_table.h"

namespace sim::image {

namespace {

constexpr uint32_t kPeriphBase = 0x40000000, kPeriphSize = 0x30000;
constexpr uint32_t kPeriphBitband = 0x42000000, kSramBitband = 0x22000000;
constexpr uint32_t kCoreBase = 0xE0000000, kCoreSize = 0x100000;
constexpr uint32_t kSystemPage = 0x1FFFF000;  // the device signature's page of system memory
constexpr uint32_t kFlashAcr = 0x40022000;
// A page in the reserved range below flash that holds the CLREX the backend
// runs on exception entry and return; execute-only, so the firmware cannot
// read it (nothing answers there on the chip either).
constexpr uint32_t kStub = 0x00100000;
constexpr uint32_t kExcReturnHandler = 0xFFFFFFF1, kExcReturnThread = 0xFFFFFFF9, kExcReturnPsp = 0xFFFFFFFD;
constexpr uint32_t kFrameAligned = 1u << 9;  // stacked xPSR: the frame was realigned
constexpr uint32_t kIpsrMask = 0x1FF, kItMask = 0x0600FC00, kThumb = 1u << 24;
// QEMU's exception numbers, as Unicorn's interrupt hook reports them.
enum : uint32_t { kUdef = 1, kSwi = 2, kPrefetchAbort = 3, kDataAbort = 4, kBkpt = 7, kExceptionExit = 8,
                  kNoCoprocessor = 17, kInvalidState = 18, kUnaligned = 22 };
constexpr Time kHandlerLimit = 10 * kSec;  // a handler running this long never returns
constexpr uint32_t kMaxSlack = 1u << 20;  // cycles between two looks at the clock, at most

uint64_t wall_ns() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

void check(uc_err e, const char *what) {
    if (e != UC_ERR_OK) fatal("image backend: %s: %s", what, uc_strerror(e));
}

const char *reason_of(uint32_t intno) {
    switch (intno) {
    case kUdef: return "undefined instruction";
    case kPrefetchAbort: return "instruction fetch fault";
    case kDataAbort: return "data access fault";
    case kBkpt: return "BKPT (no debugger attached)";
    case kNoCoprocessor: return "coprocessor instruction (the Cortex-M3 has none)";
    case kInvalidState: return "branch to ARM state (bit 0 of the target clear)";
    case kUnaligned: return "unaligned access that the core does not support";
    default: return "exception raised by the instruction";
    }
}

}  // namespace

void ImageCpu::Free::operator()(uint8_t *p) const { std::free(p); }

ImageCpu::ImageCpu(ElfImage image) : image_(std::move(image)) {
    ram_.reset(static_cast<uint8_t *>(std::aligned_alloc(4096, kRamSize)));
    flash_.reset(static_cast<uint8_t *>(std::aligned_alloc(4096, kFlashSize)));
    std::memcpy(flash_.get(), image_.flash.data(), kFlashSize);
    for (uint32_t a = 0; a < kRamSize; a += 4) std::memcpy(ram_.get() + a, &kPowerUpWord, 4);

    check(uc_open(UC_ARCH_ARM, uc_mode(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "uc_open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "Cortex-M3 model");
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get()), "flash");
    check(uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get()), "flash alias");
    check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_.get()), "SRAM");
    check(uc_mmio_map(uc_, kPeriphBase, kPeriphSize, mmio_read<kPeriphBase>, this, mmio_write<kPeriphBase>, this),
          "peripherals");
    check(uc_mmio_map(uc_, kCoreBase, kCoreSize, mmio_read<kCoreBase>, this, mmio_write<kCoreBase>, this),
          "core peripherals");
    check(uc_mmio_map(uc_, kSystemPage, 0x1000, mmio_read<kSystemPage>, this, mmio_write<kSystemPage>, this),
          "system memory");
    check(uc_mmio_map(uc_, kPeriphBitband, kPeriphSize * 32, bitband_read, this, bitband_write, this), "bit-band");
    check(uc_mmio_map(uc_, kSramBitband, kRamSize * 32, sram_bitband_read, this, sram_bitband_write, this),
          "SRAM bit-band");
    check(uc_mem_map(uc_, kStub, 0x1000, UC_PROT_EXEC), "stub");
    const uint8_t clrex[4] = {0xBF, 0xF3, 0x2F, 0x8F};
    check(uc_mem_write(uc_, kStub, clrex, sizeof clrex), "stub");
    // One fixed exit, after the CLREX: set once, as setting it at every start
    // (uc_emu_start's until) costs a look-up structure each time.
    check(uc_ctl_exits_enable(uc_), "exits");
    uint64_t exits[] = {kStub + 4};
    check(uc_ctl_set_exits(uc_, exits, 1), "exits");

    uc_hook h;
    // One instruction hook over everything executable (the alias at 0, the
    // backend's CLREX, flash and SRAM): the engine walks its hooks at every
    // instruction, so one range is cheaper than three.
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(on_code), this, 0, kRamBase + kRamSize - 1),
          "code hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(on_interrupt), this, 1, 0), "interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_READ_PROT | UC_HOOK_MEM_FETCH_PROT,
                      reinterpret_cast<void *>(on_unmapped), this, 1, 0),
          "unmapped hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void *>(on_flash_write), this, 1, 0),
          "flash write hook");

    costs_.resize(kFlashSize / 2);
    decode_flash(0, kFlashSize);

    for (unsigned exc = 0; exc < names_.size(); ++exc) {
        const uint32_t v = read_word(kFlashBase + 4 * exc);
        const auto it = image_.functions.find(v & ~1u);
        names_[exc] = it != image_.functions.end() ? it->second : "exception " + std::to_string(exc);
    }
}

ImageCpu::~ImageCpu() {
    if (uc_) uc_close(uc_);
}

uint32_t ImageCpu::read_word(uint32_t addr) const {
    uint32_t v = 0;
    if (addr - kFlashBase < kFlashSize - 3) std::memcpy(&v, flash_.get() + (addr - kFlashBase), 4);
    else if (addr < kFlashSize - 3) std::memcpy(&v, flash_.get() + addr, 4);
    else if (addr - kRamBase < kRamSize - 3) std::memcpy(&v, ram_.get() + (addr - kRamBase), 4);
    return v;
}

void ImageCpu::write_word(uint32_t addr, uint32_t v) { std::memcpy(ram_.get() + (addr - kRamBase), &v, 4); }

bool ImageCpu::frame_in_ram(uint32_t sp, uint32_t bytes) const {
    return sp >= kRamBase && sp % 4 == 0 && uint64_t(sp) + bytes <= uint64_t(kRamBase) + kRamSize;
}

uint32_t ImageCpu::reg(int id) const {
    uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

void ImageCpu::set_reg(int id, uint32_t v) { check(uc_reg_write(uc_, id, &v), "register write"); }

uint8_t *ImageCpu::ram(uint32_t addr, uint32_t size) {
    if (size == 0 || addr - kRamBase >= kRamSize || size > kRamSize - (addr - kRamBase)) return nullptr;
    return ram_.get() + (addr - kRamBase);
}

// The cost of the instruction at every half-word of flash offsets [from, to).
void ImageCpu::decode_flash(uint32_t from, uint32_t to) {
    for (uint32_t off = from & ~1u; off < to; off += 2) costs_[off / 2] = cost_at(flash_.get(), off, kFlashSize);
    const uint32_t hint = image_.wait_hint - kFlashBase;
    if (hint < kFlashSize && hint >= (from & ~1u) && hint < to) costs_[hint / 2].flags |= kHint;
}

// New bytes in flash: their half-words are decoded again (and the one before,
// which may start a 32-bit instruction that ends in them), and the engine's
// translations of them, at either address, are dropped. Inside a register
// access the engine is in the middle of the store that caused it, so that
// waits for the next instruction, as the store's own fix-up does.
void ImageCpu::flash_changed(uint32_t addr, uint32_t size) {
    const uint32_t off = addr - kFlashBase;
    if (size == 0 || off >= kFlashSize || size > kFlashSize - off) return;
    decode_flash(off >= 2 ? off - 2 : 0, off + size);
    const bool pending = retranslate_to_ != 0;
    retranslate_from_ = pending ? std::min(retranslate_from_, off) : off;
    retranslate_to_ = pending ? std::max(retranslate_to_, off + size) : off + size;
    if (!in_emulator_) retranslate();
}

void ImageCpu::retranslate() {
    const uint64_t from = retranslate_from_, to = retranslate_to_;
    retranslate_from_ = retranslate_to_ = 0;
    check(uc_ctl_remove_cache(uc_, kFlashBase + from, kFlashBase + to), "flash retranslation");
    check(uc_ctl_remove_cache(uc_, from, to), "flash retranslation");
}

uint8_t *ImageCpu::flash(uint32_t addr, uint32_t size) {
    if (size == 0 || addr - kFlashBase >= kFlashSize || size > kFlashSize - (addr - kFlashBase)) return nullptr;
    return flash_.get() + (addr - kFlashBase);
}

const char *ImageCpu::exception_name(unsigned exc) const {
    return exc < names_.size() ? names_[exc].c_str() : "?";
}

// Reset: the core takes its stack pointer and first instruction from the
// vector table, in Thread mode with PRIMASK clear.
void ImageCpu::start(int (*)()) {
    set_reg(UC_ARM_REG_MSP, image_.initial_sp);
    set_reg(UC_ARM_REG_SP, image_.initial_sp);
    set_reg(UC_ARM_REG_PC, image_.reset_vector & ~1u);
    expected_pc_ = image_.reset_vector & ~1u;
    started_ = true;
}

// ---- time ---------------------------------------------------------------

void ImageCpu::refresh_clock() {
    Machine &m = machine();
    if (m.clocks.hclk == hclk_) return;
    const Time now = m.sched.now();
    if (hclk_) cycles_base_ += (now - cycles_base_time_) * hclk_ / kSec;
    cycles_base_time_ = now;
    hclk_ = m.clocks.hclk;
    ns_per_cycle_ = (uint64_t(kSec) << 32) / hclk_;
}

void ImageCpu::flush() {
    if (pending_) {
        Scheduler &s = machine().sched;
        ns_frac_ += uint64_t(pending_) * ns_per_cycle_;
        s.advance_to(s.now() + (ns_frac_ >> 32));
        ns_frac_ &= 0xFFFFFFFFu;
        pending_ = 0;
    }
    if (!active_.empty() && machine().sched.now() - active_.front().entered > kHandlerLimit)
        fault(strprintf("the handler %s has run for 10 s of virtual time without returning",
                        exception_name(active_.front().exc)));
}

// Cycles until the next event, or the deadline at thread level: the code hook
// looks at the clock only when they are used up.
void ImageCpu::refresh_slack() {
    Machine &m = machine();
    const Time now = m.sched.now();
    Time until = ~Time(0);
    if (active_.empty() || now < m.cpu.deadline()) until = m.cpu.deadline();
    Time next;
    if (m.sched.next_time(next) && next < until) until = next;
    if (until <= now) {
        slack_ = 0;
        return;
    }
    const uint64_t ns = until - now;
    const uint64_t cyc = ns >= uint64_t(kMaxSlack) * 1000 ? kMaxSlack : (ns * hclk_ + kSec - 1) / kSec;
    slack_ = uint32_t(std::min<uint64_t>(cyc, kMaxSlack));
}

// ---- the emulator's callbacks -------------------------------------------

void ImageCpu::on_code(uc_struct *, uint64_t addr, uint32_t, void *self) {
    static_cast<ImageCpu *>(self)->code(uint32_t(addr));
}

// The cost of the instruction at offset of a memory of size bytes.
InsnCost ImageCpu::cost_at(const uint8_t *mem, uint32_t offset, uint32_t size) {
    const uint8_t *p = mem + offset;
    const uint16_t hw1 = uint16_t(p[0] | p[1] << 8);
    const uint16_t hw2 = offset + 3 < size ? uint16_t(p[2] | p[3] << 8) : 0;
    return thumb_cost(hw1, hw2);
}

// Before each instruction: the refill of the branch that led here, the
// clock, what is due, then the instruction's own cycles. Flash code's costs
// are decoded at load and where flash changes; code in SRAM is decoded as it
// runs (it may have been rewritten) and has no flash wait states.
void ImageCpu::code(uint32_t pc) {
    InsnCost c;
    uint32_t wait = flash_wait_;
    if (pc < kFlashSize || pc - kFlashBase < kFlashSize) {
        c = costs_[(pc & (kFlashSize - 1)) / 2];
    } else if (pc - kRamBase < kRamSize) {
        c = cost_at(ram_.get(), pc - kRamBase, kRamSize);
        wait = 0;
    } else {
        return;  // the backend's CLREX: part of the entry or return it serves
    }
    pc_ = pc;
    if (pc != expected_pc_) {
        pending_ += cycles::refill + wait;
        expected_pc_ = pc;
    }
    if (fixup_) apply_flash_fixup();
    if (retranslate_to_) retranslate();
    if (check_primask_) sync_primask();
    if (pending_ >= slack_) {
        flush();
        machine().cpu.preemption_point();
        refresh_slack();
    }
    if (stop_requested_) {
        uc_emu_stop(uc_);
        return;
    }
    if (c.flags & kSpecial) {
        special(pc, c);
        if (stop_requested_) {
            uc_emu_stop(uc_);
            return;
        }
    }
    pending_ += c.cycles + ((c.flags & kLiteral) ? wait : 0);
    expected_pc_ = pc + ((c.flags & kWide) ? 4 : 2);
    ++stats_.instructions;
}

void ImageCpu::special(uint32_t pc, const InsnCost &c) {
    Machine &m = machine();
    if (c.flags & kPrimask) check_primask_ = true;  // looked at before the next instruction
    if (c.flags & kExclusive) monitor_open_ = true;
    if (c.flags & kStoreExclusive) monitor_open_ = false;
    if (pc == skip_special_at_) {                   // handled already, before the stop
        skip_special_at_ = ~0u;
        return;
    }
    if (c.flags & kSleep) {
        stop_ = Stop::Sleep;
        sleep_pc_ = pc;
        sleep_size_ = (c.flags & kWide) ? 4 : 2;
        request_stop();
        return;
    }
    if (c.flags & kSelfLoop) {
        if (!active_.empty())
            fault(strprintf("the handler %s loops on itself at 0x%08x (the default handler of an exception the "
                            "firmware does not handle, or a fault handler)",
                            exception_name(active_.back().exc), pc));
        // Only an interrupt can end this: sleep until one is taken.
        stop_ = Stop::Sleep;
        sleep_pc_ = pc;
        sleep_size_ = 0;
        request_stop();
        return;
    }
    if ((c.flags & kHint) && active_.empty()) {
        flush();
        const Time before = m.sched.now();
        if (pass_open_) {
            ++stats_.passes;
            stats_.max_pass_cycles = std::max(stats_.max_pass_cycles, cycles_in(before - pass_start_));
        }
        m.cpu.hint();
        pass_start_ = m.sched.now();
        pass_open_ = true;
        refresh_slack();
        if (stop_requested_) skip_special_at_ = pc;
    }
}

uint64_t ImageCpu::cycles_in(Time t) const { return t * hclk_ / kSec; }

void ImageCpu::on_interrupt(uc_struct *uc, uint32_t intno, void *p) {
    ImageCpu &self = *static_cast<ImageCpu *>(p);
    if (intno == kExceptionExit) {
        self.stop_ = Stop::Return;
        self.exc_return_ = self.reg(UC_ARM_REG_PC) | 1;
    } else if (intno == kSwi) {
        self.stop_ = Stop::Svc;  // the PC is the instruction after the SVC
    } else {
        self.stop_ = Stop::Fault;
        self.fault_ = reason_of(intno);
    }
    uc_emu_stop(uc);
}

bool ImageCpu::on_unmapped(uc_struct *uc, int type, uint64_t addr, int size, int64_t, void *p) {
    ImageCpu &self = *static_cast<ImageCpu *>(p);
    const char *what = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT ? "instruction fetch from"
                       : type == UC_MEM_WRITE_UNMAPPED                            ? "write to"
                                                                                  : "read of";
    self.stop_ = Stop::Fault;
    self.fault_ = strprintf("%s 0x%08x (%d bytes), where nothing answers", what, uint32_t(addr), size);
    uc_emu_stop(uc);
    return false;
}

// A store into flash: the flash controller model programs the array (or
// stops the run when the store is one the chip refuses).
bool ImageCpu::on_flash_write(uc_struct *uc, int, uint64_t addr, int size, int64_t value, void *p) {
    ImageCpu &self = *static_cast<ImageCpu *>(p);
    uint32_t a = uint32_t(addr);
    if (a < kFlashSize) a += kFlashBase;  // the alias at 0
    if (a - kFlashBase >= kFlashSize || size > 4) {
        self.stop_ = Stop::Fault;
        self.fault_ = strprintf("write to 0x%08x, which is not writable", uint32_t(addr));
        uc_emu_stop(uc);
        return false;
    }
    self.bus_write(a, unsigned(size), uint32_t(value));
    self.fixup_ = true;
    self.fixup_addr_ = a;
    self.fixup_size_ = unsigned(size);
    std::memcpy(self.fixup_bytes_, self.flash_.get() + (a - kFlashBase), unsigned(size));
    return true;
}

void ImageCpu::apply_flash_fixup() {
    std::memcpy(flash_.get() + (fixup_addr_ - kFlashBase), fixup_bytes_, fixup_size_);
    fixup_ = false;
}

uint32_t ImageCpu::bus_read(uint32_t addr, unsigned size) {
    Machine &m = machine();
    const uint64_t t0 = profiling_ ? wall_ns() : 0;
    flush();
    m.cpu.before_access(false, addr, reinterpret_cast<void *>(uintptr_t(pc_)));
    const uint32_t v = m.bus.read(addr, size);
    m.cpu.after_read(addr, v);
    after_access();
    if (profiling_) stats_.mmio_wall_ns += wall_ns() - t0;
    return v;
}

void ImageCpu::bus_write(uint32_t addr, unsigned size, uint32_t value) {
    Machine &m = machine();
    const uint64_t t0 = profiling_ ? wall_ns() : 0;
    flush();
    m.cpu.before_access(true, addr, reinterpret_cast<void *>(uintptr_t(pc_)));
    if (tracing()) trace_register_write(size, addr, value);
    m.bus.write(addr, size, value);
    m.cpu.after_write();
    if (addr == kFlashAcr) flash_wait_ = m.bus.read(kFlashAcr, 4) & 7;
    after_access();
    if (profiling_) stats_.mmio_wall_ns += wall_ns() - t0;
}

void ImageCpu::after_access() {
    ++stats_.mmio_accesses;
    refresh_clock();
    refresh_slack();
}

template <uint32_t Base>
uint64_t ImageCpu::mmio_read(uc_struct *, uint64_t off, unsigned size, void *p) {
    return static_cast<ImageCpu *>(p)->bus_read(Base + uint32_t(off), size);
}

template <uint32_t Base>
void ImageCpu::mmio_write(uc_struct *, uint64_t off, unsigned size, uint64_t value, void *p) {
    static_cast<ImageCpu *>(p)->bus_write(Base + uint32_t(off), size, uint32_t(value));
}

// Bit-band alias (PM0056 2.2.5): word n of the alias is bit n % 32 of the
// word n / 32 of the region; a write is a read-modify-write of that word.
uint64_t ImageCpu::bitband_read(uc_struct *, uint64_t off, unsigned, void *p) {
    ImageCpu &self = *static_cast<ImageCpu *>(p);
    const uint32_t word = kPeriphBase + uint32_t(off >> 5) * 4, bit = uint32_t(off >> 2) & 31;
    return (self.bus_read(word, 4) >> bit) & 1;
}

void ImageCpu::bitband_write(uc_struct *, uint64_t off, unsigned, uint64_t value, void *p) {
    ImageCpu &self = *static_cast<ImageCpu *>(p);
    const uint32_t word = kPeriphBase + uint32_t(off >> 5) * 4, bit = uint32_t(off >> 2) & 31;
    const uint32_t v = self.bus_read(word, 4);
    self.bus_write(word, 4, (v & ~(1u << bit)) | uint32_t(value & 1) << bit);
}

uint64_t ImageCpu::sram_bitband_read(uc_struct *, uint64_t off, unsigned, void *p) {
    ImageCpu &self = *static_cast<ImageCpu *>(p);
    const uint32_t word = kRamBase + uint32_t(off >> 5) * 4, bit = uint32_t(off >> 2) & 31;
    return (self.read_word(word) >> bit) & 1;
}

void ImageCpu::sram_bitband_write(uc_struct *, uint64_t off, unsigned, uint64_t value, void *p) {
    ImageCpu &self = *static_cast<ImageCpu *>(p);
    const uint32_t word = kRamBase + uint32_t(off >> 5) * 4, bit = uint32_t(off >> 2) & 31;
    self.write_word(word, (self.read_word(word) & ~(1u << bit)) | uint32_t(value & 1) << bit);
}

// ---- running ------------------------------------------------------------

void ImageCpu::request_stop() { stop_requested_ = true; }

bool ImageCpu::hand_back() {
    stop_ = Stop::HandBack;
    request_stop();
    return false;
}

bool ImageCpu::enter_exception(unsigned exc) {
    entries_.push_back(exc);
    request_stop();
    return false;
}

void ImageCpu::sync_primask() {
    check_primask_ = false;
    const uint32_t p = reg(UC_ARM_REG_PRIMASK) & 1;
    if (p == primask_) return;
    primask_ = p;
    flush();
    Machine &m = machine();
    if (active_.empty()) {
        if (p) {
            masked_since_ = m.sched.now();
        } else {
            const uint64_t c = cycles_in(m.sched.now() - masked_since_);
            stats_.max_masked_cycles = std::max(stats_.max_masked_cycles, c);
        }
    }
    m.cpu.set_primask(p);  // unmasking takes what pended meanwhile
    refresh_slack();
}

void ImageCpu::clear_monitor() {
    // No instruction count: a count makes the engine retranslate everything at
    // the next start.
    if (!monitor_open_) return;  // no LDREX since the last clear: nothing to clear
    monitor_open_ = false;
    check(uc_emu_start(uc_, kStub | 1, kStub + 4, 0, 0), "CLREX");
}

void ImageCpu::run_emulator() {
    const uint32_t pc = reg(UC_ARM_REG_PC);
    stop_ = Stop::None;
    stop_requested_ = false;
    in_emulator_ = true;
    const uc_err e = uc_emu_start(uc_, pc | 1, 0xFFFFFFFF, 0, 0);
    in_emulator_ = false;
    stop_requested_ = false;
    if (fixup_) apply_flash_fixup();
    if (retranslate_to_) retranslate();
    if (check_primask_) sync_primask();
    flush();
    if (e != UC_ERR_OK && stop_ != Stop::Fault) {
        stop_ = Stop::Fault;
        fault_ = e == UC_ERR_INSN_INVALID ? "undefined instruction" : uc_strerror(e);
    }
}

void ImageCpu::resume() {
    if (!started_) fatal("image backend: resumed before start");
    const uint64_t t0 = profiling_ ? wall_ns() : 0;
    on_context_ = true;
    Machine &m = machine();
    refresh_clock();
    if (resumed_) m.cpu.preemption_point();  // as after a hand-over on the host backend
    resumed_ = true;
    for (;;) {
        if (stop_ == Stop::HandBack) break;
        if (!entries_.empty()) {
            const std::vector<unsigned> e = std::move(entries_);
            entries_.clear();
            for (unsigned exc : e) enter(exc, false, 0);
            continue;
        }
        refresh_slack();
        run_emulator();
        switch (stop_) {
        case Stop::Return: exception_return(exc_return_); break;
        case Stop::Sleep: sleep(); break;
        case Stop::Svc: svc(); break;
        case Stop::Fault: fault(fault_);
        case Stop::HandBack: break;
        case Stop::None:
            if (entries_.empty()) fault("the emulator stopped for no reason");
            break;
        }
    }
    stop_ = Stop::None;
    on_context_ = false;
    if (profiling_) stats_.run_wall_ns += wall_ns() - t0;
}

// SVC (B1.5.2): SVCall becomes pending and is taken before the next
// instruction, as it is synchronous. One that cannot be taken now (PRIMASK
// set, or a running priority as high as SVCall's) escalates to HardFault,
// whose handler is never entered here: the run stops.
void ImageCpu::svc() {
    Machine &m = machine();
    Nvic &n = m.nvic;
    if (primask_)
        fault("SVC that cannot be taken (PRIMASK set) escalates to HardFault");
    if (n.group_priority(Nvic::kSvCall) >= n.running_priority())
        fault(strprintf("SVC that cannot be taken (SVCall's priority 0x%02x, running at 0x%02x) escalates to HardFault",
                        n.priority(Nvic::kSvCall), unsigned(n.running_priority())));
    n.pend_exception(Nvic::kSvCall);
    m.cpu.preemption_point();
}

// B1.5.6: the frame on the main stack, EXC_RETURN in LR, IPSR, the handler.
// A tail-chained entry keeps the frame of the handler that returned.
void ImageCpu::enter(unsigned exc, bool tail_chain, uint32_t exc_return) {
    Machine &m = machine();
    const Time begin = m.sched.now();
    uint32_t xpsr = reg(UC_ARM_REG_XPSR);
    if (!tail_chain) {
        const uint32_t sp = reg(UC_ARM_REG_SP);
        const bool realign = (m.scb.ccr() & Scb::kStkAlign) && (sp & 4);
        const uint32_t frame = sp - (realign ? 4 : 0) - 32;
        if (!frame_in_ram(frame, 32))
            fault(strprintf("the stack leaves RAM on entry to %s: SP 0x%08x, frame at 0x%08x", exception_name(exc), sp,
                            frame));
        const int ids[7] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12,
                            UC_ARM_REG_LR, UC_ARM_REG_PC};
        for (int i = 0; i < 7; ++i) write_word(frame + 4 * i, reg(ids[i]) & (i == 6 ? ~1u : ~0u));
        write_word(frame + 28, xpsr | (realign ? kFrameAligned : 0));
        exc_return = (xpsr & kIpsrMask) ? kExcReturnHandler : kExcReturnThread;
        set_reg(UC_ARM_REG_SP, frame);
        pending_ += cycles::exception_entry + 2 * flash_wait_;
    } else {
        pending_ += cycles::tail_chain + 2 * flash_wait_;
    }
    const uint32_t vector = read_word(4 * exc);
    if (!(vector & 1))
        fault(strprintf("the vector of exception %u is 0x%08x, not Thumb code (an INVSTATE UsageFault, escalated to "
                        "HardFault)",
                        exc, vector));
    clear_monitor();
    set_reg(UC_ARM_REG_LR, exc_return);
    set_reg(UC_ARM_REG_XPSR, (xpsr & ~(kIpsrMask | kItMask)) | kThumb | exc);
    set_reg(UC_ARM_REG_IPSR, exc);
    set_reg(UC_ARM_REG_PC, vector & ~1u);
    expected_pc_ = vector & ~1u;
    flush();
    if (exc < stats_.handlers.size()) {
        ImageStats::Handler &h = stats_.handlers[exc];
        ++h.count;
        const Time pended = m.nvic.pended_at(exc);
        if (pended <= m.sched.now()) h.max_latency_cycles = std::max(h.max_latency_cycles, cycles_in(m.sched.now() - pended));
    }
    active_.push_back({exc, begin, 0, reg(UC_ARM_REG_SP)});
}

// B1.5.8: the return, or a tail-chain into what is pending.
void ImageCpu::exception_return(uint32_t exc_return) {
    Machine &m = machine();
    if (active_.empty()) fault(strprintf("EXC_RETURN 0x%08x loaded with no exception active", exc_return));
    if (exc_return == kExcReturnPsp)
        fault("EXC_RETURN 0xfffffffd: a return to the process stack, which no exception entry here has made");
    if (exc_return != kExcReturnHandler && exc_return != kExcReturnThread)
        fault(strprintf("EXC_RETURN 0x%08x is not a valid return value", exc_return));
    const unsigned exc = reg(UC_ARM_REG_IPSR) & kIpsrMask;
    const Active a = active_.back();
    if (a.exc != exc) fault(strprintf("return from exception %u while %s is the active one", exc, exception_name(a.exc)));
    active_.pop_back();
    auto finished = [&] {
        const Time took = m.sched.now() - a.entered;
        if (exc < stats_.handlers.size())
            stats_.handlers[exc].max_cycles = std::max(stats_.handlers[exc].max_cycles, cycles_in(took - a.nested));
        if (!active_.empty()) active_.back().nested += took;
    };
    m.cpu.exception_returned(exc);
    clear_monitor();
    m.cpu.preemption_point();  // what pends now is tail-chained
    if (!entries_.empty()) {
        finished();
        const unsigned next = entries_.front();
        entries_.erase(entries_.begin());
        ++stats_.tail_chains;
        enter(next, true, exc_return);
        return;
    }
    pending_ += cycles::exception_exit + flash_wait_;
    flush();
    finished();
    const uint32_t sp = reg(UC_ARM_REG_SP);
    if (!frame_in_ram(sp, 32)) fault(strprintf("the stack leaves RAM on return from %s: SP 0x%08x", exception_name(exc), sp));
    const int ids[7] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12,
                        UC_ARM_REG_LR, UC_ARM_REG_PC};
    uint32_t w[8];
    for (int i = 0; i < 8; ++i) w[i] = read_word(sp + 4 * i);
    const uint32_t xpsr = w[7];
    if (((xpsr & kIpsrMask) == 0) != (exc_return == kExcReturnThread))
        fault(strprintf("return from %s with EXC_RETURN 0x%08x to a frame whose IPSR is %u", exception_name(exc),
                        exc_return, xpsr & kIpsrMask));
    for (int i = 0; i < 6; ++i) set_reg(ids[i], w[i]);
    set_reg(UC_ARM_REG_SP, sp + 32 + ((xpsr & kFrameAligned) ? 4 : 0));
    set_reg(UC_ARM_REG_XPSR, (xpsr & ~kFrameAligned) | kThumb);
    set_reg(UC_ARM_REG_IPSR, xpsr & kIpsrMask);
    set_reg(UC_ARM_REG_PC, w[6] & ~1u);
    expected_pc_ = w[6] & ~1u;
}

// WFI, WFE or a branch to itself at thread level: nothing happens on the core
// until an exception could be taken, so the clock runs from event to event.
// WFI and WFE wake on a pending exception that PRIMASK holds back too; the
// loop sleeps again after each handler. At the deadline the sleep is handed
// back and taken up again at the next resume.
void ImageCpu::sleep() {
    Machine &m = machine();
    Nvic &n = m.nvic;
    const bool loop = sleep_size_ == 0;
    set_reg(UC_ARM_REG_PC, sleep_pc_ + sleep_size_);
    expected_pc_ = sleep_pc_ + sleep_size_;
    if (loop) pending_ += cycles::alu + cycles::refill + flash_wait_;
    else pending_ += cycles::alu;
    flush();
    for (;;) {
        if (!entries_.empty()) return;
        if (!loop) {
            const unsigned p = n.highest_pending();
            if (p && n.group_priority(p) < n.running_priority()) return;
        }
        const Time now = m.sched.now();
        Time until = m.cpu.deadline(), next;
        const bool at_deadline = now >= until && active_.empty();
        if (at_deadline) {
            stop_ = Stop::HandBack;
            set_reg(UC_ARM_REG_PC, sleep_pc_);
            expected_pc_ = sleep_pc_;
            skip_special_at_ = ~0u;
            return;
        }
        if (!active_.empty() && now >= until) until = ~Time(0);
        if (m.sched.next_time(next) && next < until) until = next;
        if (until == ~Time(0)) fault("WFI in a handler with nothing left to wake the core");
        if (until > now) m.sched.advance_to(until);
        m.cpu.preemption_point();
        if (stop_ == Stop::HandBack && entries_.empty()) {
            set_reg(UC_ARM_REG_PC, sleep_pc_);
            expected_pc_ = sleep_pc_;
            return;
        }
    }
}

[[noreturn]] void ImageCpu::fault(const std::string &why) {
    const uint32_t pc = pc_;
    std::string regs;
    const int ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    const char *names[] = {"r0", "r1", "r2", "r3", "r12", "lr"};
    for (int i = 0; i < 6; ++i) regs += strprintf(" %s=0x%08x", names[i], reg(ids[i]));
    regs += strprintf(" pc=0x%08x xpsr=0x%08x sp=0x%08x", pc, reg(UC_ARM_REG_XPSR), reg(UC_ARM_REG_SP));
    std::string frame;
    if (!active_.empty()) {
        const Active &a = active_.back();
        frame = strprintf("; in %s, whose frame at 0x%08x holds", exception_name(a.exc), a.frame);
        const char *slots[] = {"r0", "r1", "r2", "r3", "r12", "lr", "pc", "xpsr"};
        for (int i = 0; i < 8; ++i) frame += strprintf(" %s=0x%08x", slots[i], read_word(a.frame + 4 * i));
    }
    fatal("image: %s at pc 0x%08x (%s); registers:%s%s", why.c_str(), pc, image_.function_at(pc).c_str(),
          regs.c_str(), frame.c_str());
}

ImageStats ImageCpu::stats() const {
    ImageStats s = stats_;
    s.stores_checked = stores_through_replacement();
    const Time now = machine().sched.now();
    s.cycles = cycles_base_ + (hclk_ ? (now - cycles_base_time_) * hclk_ / kSec : 0);
    const uint32_t bottom = (image_.ram_used_end + 3) & ~3u, top = image_.initial_sp;
    s.stack_room = top > bottom ? top - bottom : 0;
    uint32_t lowest = top;
    for (uint32_t a = bottom; a < top; a += 4) {
        if (read_word(a) != kPowerUpWord) {
            lowest = a;
            break;
        }
    }
    s.stack_bytes = top - lowest;
    return s;
}

ImageCpu *use_image(const std::string &path, std::string &error) {
    ElfImage img;
    if (!load_elf(path, img, error)) return nullptr;
    // Never destroyed, as the Machine: the board runs it until the process exits.
    ImageCpu *cpu = new ImageCpu(std::move(img));
    machine().cpu.set_backend(*cpu);
    return cpu;
}

uint32_t reported_stack_bound(const std::string &elf_path) {
    const size_t slash = elf_path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : elf_path.substr(0, slash);
    std::ifstream f(dir + "/firmware.report");
    std::string line;
    for (int n = 0; n < 64 && std::getline(f, line); ++n) {
        unsigned bytes = 0;
        if (std::sscanf(line.c_str(), "stack: worst case %u bytes", &bytes) == 1) return bytes;
    }
    return 0;
}

std::string stats_report(const ImageCpu &cpu) {
    const ImageStats s = cpu.stats();
    std::string out;
    const uint32_t bound = reported_stack_bound(cpu.image().path);
    out += strprintf("stack: deepest %u bytes of %u above the RAM sections", s.stack_bytes, s.stack_room);
    out += bound ? strprintf(" (static bound %u bytes)\n", bound) : std::string(" (no static bound reported)\n");
    out += strprintf("instructions: %llu retired in %llu cycles\n", (unsigned long long)s.instructions,
                     (unsigned long long)s.cycles);
    out += strprintf("main loop: %llu passes, longest %llu cycles\n", (unsigned long long)s.passes,
                     (unsigned long long)s.max_pass_cycles);
    uint64_t hold = s.max_masked_cycles;
    std::string holder = "PRIMASK at thread level";
    for (unsigned exc = 0; exc < s.handlers.size(); ++exc) {
        const ImageStats::Handler &h = s.handlers[exc];
        if (!h.count) continue;
        out += strprintf("handler %s: %llu runs, longest %llu cycles, latency at most %llu cycles\n",
                         cpu.exception_name(exc), (unsigned long long)h.count, (unsigned long long)h.max_cycles,
                         (unsigned long long)h.max_latency_cycles);
        if (h.max_cycles > hold) {
            hold = h.max_cycles;
            holder = cpu.exception_name(exc);
        }
    }
    out += strprintf("longest hold-off: %llu cycles (%s)\n", (unsigned long long)hold, holder.c_str());
    return out;
}

}  // namespace sim::image
