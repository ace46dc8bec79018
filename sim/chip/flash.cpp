/*
 * Answers the registers of the flash controller and turns page erases and half-word stores into
 * timed changes of the memory held by the CPU backend. Keys written to KEYR open FLASH_CR; an
 * erase then starts inside the CR write that sets STRT, while programming starts from a store to
 * the array, which checks CR and SR before calling program(). Both operations test protection and
 * backing, stall the CPU, change the bytes, set EOP and end in completed(). A refusal reported in
 * SR returns before the stall, so it costs no time and is not counted.
 */
#include "chip/flash.h"

#include <cstring>
#include <iterator>

#include "core/log.h"
#include "core/machine.h"

namespace sim {

namespace {
constexpr uint32_t ACR = 0x00, KEYR = 0x04, OPTKEYR = 0x08, SR = 0x0C, CR = 0x10, AR = 0x14, OBR = 0x1C,
                   WRPR = 0x20;
constexpr uint32_t LATENCY = 0x7, HLFCYA = 1u << 3, PRFTBE = 1u << 4, PRFTBS = 1u << 5;
constexpr uint32_t KEY1 = 0x45670123, KEY2 = 0xCDEF89AB;
// FLASH_OBR after an erase of the option bytes: no read protection, the user
// option bits at their erased value 1.
constexpr uint32_t kObr = 0x03FFFFFC;

// The firmware's flash where its CPU backend holds it (checked by is_backed first).
uint8_t *host(uint32_t addr, uint32_t size) { return machine().cpu.flash(addr, size); }

// Misuse of the flash interface.
enum : unsigned {
    kReservedLatency,
    kTooFewWaitStates,
    kNarrowKey,
    kWrongKey,
    kLockedOut,
    kLocked,
    kReadOnly,
    kPgAndPer,
    kEraseOutside,
    kBusFault,
    kWhileBusy,
    kRuleCount
};
constexpr MisuseRule kRules[] = {
    {MisuseRule::Stop, "LATENCY is 0, 1 or 2 (RM0008 3.3.3)"},
    {MisuseRule::Stop, "too few wait states for SYSCLK: reads of the flash return garbage"},
    {MisuseRule::Stop, "the keys are written as words"},
    {MisuseRule::Warn, "a wrong key locks the FPEC until reset (PM0075 2.3.1)"},
    {MisuseRule::Warn, "keys after a wrong one are ignored until reset"},
    {MisuseRule::Warn, "FLASH_CR writes are ignored while it is locked"},
    {MisuseRule::Warn, "OBR and WRPR are read-only: a write is ignored"},
    {MisuseRule::Stop, "PG and PER together are undefined (PM0075 3.5)"},
    {MisuseRule::Stop, "a page erase needs an address in the flash array"},
    {MisuseRule::Stop, "a flash store needs PG, an unlocked FPEC and a half-word: anything else is a bus fault"},
    {MisuseRule::Stop, "a flash store while BSY"},
};
static_assert(std::size(kRules) == kRuleCount);
}  // namespace

std::span<const MisuseRule> Flash::misuse_rules() { return kRules; }

Flash::Flash() : RegisterModel("FLASH") { find_backed_pages(); }

// The pages of the array that the firmware's CPU backend holds become the
// simulated flash (the host build holds the image's flash data only).
void Flash::find_backed_pages() {
    for (uint32_t a = kArrayBase; a - kArrayBase < kArraySize; a += kPageSize) {
        if (!machine().cpu.flash(a, kPageSize)) continue;
        // Addresses rise, so a page that starts where the last region ends extends it: pages at
        // 0x08000000 and 0x08000800 make one region of 4096 bytes. Because neighbours are merged,
        // is_backed() can ask for a range to fit inside a single region.
        if (!backed_.empty() && backed_.back().base + backed_.back().size == a) backed_.back().size += kPageSize;
        else backed_.push_back({a, kPageSize});
    }
}

// Unsigned subtraction turns an address below the base into a huge offset, which fails the first
// test, and comparing size with the room left avoids an addr + size that could wrap. In a
// 4096-byte region, 2 bytes at offset 4095 fail because 1 byte is left.
bool Flash::is_backed(uint32_t addr, uint32_t size) const {
    for (const Region &r : backed_)
        if (addr - r.base < r.size && size <= r.size - (addr - r.base)) return true;
    return false;
}

void Flash::not_backed(const char *what, uint32_t addr) const {
    fatal("FLASH: %s at 0x%08x: that flash holds the firmware's code on the chip, which the simulator does not "
          "hold (only the image's flash data is simulated flash)",
          what, addr);
}

// Goes round the lock, the write protection and the erase-first rule, and does not pass through
// completed(): the change listener, the operation count and an armed power cut are untouched. The
// CPU backend is still told that its flash changed.
void Flash::load(uint32_t addr, const uint8_t *data, uint32_t size) {
    if (!is_backed(addr, size)) not_backed("load", addr);
    std::memcpy(host(addr, size), data, size);
    machine().cpu.flash_changed(addr, size);
}

void Flash::read(uint32_t addr, uint8_t *data, uint32_t size) const {
    if (!is_backed(addr, size)) not_backed("read", addr);
    std::memcpy(data, host(addr, size), size);
}

void Flash::fail_program(unsigned nth, uint32_t error) {
    fail_in_ = nth;
    fail_error_ = error;
}

void Flash::power_off_after(unsigned ops, std::function<void()> off) {
    power_off_in_ = ops;
    power_off_ = std::move(off);
}

// An operation has changed the array: the listener hears of it, then an
// injected power cut due now ends the run.
void Flash::completed(uint32_t addr, uint32_t size) {
    machine().cpu.flash_changed(addr, size);
    if (change_listener_) change_listener_(addr, size);
    // Zero means no cut is armed; testing it before the decrement keeps the counter from wrapping.
    // After power_off_after(2, off), the first operation takes it from 2 to 1 and the second to 0,
    // which calls off().
    if (power_off_in_ && --power_off_in_ == 0) {
        power_off_();
        fatal("FLASH: the power cut injected after operation %llu did not end the run",
              (unsigned long long)operations_);
    }
}

unsigned Flash::wait_states_for(uint32_t hz) {
    if (hz <= 24000000) return 0;
    if (hz <= 48000000) return 1;
    return 2;
}

uint32_t Flash::read_word(uint32_t off) {
    switch (off) {
    case ACR: return acr_;
    case KEYR: case OPTKEYR: return 0;  // write-only
    case SR: return sr_;
    case CR: return cr_;
    case AR: return ar_;
    case OBR: return kObr;
    case WRPR: return wrpr_;
    default: unmodelled(off, false);
    }
}

void Flash::write_word(uint32_t off, uint32_t value, uint32_t mask) {
    switch (off) {
    case ACR: {
        const uint32_t v = merge(acr_, value, mask);
        const unsigned ws = v & LATENCY;
        if (ws > 2) misuse_(kReservedLatency, "FLASH_ACR: LATENCY=%u is reserved (RM0008 3.3.3 allows 0, 1 or 2)", ws);
        // Checked against the clock running now, which catches LATENCY lowered too early on the
        // way down; Rcc::update_clocks() makes the matching check when the clock is raised first.
        const uint32_t sysclk = machine().clocks.sysclk;
        if (ws < wait_states_for(sysclk))
            misuse_(kTooFewWaitStates,
                    "FLASH_ACR: LATENCY=%u is too few wait states for SYSCLK %u Hz, which needs %u (RM0008 3.3.3)", ws,
                    sysclk, wait_states_for(sysclk));
        // PRFTBS reports the prefetch buffer's state, which follows PRFTBE.
        acr_ = (v & (LATENCY | HLFCYA | PRFTBE)) | ((v & PRFTBE) ? PRFTBS : 0);
        return;
    }
    case KEYR:
        if (mask != 0xFFFFFFFF) misuse_(kNarrowKey, "FLASH_KEYR: keys are written as whole words");
        if (locked_out_) {
            misuse_(kLockedOut, "FLASH_KEYR: 0x%08x ignored: a wrong key locked the FPEC until reset", value);
            return;
        }
        // keys_ is 0 while KEY1 is expected and 1 while KEY2 is, so KEY1 sent twice lands in the
        // last branch and locks the FPEC out. LOCK is not consulted: a wrong key while unlocked
        // locks it again.
        if (keys_ == 0 && value == KEY1) {
            keys_ = 1;
        } else if (keys_ == 1 && value == KEY2) {
            keys_ = 0;
            // The one way out of the locked state, since write_cr() returns early while LOCK is
            // set.
            cr_ &= ~LOCK;
        } else {
            // PM0075 2.3.1: a wrong sequence locks the FPEC until the next reset.
            keys_ = 0;
            locked_out_ = true;
            cr_ |= LOCK;
            misuse_(kWrongKey, "FLASH_KEYR: wrong key 0x%08x: FPEC locked until reset", value);
        }
        return;
    case OPTKEYR: fatal("FLASH_OPTKEYR: option-byte programming is not modelled");
    case SR:
        // BSY is read-only; the others clear when written with 1.
        sr_ &= ~(value & mask & (PGERR | WRPRTERR | EOP));
        return;
    case CR: write_cr(merge(cr_, value, mask)); return;
    case AR: ar_ = merge(ar_, value, mask); return;
    case OBR:
    case WRPR:
        misuse_(kReadOnly, "FLASH: write of 0x%08x to the read-only %s: ignored", value, off == OBR ? "OBR" : "WRPR");
        return;
    default: unmodelled(off, true);
    }
}

void Flash::write_cr(uint32_t v) {
    if (cr_ & LOCK) {
        misuse_(kLocked, "FLASH_CR: write of 0x%08x ignored: locked", v);
        return;
    }
    if (v & (MER | OPTPG | OPTER)) fatal("FLASH_CR: mass erase and option-byte programming are not modelled");
    if ((v & PG) && (v & PER)) misuse_(kPgAndPer, "FLASH_CR: PG and PER set together (PM0075 3.5)");
    cr_ = v & (PG | PER | STRT | LOCK | (1u << 9) | (1u << 10) | (1u << 12));
    // STRT needs PER beside it, and the page comes from AR, so AR must be written before this. The
    // erase is complete when the CR write returns.
    if ((cr_ & STRT) && (cr_ & PER)) erase(ar_);
    cr_ &= ~STRT;  // cleared by hardware when the operation ends
}

bool Flash::protected_page(uint32_t addr) const {
    // Two pages share a bit until the last one takes the rest: 0x08001800 is page 3, so bit 1
    // decides; page 100 would give 50 and is held to bit 31.
    const unsigned page = (addr - kArrayBase) / kPageSize;
    const unsigned bit = page / 2 < 31 ? page / 2 : 31;
    return !(wrpr_ >> bit & 1);
}

// Runs after the refusals and before the bytes change, so a model that runs during the stall sees
// BSY set and the old content.
void Flash::stall(Time d) {
    // The CPU waits on the flash while BSY is set.
    sr_ |= BSY;
    machine().cpu.stall(d);
    sr_ &= ~BSY;
    busy_time_ += d;
    ++operations_;
}

void Flash::erase(uint32_t addr) {
    const uint32_t page = kArrayBase + ((addr - kArrayBase) / kPageSize) * kPageSize;
    if (addr - kArrayBase >= kArraySize)
        misuse_(kEraseOutside, "FLASH: page erase at 0x%08x, outside the flash array", addr);
    if (protected_page(page)) {
        sr_ |= WRPRTERR;
        return;
    }
    if (!is_backed(page, kPageSize)) not_backed("page erase", page);
    stall(kEraseTime);
    std::memset(host(page, kPageSize), 0xFF, kPageSize);
    sr_ |= EOP;
    completed(page, kPageSize);
}

void Flash::program(uint32_t addr, uint16_t data) {
    if (protected_page(addr)) {
        sr_ |= WRPRTERR;
        return;
    }
    if (!is_backed(addr, 2)) not_backed("programming", addr);
    // Counts down only for stores that passed the protection and backing tests; the failing one
    // sets its error flag without a stall, EOP or a change of content.
    if (fail_in_ && --fail_in_ == 0) {
        sr_ |= fail_error_;
        return;
    }
    uint16_t old;
    std::memcpy(&old, host(addr, 2), 2);
    // PM0075 2.3.3: only an erased half-word takes a value; 0x0000 goes anywhere.
    if (old != 0xFFFF && data != 0) {
        sr_ |= PGERR;
        return;
    }
    stall(kProgramTime);
    std::memcpy(host(addr, 2), &data, 2);
    sr_ |= EOP;
    completed(addr, 2);
}

// The value starts at 0 and its low bytes are filled, so narrower reads come back zero-extended: a
// byte 0xAB reads as 0x000000AB.
uint32_t Flash::Array::read(uint32_t offset, unsigned size) {
    const uint32_t addr = kArrayBase + offset;
    if (!f_.is_backed(addr, size)) f_.not_backed("read", addr);
    uint32_t v = 0;
    std::memcpy(&v, host(addr, size), size);
    return v;
}

void Flash::Array::write(uint32_t offset, unsigned size, uint32_t value) {
    const uint32_t addr = kArrayBase + offset;
    // The state of the controller is tested before the shape of the store. Write protection and a
    // half-word that is not erased are left to program(), which reports them in SR rather than as
    // misuse.
    if (f_.cr_ & LOCK)
        f_.misuse_(kBusFault, "FLASH: store to 0x%08x while the FPEC is locked (a bus fault on the chip)", addr);
    if (!(f_.cr_ & PG)) f_.misuse_(kBusFault, "FLASH: store to 0x%08x without PG set (a bus fault on the chip)", addr);
    if (size != 2 || (addr & 1))
        f_.misuse_(kBusFault, "FLASH: %u-bit store to 0x%08x: flash is programmed by half-words", size * 8, addr);
    if (f_.sr_ & BSY) f_.misuse_(kWhileBusy, "FLASH: store to 0x%08x while BSY", addr);
    f_.program(addr, uint16_t(value));
}

}  // namespace sim
