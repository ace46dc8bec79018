/*
 * Works out one wired-AND line from three causes of a low: the chip's own output, the attached
 * devices and an injected fault. Each change of a cause runs resolve(), which drops the level at
 * once or schedules the rise, and set_level() tells the devices about real edges only. A device
 * may pull from inside that notification, so resolve() can be entered again before it returns.
 */
#include "board/onewire_bus.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "core/machine.h"

namespace sim {

OneWireBus::OneWireBus(Gpio &gpio, unsigned pin) : gpio_(gpio), pin_(pin) {
    set_electrical(4700.0, 100e-12);
    gpio_.on_own_drive(pin_, [this](Drive d) {
        chip_low_ = d == Drive::Low;
        chip_high_ = d == Drive::High;
        resolve();
    });
    chip_low_ = gpio_.own_drive(pin_) == Drive::Low;
    chip_high_ = gpio_.own_drive(pin_) == Drive::High;
    gpio_.drive(pin_, Drive::PullUp);
    level_ = gpio_.level(pin_);
    resolve();
}

void OneWireBus::set_electrical(double pullup_ohms, double capacitance_farads) {
    if (pullup_ohms <= 0 || capacitance_farads <= 0) fatal("1-wire bus: pull-up and capacitance must be positive");
    const double t = pullup_ohms * capacitance_farads * std::log(kVdd / (kVdd - kVih));
    rise_ = Time(std::llround(t * 1e9));
}

void OneWireBus::attach(OneWireSlave &s) {
    if (std::find(slaves_.begin(), slaves_.end(), &s) == slaves_.end()) slaves_.push_back(&s);
}

void OneWireBus::detach(OneWireSlave &s) {
    slaves_.erase(std::remove(slaves_.begin(), slaves_.end(), &s), slaves_.end());
    // A device that leaves while pulling must drop out here too, or pulled_low() would stay true
    // with nobody left to let go.
    pulling_.erase(std::remove(pulling_.begin(), pulling_.end(), &s), pulling_.end());
    resolve();
}

void OneWireBus::pull(const OneWireSlave &s, bool low) {
    const auto it = std::find(pulling_.begin(), pulling_.end(), &s);
    if (low && it == pulling_.end()) pulling_.push_back(&s);
    if (!low && it != pulling_.end()) pulling_.erase(it);
    resolve();
}

void OneWireBus::hold_low(bool on) {
    held_low_ = on;
    resolve();
}

bool OneWireBus::pulled_low() const { return chip_low_ || held_low_ || !pulling_.empty(); }

void OneWireBus::resolve() {
    if (chip_high_ && (held_low_ || !pulling_.empty()))
        fatal("1-wire bus: P%c%u is driven high by the chip (push-pull) while the line is pulled low; the bus "
              "needs an open-drain output (RM0008 9.1.9)",
              gpio_.port(), pin_);
    Scheduler &s = machine().sched;
    if (pulled_low() && !chip_high_) {
        // A pull during the charge cancels the rise: released at 0 ns and pulled again at 200 ns,
        // before the default 381 ns are up, the line stays low and set_level() reports no edge.
        s.cancel(rise_ev_);
        rise_ev_ = {};
        gpio_.drive(pin_, Drive::Low);
        set_level(false);
        return;
    }
    if (level_ || rise_ev_) return;  // high already, or rising
    // Everyone let go: the line charges through the pull-up. Until it crosses
    // the threshold the pin still reads low.
    rise_ev_ = s.after(rise_, [this] {
        rise_ev_ = {};
        gpio_.drive(pin_, Drive::PullUp);
        set_level(true);
    });
}

void OneWireBus::set_level(bool level) {
    if (level == level_) return;
    // Stored before the devices are told, so that a pull from line_changed() resolves against the
    // new level.
    level_ = level;
    // By index: a device may attach or pull while it is told.
    for (size_t i = 0; i < slaves_.size(); ++i) slaves_[i]->line_changed(level);
}

}  // namespace sim
