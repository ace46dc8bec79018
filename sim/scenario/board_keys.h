// The keys of a board state: every setting of a board model that a scenario's
// initial state, a timeline event or a control line may give, with its type,
// its range and what it does to the board.
//
// A state is a JSON object whose paths are the keys: {"stages": {"3":
// {"position": 0}}} gives stages.3.position. A path segment "N" stands for a
// number in the key's index range (a motor, turret, stage or channel number).
// A new board model adds its block of rows to the table in board_keys.cpp:
// the path, the kind and range, the words of docs/simulator.md, and an apply
// function (and a check for what depends on other settings). Rows apply in
// table order, whatever the order in the JSON text, so a travel is set before
// a position.
#pragma once
#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/turret.h"

namespace sim {

class Board;
class Rig;

// The settings that later keys are checked against: what the mechanics look
// like once the keys so far have applied.
struct BoardShape {
    std::array<int32_t, 3> turret_steps{};
    std::array<std::vector<Turret::Position>, 3> layouts;
    std::array<int32_t, 2> stage_length{}, stage_overtravel{};  // stages 3 and 4

    static BoardShape as_built();
    static BoardShape of(Board &board);
};

// Why a value is refused, and where below the key (a JSON pointer relative to
// the key's value, empty for the value itself).
struct Refusal {
    std::string why;
    std::string below = {};
};

struct BoardKey {
    enum class Kind { Bool, Integer, Number, Choice, Object, List, Text };

    std::string_view path;
    Kind kind;
    double min = 0, max = 0;     // Integer and Number: the accepted range (List: its length)
    std::string_view choices{};  // Choice: the words, separated by '|'
    std::string_view doc{};
    int first = 0, last = 0;  // the range of N in the path
    int arg = 0;              // passed as n to a path without N
    // Checks the value against the settings so far (and against its
    // siblings in `section`) and updates `shape`; nothing when it is fine.
    std::optional<Refusal> (*check)(const nlohmann::json &value, const nlohmann::json &section, int n,
                                    BoardShape &shape) = nullptr;
    void (*apply)(Rig &board, const nlohmann::json &value, const nlohmann::json &section, int n) = nullptr;
};

const std::vector<BoardKey> &board_keys();

}  // namespace sim
