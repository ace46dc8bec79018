// The board's digital signals by the names of its schematic: every pin of the
// chip that a board model drives or senses, or that the board routes to a
// connector (the 1-wire line, the shutter's power stage). Logic traces and
// their pin lists use these names; the analog inputs are not in it.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

struct BoardSignal {
    std::string_view name;
    char port;
    unsigned pin;
};

inline constexpr std::array<BoardSignal, 42> kBoardSignals = {{
    {"USART1_TX", 'A', 9},  {"USART1_RX", 'A', 10},
    // The converter on SPI1's remapped pins; its DOUT doubles as RDY.
    {"SPI1_SCK", 'B', 3}, {"SPI1_MISO", 'B', 4}, {"SPI1_MOSI", 'B', 5},
    // The thermoresistor multiplexer.
    {"MUX_A0", 'D', 10}, {"MUX_A1", 'D', 11}, {"MUX_A2", 'D', 12}, {"MUX_EN", 'D', 13},
    // Step lines of the turret group (motors 0..2) and the stage group (3, 4),
    // direction and enable lines by motor.
    {"STEP_T", 'C', 6}, {"STEP_S", 'D', 15},
    {"DIR0", 'E', 0}, {"DIR1", 'E', 1}, {"DIR2", 'E', 2}, {"DIR3", 'E', 3}, {"DIR4", 'E', 4},
    {"EN0", 'E', 7}, {"EN1", 'E', 8}, {"EN2", 'E', 9}, {"EN3", 'E', 10}, {"EN4", 'E', 11},
    // Turret position codes (active low), bit by bit; turret 2's bit 0
    // reaches the chip twice.
    {"TURRET0_B0", 'D', 0}, {"TURRET0_B1", 'D', 1}, {"TURRET0_B2", 'D', 2}, {"TURRET0_B3", 'D', 3},
    {"TURRET1_B0", 'D', 4}, {"TURRET1_B1", 'D', 5}, {"TURRET1_B2", 'D', 6},
    {"TURRET2_B0", 'B', 6}, {"TURRET2_B0_PD7", 'D', 7}, {"TURRET2_B1", 'B', 7},
    // Stage end switches (active low).
    {"STAGE3_MINUS", 'C', 7}, {"STAGE3_PLUS", 'C', 8}, {"STAGE4_MINUS", 'C', 9}, {"STAGE4_PLUS", 'A', 8},
    // The 1-wire bus line.
    {"OW", 'A', 3},
    // The shutter's power stage: polarity and drive (open drain), status.
    {"SHUTTER_POL", 'C', 0}, {"SHUTTER_STATUS", 'C', 1}, {"SHUTTER_DRIVE", 'C', 2},
    // High while the firmware initialises.
    {"INIT", 'C', 11},
    // The NSS inputs of SPI1 (remapped) and SPI2, pulled up by the board.
    {"SPI1_NSS", 'A', 15}, {"SPI2_NSS", 'B', 12},
}};

static_assert(!kBoardSignals.back().name.empty(), "kBoardSignals holds fewer signals than its size");

// The signal of that name, or a pin named like "PA9" (with the board's name
// for it when it has one, else with `name` itself, which the result then
// refers to); nothing for any other name.
inline std::optional<BoardSignal> find_board_signal(std::string_view name) {
    for (const BoardSignal &s : kBoardSignals)
        if (s.name == name) return s;
    if (name.size() >= 3 && name.size() <= 4 && name[0] == 'P' && name[1] >= 'A' && name[1] <= 'E') {
        unsigned pin = 0;
        for (char c : name.substr(2)) {
            if (c < '0' || c > '9') return std::nullopt;
            pin = pin * 10 + unsigned(c - '0');
        }
        if (pin > 15 || (name.size() == 4 && name[2] == '0')) return std::nullopt;
        for (const BoardSignal &s : kBoardSignals)
            if (s.port == name[1] && s.pin == pin) return s;
        return BoardSignal{name, name[1], pin};
    }
    return std::nullopt;
}

}  // namespace sim
