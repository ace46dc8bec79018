/*
 * Ties the keys of a scenario's board state to checks on their JSON values and to actions on the
 * simulated board. A check sees only the value, its sibling keys and a BoardShape; the layout and
 * travel checks write accepted settings into that shape, so later checks judge against mechanics
 * the board does not have yet. The apply functions then work on the Rig and largely take the JSON
 * at its word, so a value has to pass its row's kind, range and check first. Row order carries
 * meaning: layouts, travels and 1-wire devices stand before the keys that depend on them.
 */
#include "scenario/board_keys.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "host/rig.h"

namespace sim {

using nlohmann::json;
using Kind = BoardKey::Kind;

// Built from Board's constants alone, so it needs no Board object; of() below reads the current
// settings from a live one instead.
BoardShape BoardShape::as_built() {
    BoardShape s;
    for (int n = 0; n < 3; ++n) {
        s.turret_steps[n] = Board::kTurretSteps;
        s.layouts[n] = Board::default_layout(n);
    }
    s.stage_length.fill(Board::kStageTravel);
    s.stage_overtravel.fill(Board::kStageOvertravel);
    return s;
}

// A snapshot: the layouts are copied into the shape, so checks can change it without touching the
// board.
BoardShape BoardShape::of(Board &board) {
    BoardShape s;
    for (int n = 0; n < 3; ++n) {
        s.turret_steps[n] = board.turret(n).steps_per_rev();
        s.layouts[n] = board.turret(n).positions();
    }
    // The shape's stage arrays count from 0 while the board numbers these stages 3 and 4, hence n
    // + 3 here and n - 3 in the stage checks.
    for (int n = 0; n < 2; ++n) {
        s.stage_length[n] = board.stage(n + 3).length();
        s.stage_overtravel[n] = board.stage(n + 3).overtravel();
    }
    return s;
}

namespace {

// Positions of one layout: more than the codes any turret can show. The
// turret model checks a layout step by step against every position.
constexpr size_t kMaxTurretPositions = 16;

// Both ends are inclusive: the angles of a 200-step turret print as 0..199.
std::string range_text(long long lo, long long hi) { return std::to_string(lo) + ".." + std::to_string(hi); }

// A turret layout: {"steps_per_rev": S, "positions": [{"start", "width",
// "code"}, ...]}, positions inside one revolution, codes that the sensor
// bits can show, no two positions on the same step.
std::optional<Refusal> check_layout(const json &v, const json &, int n, BoardShape &shape) {
    // Reads one required integer member of `o` into `out`, which stays unchanged on a refusal.
    // `at` is the pointer to `o` itself: a missing member is reported there, since it has no value
    // to point at, while a wrong type or range is reported at the member.
    auto integer = [](const json &o, const char *k, long long lo, long long hi, const std::string &at,
                      long long &out) -> std::optional<Refusal> {
        const auto it = o.find(k);
        if (it == o.end()) return Refusal{std::string("missing \"") + k + "\"", at};
        // A number written with a fraction, such as 5.0, is a float to the parser and is refused
        // here, even when its value is whole.
        if (!it->is_number_integer()) return Refusal{std::string("expected an integer, got ") + it->type_name(), at + "/" + k};
        // An unsigned value beyond the signed 64-bit range turns negative here and is then
        // refused, because the lower limit is 0 or 1 in every call below.
        const long long x = it->get<long long>();
        if (x < lo || x > hi) return Refusal{std::to_string(x) + " is out of range " + range_text(lo, hi), at + "/" + k};
        out = x;
        return std::nullopt;
    };
    for (const auto &[k, _] : v.items())
        if (k != "steps_per_rev" && k != "positions")
            return Refusal{"unknown key \"" + k + "\" (known here: steps_per_rev, positions)", "/" + k};
    long long steps = 0;
    // Checked before the positions, because the step count bounds their start and width, sizes
    // `owner` and is the divisor of the wrap-around below. The minimum of 1 rules out a division
    // by zero.
    if (auto r = integer(v, "steps_per_rev", 1, 1000000, "", steps)) return r;
    const auto ps = v.find("positions");
    if (ps == v.end()) return Refusal{"missing \"positions\""};
    if (!ps->is_array()) return Refusal{std::string("expected an array, got ") + ps->type_name(), "/positions"};
    if (ps->size() > kMaxTurretPositions)
        return Refusal{std::to_string(ps->size()) + " positions, more than " + std::to_string(kMaxTurretPositions),
                       "/positions"};
    // The highest code the turret's sensor bits can form: 3 bits would give (1 << 3) - 1 = 7. Code
    // 0 is refused too, by the lower limit of 1 further down.
    const long long max_code = (1 << Board::kTurretCodeBits[n]) - 1;
    std::vector<Turret::Position> layout;
    // For each step of the revolution, the index of the position that covers it, or -1 while it is
    // free. The index lets a refusal name the earlier position.
    std::vector<int> owner(size_t(steps), -1);
    for (size_t i = 0; i < ps->size(); ++i) {
        const json &p = (*ps)[i];
        const std::string at = "/positions/" + std::to_string(i);
        if (!p.is_object()) return Refusal{std::string("expected an object, got ") + p.type_name(), at};
        for (const auto &[k, _] : p.items())
            if (k != "start" && k != "width" && k != "code")
                return Refusal{"unknown key \"" + k + "\" (known here: start, width, code)", at + "/" + k};
        long long start = 0, width = 0, code = 0;
        if (auto r = integer(p, "start", 0, steps - 1, at, start)) return r;
        // A width of at most one revolution keeps a position from running into its own steps in
        // the loop below.
        if (auto r = integer(p, "width", 1, steps, at, width)) return r;
        if (auto r = integer(p, "code", 1, max_code, at, code)) return r;
        // Claims the steps one by one, wrapping past the end of the revolution: with 200 steps,
        // start 190 and width 20 cover 190..199 and then 0..9. Since the first step claimed twice
        // ends the check, the work over all positions is bounded by the step count, not by
        // positions times steps.
        for (long long s = 0; s < width; ++s) {
            int &o = owner[size_t((start + s) % steps)];
            if (o >= 0)
                return Refusal{"overlaps position " + std::to_string(o) + " at step " + std::to_string((start + s) % steps), at};
            o = int(i);
        }
        layout.push_back({int32_t(start), int32_t(width), uint8_t(code)});
    }
    // The shape changes only once the whole layout has passed, so a refused layout leaves the
    // earlier one in place. From here on the angle and position checks of this turret see the new
    // layout.
    shape.turret_steps[n] = int32_t(steps);
    shape.layouts[n] = std::move(layout);
    return std::nullopt;
}

// Only the upper end is tested here, as it depends on the turret; the lower end of 0 comes from
// the range in the key's row. With 200 steps per revolution, 199 passes and 200 is refused.
std::optional<Refusal> check_angle(const json &v, const json &, int n, BoardShape &shape) {
    if (v.get<long long>() >= shape.turret_steps[n])
        return Refusal{std::to_string(v.get<long long>()) + " is out of range " +
                       range_text(0, shape.turret_steps[n] - 1) + " (the turret's steps per revolution)"};
    return std::nullopt;
}

// The position with that code, or null.
const Turret::Position *position_coded(const std::vector<Turret::Position> &layout, long long code) {
    // check_layout does not refuse two positions with the same code; the first in layout order is
    // then the one found, both by the check and by the apply function.
    for (const Turret::Position &p : layout)
        if (p.code == code) return &p;
    return nullptr;
}

// The angle's own check does not look for a position, so a section giving both is refused once, at
// the position. The code is looked up in the shape, so it may come from a layout given in the same
// state.
std::optional<Refusal> check_turret_position(const json &v, const json &section, int n, BoardShape &shape) {
    if (section.contains("angle")) return Refusal{"give the angle or the position, not both"};
    if (!position_coded(shape.layouts[n], v.get<long long>()))
        return Refusal{"the turret has no position coded " + std::to_string(v.get<long long>())};
    return std::nullopt;
}

// Refuses nothing, as the row's range is the only limit. It exists to record the length for
// check_stage_position.
std::optional<Refusal> check_stage_length(const json &v, const json &, int n, BoardShape &shape) {
    shape.stage_length[n - 3] = v.get<int32_t>();
    return std::nullopt;
}

// Like the length, recorded only so that check_stage_position uses the new hard stops.
std::optional<Refusal> check_stage_overtravel(const json &v, const json &, int n, BoardShape &shape) {
    shape.stage_overtravel[n - 3] = v.get<int32_t>();
    return std::nullopt;
}

// The hard stops lie one overtravel outside each switch: length 1000 and overtravel 50 allow
// -50..1050. Both figures come from the shape, so the length and overtravel rows have to be
// checked before this one.
std::optional<Refusal> check_stage_position(const json &v, const json &, int n, BoardShape &shape) {
    const long long lo = -shape.stage_overtravel[n - 3], hi = shape.stage_length[n - 3] + shape.stage_overtravel[n - 3];
    if (v.get<long long>() < lo || v.get<long long>() > hi)
        return Refusal{std::to_string(v.get<long long>()) + " is out of range " + range_text(lo, hi) +
                       " (the stage's hard stops)"};
    return std::nullopt;
}

// The resistance row has no matching check, so giving both is reported at the temperature alone.
std::optional<Refusal> check_resistance_or_temperature(const json &, const json &section, int, BoardShape &) {
    if (section.contains("resistance")) return Refusal{"give the resistance or the temperature, not both"};
    return std::nullopt;
}

// Refused when `present` is absent, true or not a boolean. The data line has no effect of its own:
// its apply function is empty, and the apply function of ad7794.present reads it from the section.
std::optional<Refusal> check_data_line(const json &, const json &section, int, BoardShape &) {
    const auto p = section.find("present");
    if (p == section.end() || !p->is_boolean() || p->get<bool>())
        return Refusal{"applies only with \"present\": false in the same object"};
    return std::nullopt;
}

// Any word but "closed" and "open" means not forced, so the switch follows the position. The row's
// list of choices is what limits the words to "auto" besides those two.
std::optional<bool> forced(const json &v) {
    const std::string s = v.get<std::string>();
    if (s == "closed") return true;
    if (s == "open") return false;
    return std::nullopt;
}

// A ROM code as 16 hex digits, byte 0 (the family code) first, as the
// firmware prints it after its "0x".
std::optional<OneWireDevice::Rom> parse_rom(const json &v) {
    // The type is tested here because check_roms hands over raw list elements, whereas
    // parse_unique_id gets a value already read as a string.
    if (!v.is_string()) return std::nullopt;
    const std::string s = v.get<std::string>();
    if (s.size() != 16) return std::nullopt;
    OneWireDevice::Rom rom{};
    for (size_t i = 0; i < 16; ++i) {
        const char c = s[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        // Two digits make a byte, high half first: for "28", digit 0 leaves 0x02 and digit 1 makes
        // 0x28. This relies on the bytes starting at zero.
        rom[i / 2] = uint8_t(rom[i / 2] << 4 | d);
    }
    return rom;
}

// Points the refusal at the first bad element by its index. An empty list passes and stands for a
// bus without devices.
std::optional<Refusal> check_roms(const json &v, const json &, int, BoardShape &) {
    for (size_t i = 0; i < v.size(); ++i)
        if (!parse_rom(v[i])) return Refusal{"expected a ROM code of 16 hex digits, family code first", "/" + std::to_string(i)};
    return std::nullopt;
}

// The chip's unique ID as 24 hex digits, the byte at 0x1FFFF7E8 first.
std::optional<DeviceSignature::UniqueId> parse_unique_id(const std::string &s) {
    if (s.size() != 24) return std::nullopt;
    DeviceSignature::UniqueId id{};
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (d < 0) return std::nullopt;
        // The same pairing as in parse_rom: 24 digits fill 12 bytes, the first pair giving byte 0.
        id[i / 2] = uint8_t(id[i / 2] << 4 | d);
    }
    return id;
}

std::optional<Refusal> check_unique_id(const json &v, const json &, int, BoardShape &) {
    if (!parse_unique_id(v.get<std::string>())) return Refusal{"expected 24 hex digits, the byte at 0x1FFFF7E8 first"};
    return std::nullopt;
}

// Builds the table block by block; the order of the blocks and of the rows within them is the
// order in which keys take effect. Inserting a row ahead of one it depends on changes what a state
// does.
std::vector<BoardKey> make_table() {
    // The fields are filled by position: path, kind, min, max, choices, doc, first and last N,
    // arg, check, apply. A new field in the middle of BoardKey would shift the meaning of every
    // row.
    std::vector<BoardKey> t = {
        // Turrets 0..2 (motors 0..2).
        {"turrets.N.layout", Kind::Object, 0, 0, {},
         "the sensed positions: {\"steps_per_rev\": S, \"positions\": [{\"start\": A, \"width\": W, \"code\": C}, ...]}",
         0, 2, 0, check_layout,
         [](Rig &b, const json &v, const json &, int n) {
             // at() throws on a missing member, which check_layout has ruled out by now.
             std::vector<Turret::Position> layout;
             for (const json &p : v.at("positions"))
                 layout.push_back({p.at("start").get<int32_t>(), p.at("width").get<int32_t>(), p.at("code").get<uint8_t>()});
             b.turret(n).set_layout(v.at("steps_per_rev").get<int32_t>(), std::move(layout));
         }},
        {"turrets.N.angle", Kind::Integer, 0, 1000000, {}, "angle in steps, turned by hand", 0, 2, 0, check_angle,
         [](Rig &b, const json &v, const json &, int n) { b.turret(n).set_angle(v.get<int32_t>()); }},
        {"turrets.N.position", Kind::Integer, 1, 15, {}, "turned by hand to the middle of the position with this code",
         0, 2, 0, check_turret_position,
         [](Rig &b, const json &v, const json &, int n) {
             // Searched again in the turret itself, since the check only knew the BoardShape. The
             // layout may differ by now, so a missing code is reported before `p` is used.
             const Turret::Position *p = position_coded(b.turret(n).positions(), v.get<long long>());
             if (!p) fatal("scenario: turret %d has no position coded %lld any more", n, v.get<long long>());
             // Half the width, rounded down: start 10 and width 5 give step 12.
             b.turret(n).set_angle(p->start + p->width / 2);
         }},
        // The five driver stages.
        {"motors.N.fault", Kind::Bool, 0, 0, {}, "overcurrent: the driver holds its enable line low", 0, 4, 0, nullptr,
         [](Rig &b, const json &v, const json &, int n) { b.motor(n).set_fault(v.get<bool>()); }},
        // Stages 3 and 4 (motors 3 and 4).
        {"stages.N.length", Kind::Integer, 1, 1000000, {}, "steps between the - and the + switch", 3, 4, 0,
         check_stage_length,
         [](Rig &b, const json &v, const json &, int n) {
             // set_travel takes both figures, so the other one is read back and kept. With length
             // and overtravel in one state, this call still passes the old overtravel, and the
             // next row's call then passes the new length.
             b.stage(n).set_travel(v.get<int32_t>(), b.stage(n).overtravel());
         }},
        {"stages.N.overtravel", Kind::Integer, 0, 1000000, {}, "steps past each switch to the hard stop", 3, 4, 0,
         check_stage_overtravel,
         [](Rig &b, const json &v, const json &, int n) {
             b.stage(n).set_travel(b.stage(n).length(), v.get<int32_t>());
         }},
        {"stages.N.position", Kind::Integer, -1000000, 1000000, {},
         "position in steps from the - switch, moved by hand (0: on the - switch, length: on the + switch)", 3, 4, 0,
         check_stage_position,
         [](Rig &b, const json &v, const json &, int n) { b.stage(n).set_position(v.get<int32_t>()); }},
        {"stages.N.minus_switch", Kind::Choice, 0, 0, "closed|open|auto",
         "the - switch forced closed or open (stuck, broken), or following the position", 3, 4, 0, nullptr,
         [](Rig &b, const json &v, const json &, int n) { b.stage(n).force_minus(forced(v)); }},
        {"stages.N.plus_switch", Kind::Choice, 0, 0, "closed|open|auto", "the same for the + switch", 3, 4, 0, nullptr,
         [](Rig &b, const json &v, const json &, int n) { b.stage(n).force_plus(forced(v)); }},
    };
    // ADC1's analog inputs.
    static constexpr std::array<std::string_view, AnalogFrontEnd::kInputs> kAnalog = {
        "analog.trd0", "analog.trd1", "analog.trd2", "analog.trd3", "analog.trd4",
        "analog.trd5", "analog.trd6", "analog.trd7", "analog.shutter_supply", "analog.power_supply"};
    // These paths have no N, so the input number travels in `arg` and reaches the apply function
    // as `n`. The lambda could not capture `in`, because apply is a plain function pointer.
    for (unsigned in = 0; in < AnalogFrontEnd::kInputs; ++in)
        t.push_back({kAnalog[in], Kind::Number, 0, 3.3, {},
                     in < 8   ? "volts on the thermoresistor divider's pin"
                     : in == 8 ? "volts on the supply divider's pin, in place of the shutter stage's supply"
                               : "volts on the supply divider's pin",
                     0, 0,
                     int(in), nullptr, [](Rig &b, const json &v, const json &, int n) {
                         b.analog().set_voltage(AnalogFrontEnd::Input(n), v.get<double>());
                     }});
    const std::vector<BoardKey> converter = {
        // The thermoresistors on the converter's multiplexer.
        {"thermoresistors.N.resistance", Kind::Number, 1, 1e7, {}, "ohms", 0, 7, 0, nullptr,
         [](Rig &b, const json &v, const json &, int n) { b.thermoresistors().set_resistance(unsigned(n), v.get<double>()); }},
        {"thermoresistors.N.temperature", Kind::Number, -200, 850, {}, "degC (Pt1000, IEC 60751)", 0, 7, 0,
         check_resistance_or_temperature,
         [](Rig &b, const json &v, const json &, int n) {
             b.thermoresistors().set_temperature(unsigned(n), v.get<double>());
         }},
        {"thermoresistors.reference_missing", Kind::Bool, 0, 0, {}, "the reference resistor's connection broken", 0, 0,
         0, nullptr,
         [](Rig &b, const json &v, const json &, int) { b.thermoresistors().set_reference_missing(v.get<bool>()); }},
        // The AD7794 converter.
        {"ad7794.data_line", Kind::Choice, 0, 0, "low|pull_up",
         "with \"present\": false, what holds the data line (default pull_up: it floats high)", 0, 0, 0,
         check_data_line, [](Rig &, const json &, const json &, int) {}},
        {"ad7794.present", Kind::Bool, 0, 0, {}, "the converter in its socket, or taken off the board", 0, 0, 0, nullptr,
         [](Rig &b, const json &v, const json &section, int) {
             // Without a data_line the pin floats high, as for "pull_up". The rows for hang,
             // stop_answering_after, mismatch and noise come after this one, so in a single state
             // they act once the part has been put in or taken off.
             if (v.get<bool>()) return b.insert_ad7794();
             b.remove_ad7794(section.value("data_line", std::string("pull_up")) == "low" ? Drive::Low : Drive::PullUp);
         }},
        {"ad7794.hang", Kind::Bool, 0, 0, {}, "conversions and calibrations never end", 0, 0, 0, nullptr,
         [](Rig &b, const json &v, const json &, int) { b.ad7794().hang(v.get<bool>()); }},
        {"ad7794.stop_answering_after", Kind::Integer, 0, 1e9, {},
         "SCLK cycles after which the part stops answering, until present is set again", 0, 0, 0, nullptr,
         [](Rig &b, const json &v, const json &, int) { b.ad7794().stop_answering_after(v.get<unsigned>()); }},
        {"ad7794.mismatch", Kind::Number, -0.5, 0.5, {}, "relative mismatch of the two excitation sources", 0, 0, 0,
         nullptr, [](Rig &b, const json &v, const json &, int) { b.ad7794().set_mismatch(v.get<double>()); }},
        {"ad7794.noise", Kind::Number, 0, 1e6, {}, "peak noise of a result, in codes", 0, 0, 0, nullptr,
         [](Rig &b, const json &v, const json &, int) { b.ad7794().set_noise(v.get<double>()); }},
    };
    t.insert(t.end(), converter.begin(), converter.end());
    const std::vector<BoardKey> shutter = {
        // The shutter's power stage, its supply and the actuator.
        {"shutter.source", Kind::Bool, 0, 0, {}, "the supply's source connected (false: its capacitor only drains)", 0,
         0, 0, nullptr,
         [](Rig &b, const json &v, const json &, int) { b.shutter_stage().connect_source(v.get<bool>()); }},
        {"shutter.source_volts", Kind::Number, 0, 40, {}, "the source's voltage (24 as built; a sagging source)", 0, 0,
         0, nullptr,
         [](Rig &b, const json &v, const json &, int) { b.shutter_stage().set_source_volts(v.get<double>()); }},
        {"shutter.wire_broken", Kind::Bool, 0, 0, {}, "the actuator's coil wire broken", 0, 0, 0, nullptr,
         [](Rig &b, const json &v, const json &, int) { b.shutter_stage().break_wire(v.get<bool>()); }},
        {"shutter.short_circuit", Kind::Bool, 0, 0, {}, "the coil shorted (the stage's current limit trips)", 0, 0, 0,
         nullptr, [](Rig &b, const json &v, const json &, int) { b.shutter_stage().short_circuit(v.get<bool>()); }},
        {"shutter.overheat", Kind::Bool, 0, 0, {}, "the stage overheated (its status line low)", 0, 0, 0, nullptr,
         [](Rig &b, const json &v, const json &, int) { b.shutter_stage().overheat(v.get<bool>()); }},
    };
    t.insert(t.end(), shutter.begin(), shutter.end());
    const std::vector<BoardKey> onewire = {
        // The 1-wire bus on PA3 and the devices on the probe cable.
        {"onewire.devices", Kind::List, 0, 16, {},
         "the devices on the bus, by ROM code: [\"28FF4033721604E6\", ...] (16 hex digits, family code first)", 0, 0,
         0, check_roms,
         [](Rig &b, const json &v, const json &, int) {
             // The list replaces the whole bus instead of adding to it. parse_rom's result is used
             // without a test, which holds only because check_roms has accepted every element.
             b.remove_onewire_devices();
             for (const json &r : v) b.add_onewire_device(*parse_rom(r));
         }},
        {"onewire.hold_low", Kind::Bool, 0, 0, {}, "the line held low (a short to ground on the cable)", 0, 0, 0, nullptr,
         [](Rig &b, const json &v, const json &, int) { b.onewire().hold_low(v.get<bool>()); }},
    };
    t.insert(t.end(), onewire.begin(), onewire.end());
    const std::vector<BoardKey> strictness = {
        // What the chip and the devices take that the standards do not promise.
        {"onewire.strict", Kind::Bool, 0, 0, {},
         "the devices ignore lows shorter than the 1 us minimum of a write-1 low (tLOW1)", 0, 0, 0, nullptr,
         [](Rig &b, const json &v, const json &, int) { b.set_onewire_strict(v.get<bool>()); }},
        {"chip.unique_id", Kind::Text, 0, 0, {}, "the 96-bit unique device ID: 24 hex digits, the byte at 0x1FFFF7E8 first",
         0, 0, 0, check_unique_id,
         [](Rig &b, const json &v, const json &, int) {
             // Taken without a test as well, relying on check_unique_id.
             b.chip().signature().set_unique_id(*parse_unique_id(v.get<std::string>()));
         }},
    };
    t.insert(t.end(), strictness.begin(), strictness.end());
    const std::vector<BoardKey> error_paths = {
        // Faults that lead the firmware into its error paths: the 1-wire
        // devices' presence timing (after the devices), the SPI's select
        // input, the flash's programming, a DMA bus error, the USB cable and
        // the host's reading.
        {"onewire.presence_wait", Kind::Integer, 1, 1000, {},
         "us from the end of the reset pulse to a device's presence pulse, for the devices on the bus now (30)", 0, 0,
         0, nullptr,
         [](Rig &b, const json &v, const json &, int) {
             // Reaches only the devices on the bus at this moment, so the onewire.devices row has
             // to come earlier in the table; an empty bus makes it do nothing. The timing is read,
             // changed in one field and written back, which keeps the others.
             for (size_t i = 0; i < b.onewire_device_count(); ++i) {
                 OneWireDevice::Timing t = b.onewire_device(i).timing();
                 t.presence_wait = v.get<Time>() * kUs;
                 b.onewire_device(i).set_timing(t);
             }
         }},
        {"onewire.presence_low", Kind::Integer, 1, 1000, {},
         "us the presence pulse lasts, for the devices on the bus now (120)", 0, 0, 0, nullptr,
         [](Rig &b, const json &v, const json &, int) {
             // The same read and write back, so a presence_wait set by the row before survives.
             for (size_t i = 0; i < b.onewire_device_count(); ++i) {
                 OneWireDevice::Timing t = b.onewire_device(i).timing();
                 t.presence_low = v.get<Time>() * kUs;
                 b.onewire_device(i).set_timing(t);
             }
         }},
        {"spi.nss_low", Kind::Bool, 0, 0, {},
         "SPI1's select input (PA15) pulled low: a mode fault stops the peripheral in the middle of its transfer", 0, 0,
         0, nullptr,
         [](Rig &b, const json &v, const json &, int) {
             // False puts the pull-up back on the pin, so the select input reads high again.
             b.gpio('A').drive(15, v.get<bool>() ? Drive::Low : Drive::PullUp);
         }},
        {"flash.write_protected", Kind::Bool, 0, 0, {},
         "the option bytes write-protect the calibration block's page: its erase and programming fail", 0, 0, 0, nullptr,
         [](Rig &b, const json &v, const json &, int) {
             // All ones protects nothing, and a cleared bit protects its pages; with false the
             // loop is skipped and earlier protection is lifted.
             uint32_t wrpr = 0xFFFFFFFF;
             if (v.get<bool>())
                 for (const Flash::Region &r : b.flash().backed())
                     for (uint32_t page = (r.base - Flash::kArrayBase) / Flash::kPageSize;
                          page < (r.base + r.size - Flash::kArrayBase) / Flash::kPageSize; ++page)
                         wrpr &= ~(1u << std::min(page / 2, 31u));
             b.flash().set_wrpr(wrpr);
         }},
        {"flash.fail_program", Kind::Integer, 0, 1000000, {},
         "the n-th half-word programming from now fails with a programming error and writes nothing (0: none)", 0, 0,
         0, nullptr, [](Rig &b, const json &v, const json &, int) { b.flash().fail_program(v.get<unsigned>()); }},
        {"dma.N.bus_error", Kind::Bool, 0, 0, {},
         "the channel's next transfer meets a bus error: TEIF set, the channel disabled (false: taken back)", 1, 7, 0,
         nullptr,
         [](Rig &b, const json &v, const json &, int n) {
             b.chip().dma().fail_next_transfer(unsigned(n), v.get<bool>());
         }},
        {"usb.plugged", Kind::Bool, 0, 0, {}, "the USB cable plugged in (false: pulled out)", 0, 0, 0, nullptr,
         [](Rig &b, const json &v, const json &, int) {
             if (v.get<bool>()) b.usb_host().plug();
             else b.usb_host().unplug();
         }},
        {"usb.host_reading", Kind::Bool, 0, 0, {},
         "the host collects what the device sends (false: its reading stops, the bulk IN endpoint stays full)", 0, 0,
         0, nullptr, [](Rig &b, const json &v, const json &, int) { b.usb_host().stop_reading(!v.get<bool>()); }},
    };
    t.insert(t.end(), error_paths.begin(), error_paths.end());
    return t;
}

}  // namespace

// Built on the first call and kept for the life of the program, so references to rows stay valid.
// The rows' string views point at literals, which is why copying rows between the vectors in
// make_table leaves none dangling.
const std::vector<BoardKey> &board_keys() {
    static const std::vector<BoardKey> table = make_table();
    return table;
}

}  // namespace sim
