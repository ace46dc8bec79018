// A board scenario: the board's initial state and a timeline of events at
// virtual times, read from a JSON file:
//
//   {"description": "...",
//    "board": {"turrets": {"1": {"position": 3}}, "stages": {"3": {"position": 0}}},
//    "events": [{"at": 12.0, "motors": {"4": {"fault": true}}}]}
//
// "board" and each event (less its "at", in seconds of virtual time) are
// board states: objects of the keys in board_keys.h. The whole file is
// checked before anything is applied: an unknown key, a wrong type or a
// value out of range is refused with its file, line and path. Live control
// lines are events too, taken while the board runs ("at" optional).
#pragma once
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler.h"

namespace sim {

class Rig;

// What is wrong with a scenario or a control line: "FILE:LINE: PATH: why".
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Scenario {
public:
    struct Event {
        Time at;
        nlohmann::json state;
    };

    // The largest scenario file: a regular file past it is refused before
    // it is read, a pipe or a device once it has given that much.
    static constexpr size_t kMaxFileBytes = 1024 * 1024;
    // The events of a scenario's timeline: a file with more is refused.
    static constexpr size_t kMaxEvents = 10000;
    // Control lines for later that have not applied yet: one more is refused.
    static constexpr size_t kMaxPendingControl = 1000;

    // Reads and checks the file (ScenarioError when it cannot be read or is
    // refused).
    static Scenario load(const std::string &file);
    // The same for a text; `name` stands for the file in messages.
    static Scenario parse(std::string_view text, const std::string &name);

    const nlohmann::json &initial() const { return initial_; }
    // In order of time (events at the same time in the file's order).
    const std::vector<Event> &events() const { return events_; }

    // Sets the initial state on a board that has not run yet, and schedules
    // each event at its virtual time. An event is checked again when it is
    // due, against the board as it is then; one that no longer fits (a
    // control line changed a layout or a travel since) is not applied, and
    // said on stderr.
    void start(Rig &board) const;

    // One control line on a running board: a board state, applied at once,
    // or at "at" (seconds of virtual time, not in the past; then checked
    // again when due, as a timeline's events are). Returns "ok", or "error: "
    // and why; a refused line changes nothing.
    static std::string control(Rig &board, std::string_view line);

private:
    static Scenario check(std::string_view text, const std::string &name);

    nlohmann::json initial_ = nlohmann::json::object();
    std::vector<Event> events_;
};

// Applies a checked board state now.
void apply_state(Rig &board, const nlohmann::json &state);

}  // namespace sim
