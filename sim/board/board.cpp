#include "board/board.h"

#include "core/log.h"

int firmware_main();  // the firmware's main(), renamed in the simulator build

namespace sim {

Board::Board() {
    wire_steppers();
    wire_converter();
    analog_.connect(
        AnalogFrontEnd::ShutterSupply, [this](Time at) { return shutter_.sense_volts(at); },
        [this] { return shutter_.settled_from(); });
    shutter_.on_supply_change([this] { analog_.source_changed(); });
    chip_.adc().connect(&analog_);
    add_onewire_device(kProbeRom);
    machine().cpu.start(firmware_main);
}

// The motor board as it is wired to the chip (the board's own table, kept
// apart from the firmware's pin constants so that a wrong pin there shows).
void Board::wire_steppers() {
    auto line = [this](char port, unsigned pin) { return StepperDriver::Line{&chip_.gpio(port), pin}; };
    // One step line per group: the turrets share PC6, the stages PD15.
    // Direction lines PE0..PE4, enable lines PE7..PE11, by motor number.
    for (int n = 0; n < 5; ++n)
        motors_[n] = std::make_unique<StepperDriver>("motor " + std::to_string(n), n < 3 ? line('C', 6) : line('D', 15),
                                                     line('E', unsigned(n)), line('E', unsigned(7 + n)));

    // Turrets: each starts centred on position 1 (default_layout()).
    // Code bits: turret 0 on PD0..PD3, turret 1 on PD4..PD6; turret 2's bit 0
    // reaches the chip on PB6 and PD7, its bit 1 on PB7.
    turrets_[0] = std::make_unique<Turret>(
        "turret 0", *motors_[0],
        std::vector<std::vector<Turret::Line>>{{line('D', 0)}, {line('D', 1)}, {line('D', 2)}, {line('D', 3)}},
        kTurretSteps, default_layout(0));
    turrets_[1] = std::make_unique<Turret>(
        "turret 1", *motors_[1],
        std::vector<std::vector<Turret::Line>>{{line('D', 4)}, {line('D', 5)}, {line('D', 6)}}, kTurretSteps,
        default_layout(1));
    turrets_[2] = std::make_unique<Turret>(
        "turret 2", *motors_[2],
        std::vector<std::vector<Turret::Line>>{{line('B', 6), line('D', 7)}, {line('B', 7)}}, kTurretSteps,
        default_layout(2));

    // Stages: 4000 steps of travel, 200 more to the hard stop past each
    // switch, starting in the middle. Stage 3's - switch is on PC7 and its +
    // switch on PC8; stage 4's - switch on PC9 and + switch on PA8 (LQFP100
    // pins 64, 65, 66, 67: each stage's pair in the same order).
    stages_[0] = std::make_unique<Stage>("stage 3", *motors_[3], line('C', 7), line('C', 8), kStageTravel,
                                         kStageOvertravel);
    stages_[1] = std::make_unique<Stage>("stage 4", *motors_[4], line('C', 9), line('A', 8), kStageTravel,
                                         kStageOvertravel);
}

// Sensed positions 10 steps wide and evenly spaced, coded 1, 2, ... in the
// direction of positive steps; position 1 is centred on angle 0.
std::vector<Turret::Position> Board::default_layout(int turret) {
    if (turret < 0 || turret > 2) fatal("Board: no turret %d (0..2)", turret);
    const unsigned count = kTurretPositions[turret];
    std::vector<Turret::Position> p;
    for (unsigned k = 0; k < count; ++k)
        p.push_back({int32_t((k * kTurretSteps / count + kTurretSteps - kPositionWidth / 2) % kTurretSteps),
                     kPositionWidth, uint8_t(k + 1)});
    return p;
}

// SPI1's NSS input (PA15 with the remap) is pulled up on the board, so the
// peripheral stays master with its select output off; the converter's CS is
// tied to ground, so it is always selected and keeps its interface in step by
// itself (its reset sequence). SPI2's NSS (PB12) is pulled up the same way.
void Board::wire_converter() {
    chip_.gpio('A').drive(15, Drive::PullUp);
    chip_.gpio('B').drive(12, Drive::PullUp);
}

void Board::remove_ad7794(Drive data_line) {
    ad7794_.set_present(false);
    chip_.gpio('B').drive(4, data_line);
}

OneWireDevice &Board::add_onewire_device(const OneWireDevice::Rom &rom) {
    onewire_devices_.push_back(std::make_unique<OneWireDevice>(onewire_, rom));
    onewire_devices_.back()->set_strict(onewire_strict_);
    return *onewire_devices_.back();
}

void Board::set_onewire_strict(bool on) {
    onewire_strict_ = on;
    for (const auto &d : onewire_devices_) d->set_strict(on);
}

OneWireDevice &Board::onewire_device(size_t n) {
    if (n >= onewire_devices_.size()) fatal("Board: no 1-wire device %zu (%zu on the bus)", n, onewire_devices_.size());
    return *onewire_devices_[n];
}

StepperDriver &Board::motor(int n) {
    if (n < 0 || n > 4) fatal("Board: no motor %d (0..4)", n);
    return *motors_[n];
}

Turret &Board::turret(int n) {
    if (n < 0 || n > 2) fatal("Board: motor %d turns no turret (turrets are 0..2)", n);
    return *turrets_[n];
}

Stage &Board::stage(int n) {
    if (n < 3 || n > 4) fatal("Board: motor %d moves no stage (stages are 3 and 4)", n);
    return *stages_[n - 3];
}

void Board::run_for(Time d) { machine().cpu.run_until(now() + d); }

bool Board::run_until(const std::function<bool()> &pred, Time timeout, Time step) {
    const Time end = now() + timeout;
    while (!pred()) {
        if (now() >= end) return false;
        machine().cpu.run_until(std::min(end, now() + step));
    }
    return true;
}

}  // namespace sim
