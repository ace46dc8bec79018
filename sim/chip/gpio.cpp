/*
 * Keeps the registers of one port and works out the level of its pins from them and from what the
 * board does. Register writes, port resets, drive() and set_af_level() lead to resolve(), which
 * finds the chip's own driver, settles it against the board's and passes the result to
 * set_level(). Listeners run inside the call that caused the change: for a pin, those of the
 * chip's drive come before those of the level, and after a write that changes CRL or CRH the
 * configuration listeners come last.
 */
#include "chip/gpio.h"

#include <iterator>

#include "chip/rcc.h"
#include "core/idle.h"
#include "core/log.h"
#include "core/machine.h"

namespace sim {

namespace {
constexpr uint32_t CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10, BRR = 0x14, LCKR = 0x18;

const char *reg_name(uint32_t off) {
    static const char *const names[] = {"CRL", "CRH", "IDR", "ODR", "BSRR", "BRR", "LCKR"};
    return off <= LCKR ? names[off / 4] : "?";
}

const char *drive_name(Drive d) {
    switch (d) {
    case Drive::Low: return "low";
    case Drive::High: return "high";
    case Drive::PullUp: return "pull-up";
    case Drive::PullDown: return "pull-down";
    default: return "none";
    }
}

// Misuse of a GPIO port.
enum : unsigned { kClockOff, kRuleCount };
constexpr MisuseRule kRules[] = {
    {MisuseRule::Warn, "a write while the peripheral's clock is off is ignored"},
};
static_assert(std::size(kRules) == kRuleCount);
}  // namespace

std::span<const MisuseRule> Gpio::misuse_rules() { return kRules; }

Gpio::Gpio(char port, Rcc &rcc) : RegisterModel(std::string("GPIO") + port), port_(port), rcc_(rcc) {
    if (port < 'A' || port > 'E') fatal("GPIO: no port %c on this chip (A..E)", port);
    // RM0008 7.3.4: IOPxRST resets the port's registers.
    rcc_.on_reset(Rcc::Bus::APB2, 2 + unsigned(port - 'A'), [this] { reset(); });
}

void Gpio::check_pin(unsigned pin) const {
    if (pin >= kPins) fatal("%s: no pin %u", name().c_str(), pin);
}

// The enable bit has the same number as the reset bit used in the constructor: port A is bit 2,
// port C is bit 4.
bool Gpio::clocked() const { return rcc_.enabled(Rcc::Bus::APB2, 2 + unsigned(port_ - 'A')); }

void Gpio::reset() {
    // Nibble 0x4 is MODE 00 with CNF 01, so all 16 pins turn into floating inputs. The board's
    // drivers, the peripheral levels and the listeners are not registers and stay.
    crl_ = crh_ = 0x44444444;
    odr_ = 0;
    lckr_ = 0;
    resolve_all();
}

uint8_t Gpio::mode_nibble(unsigned pin) const {
    check_pin(pin);
    return uint8_t(((pin < 8 ? crl_ : crh_) >> (4 * (pin % 8))) & 0xF);
}

bool Gpio::is_output(unsigned pin) const { return (mode_nibble(pin) & 3) != 0; }
bool Gpio::is_af_output(unsigned pin) const { return is_output(pin) && (mode_nibble(pin) & 0x8); }
// The reserved nibble 0xC counts as neither input, output nor analog.
bool Gpio::is_input(unsigned pin) const { return mode_nibble(pin) == 0x4 || mode_nibble(pin) == 0x8; }
bool Gpio::is_analog(unsigned pin) const { return mode_nibble(pin) == 0x0; }

bool Gpio::level(unsigned pin) const {
    check_pin(pin);
    return levels_ >> pin & 1;
}

Drive Gpio::external(unsigned pin) const {
    check_pin(pin);
    return pins_[pin].ext;
}

void Gpio::drive(unsigned pin, Drive d) {
    check_pin(pin);
    pins_[pin].ext = d;
    resolve(pin);
}

void Gpio::set_af_level(unsigned pin, bool level) {
    check_pin(pin);
    pins_[pin].af_level = level;
    resolve(pin);
}

void Gpio::on_change(unsigned pin, std::function<void(bool)> fn) {
    check_pin(pin);
    pins_[pin].listeners.push_back(std::move(fn));
}

Drive Gpio::own_drive(unsigned pin) const {
    check_pin(pin);
    return pins_[pin].own;
}

void Gpio::on_own_drive(unsigned pin, std::function<void(Drive)> fn) {
    check_pin(pin);
    pins_[pin].own_listeners.push_back(std::move(fn));
}

void Gpio::resolve(unsigned pin) {
    Pin &p = pins_[pin];
    const uint8_t n = mode_nibble(pin);
    const unsigned mode = n & 3, cnf = n >> 2;
    const bool odr = odr_ >> pin & 1;

    // The chip's own driver.
    Drive chip = Drive::None;
    const char *how = "";
    if (mode == 0) {
        if (cnf == 2) chip = odr ? Drive::PullUp : Drive::PullDown;  // analog, floating and reserved: none
    } else {
        // CNF bit 1 picks the peripheral's level over ODR, and bit 0 picks open drain. Nibble 0xB
        // is MODE 3 with CNF 2: push-pull, following af_level.
        const bool out = cnf & 2 ? p.af_level : odr;
        if (cnf & 1) {
            how = "open drain";
            chip = out ? Drive::None : Drive::Low;
        } else {
            how = "push-pull";
            chip = out ? Drive::High : Drive::Low;
        }
    }

    // Comes before p.ext is read below, since a listener may answer with drive(). The nested
    // resolve() finds p.own already updated, so it does not call these listeners again, and this
    // call then settles on the new p.ext.
    if (chip != p.own) {
        p.own = chip;
        for (size_t i = 0; i < p.own_listeners.size(); ++i) p.own_listeners[i](chip);
    }

    const bool chip_strong = chip == Drive::Low || chip == Drive::High;
    const bool ext_strong = p.ext == Drive::Low || p.ext == Drive::High;
    if (chip_strong && ext_strong && chip != p.ext) {
        // Counted once per conflict: the flag holds until a later resolve() finds the two sides no
        // longer opposed.
        if (!p.contention) {
            ++contentions_;
            trace("%s: P%c%u contention: chip drives %s (%s), board drives %s; the board wins", name().c_str(), port_,
                  pin, drive_name(chip), how, drive_name(p.ext));
        }
        p.contention = true;
    } else {
        p.contention = false;
    }

    // Starting from the present level leaves an undriven line as it is. With a board pull-up and
    // an open-drain pin, ODR = 1 leaves the chip at None and the pull gives high; ODR = 0 makes
    // the chip a strong low, which is tested earlier and wins.
    bool level = levels_ >> pin & 1;
    if (ext_strong) level = p.ext == Drive::High;
    else if (chip_strong) level = chip == Drive::High;
    else if (p.ext != Drive::None) level = p.ext == Drive::PullUp;
    else if (chip != Drive::None) level = chip == Drive::PullUp;
    set_level(pin, level);
}

void Gpio::resolve_all() {
    for (unsigned pin = 0; pin < kPins; ++pin) resolve(pin);
}

void Gpio::set_level(unsigned pin, bool level) {
    // Listeners hear of edges alone, and levels_ is updated before they run, so level() already
    // gives them the new value.
    if (bool(levels_ >> pin & 1) == level) return;
    levels_ = uint16_t(level ? levels_ | 1u << pin : levels_ & ~(1u << pin));
    Pin &p = pins_[pin];
    // By index: a listener may add listeners.
    for (size_t i = 0; i < p.listeners.size(); ++i) p.listeners[i](level);
}

uint32_t Gpio::read_word(uint32_t off) {
    if (off > LCKR) unmodelled(off, false);
    if (!clocked()) return 0;
    switch (off) {
    case CRL: return crl_;
    case CRH: return crh_;
    case IDR: {
        uint32_t v = 0;
        for (uint32_t lv = levels_; lv; lv &= lv - 1)
            if (const unsigned pin = unsigned(__builtin_ctz(lv)); !is_analog(pin)) v |= 1u << pin;
        return v;
    }
    case ODR: return odr_;
    case LCKR: return lckr_;
    default: return 0;  // BSRR and BRR are write-only
    }
}

void Gpio::write_word(uint32_t off, uint32_t value, uint32_t mask) {
    if (off > LCKR) unmodelled(off, true);
    if (!clocked()) {
        ignore_unclocked(misuse_, kClockOff, std::string("write to ") + reg_name(off), value,
                         std::string("IOP") + port_ + "EN is off in RCC_APB2ENR");
        return;
    }
    const uint32_t crl = crl_, crh = crh_, lckr = lckr_;
    const uint16_t odr = odr_;
    switch (off) {
    case CRL: crl_ = merge(crl_, value, mask); break;
    case CRH: crh_ = merge(crh_, value, mask); break;
    case IDR: break;  // read-only
    case ODR: odr_ = uint16_t(merge(odr_, value, mask)); break;
    case BSRR:  // RM0008 9.2.5: when both BSx and BRx are set, BSx wins
        // Clearing first lets the set half win: 0x00030001 clears bits 0 and 1, then sets bit 0
        // again.
        odr_ = uint16_t((odr_ & ~(value >> 16)) | (value & 0xFFFF));
        break;
    case BRR: odr_ = uint16_t(odr_ & ~value); break;
    case LCKR: lckr_ = merge(lckr_, value, mask) & 0xFFFF; break;  // locking is not modelled
    }
    // The pins follow CRL, CRH and ODR alone: a write that leaves them (and
    // LCKR) as they were, such as setting a pin that is already set, changes
    // nothing.
    if (crl_ == crl && crh_ == crh && odr_ == odr) {
        if (lckr_ == lckr) idle::unchanged_write();
        return;
    }
    // Only the pins whose nibble or ODR bit changed can change.
    uint32_t changed = uint32_t(odr_ ^ odr);
    // CRL going from 0x44444444 to 0x44444443 differs in nibble 0 alone, so just pin 0 is added.
    for (unsigned pin = 0; pin < 8; ++pin) {
        if (((crl_ ^ crl) >> (4 * pin)) & 0xF) changed |= 1u << pin;
        if (((crh_ ^ crh) >> (4 * pin)) & 0xF) changed |= 1u << (pin + 8);
    }
    // The registers already hold their new values while the pins follow one by one, lowest first,
    // so a listener on pin 3 can still see the old level of pin 5.
    for (; changed; changed &= changed - 1) resolve(unsigned(__builtin_ctz(changed)));
    if (crl_ != crl || crh_ != crh)
        for (const auto &fn : config_listeners_) fn();
}

}  // namespace sim
