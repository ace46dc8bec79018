/*
 * Tracks a wrapped angle from the driver's steps and shows the code of the position under it on
 * the sensor lines. set_layout() checks a layout before it is used, and each change of angle or
 * layout ends in update_lines().
 */
#include "board/turret.h"

#include "chip/gpio.h"
#include "core/log.h"

namespace sim {

Turret::Turret(std::string name, StepperDriver &driver, std::vector<std::vector<Line>> bits, int32_t steps_per_rev,
               std::vector<Position> positions)
    : name_(std::move(name)), bits_(std::move(bits)) {
    set_layout(steps_per_rev, std::move(positions));
    driver.on_step([this](int direction) { step(direction); });
}

void Turret::set_layout(int32_t steps_per_rev, std::vector<Position> positions) {
    if (steps_per_rev < 1) fatal("%s: %d steps per revolution", name_.c_str(), steps_per_rev);
    // Three sensor bits allow codes up to 7.
    const unsigned max_code = (1u << bits_.size()) - 1;
    for (const Position &p : positions) {
        if (p.start < 0 || p.start >= steps_per_rev || p.width < 1 || p.width > steps_per_rev)
            fatal("%s: position with code %u at %d, %d steps wide, does not fit a revolution of %d", name_.c_str(),
                  p.code, p.start, p.width, steps_per_rev);
        if (p.code == 0 || p.code > max_code)
            fatal("%s: code %u does not fit %zu sensor bits (or is 0)", name_.c_str(), p.code, bits_.size());
    }
    steps_per_rev_ = steps_per_rev;
    positions_ = std::move(positions);
    // Tries each step of the revolution against each position. The distance from the start is
    // taken modulo the revolution, so 20 steps from 190 in a revolution of 200 cover 190..199 and
    // 0..9: step 5 is at distance 15.
    for (int32_t a = 0; a < steps_per_rev_; ++a) {
        unsigned hits = 0;
        for (const Position &p : positions_) hits += ((a - p.start + steps_per_rev_) % steps_per_rev_) < p.width;
        if (hits > 1) fatal("%s: positions overlap at step %d", name_.c_str(), a);
    }
    // The stored angle is never negative, so one remainder brings it into the new revolution; the
    // net count of turned steps is kept.
    angle_ %= steps_per_rev_;
    update_lines();
}

void Turret::set_angle(int32_t angle) {
    // % keeps the sign of its left side in C++, so the second pass is needed: -1 in a revolution
    // of 200 becomes 199.
    angle_ = ((angle % steps_per_rev_) + steps_per_rev_) % steps_per_rev_;
    update_lines();
}

uint8_t Turret::code_at(int32_t angle) const {
    const int32_t a = ((angle % steps_per_rev_) + steps_per_rev_) % steps_per_rev_;
    // The layout check allows one match at most, so the order of the positions does not matter.
    for (const Position &p : positions_)
        if ((a - p.start + steps_per_rev_) % steps_per_rev_ < p.width) return p.code;
    return 0;
}

void Turret::step(int direction) {
    turned_ += direction;
    set_angle(angle_ + direction);
}

void Turret::update_lines() {
    const uint8_t c = code();
    for (size_t bit = 0; bit < bits_.size(); ++bit)
        for (const Line &l : bits_[bit]) l.port->drive(l.pin, (c >> bit & 1) ? Drive::Low : Drive::PullUp);
}

}  // namespace sim
