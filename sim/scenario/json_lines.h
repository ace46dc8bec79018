// Where each value of a JSON text sits: the line of every member's key and of
// every array element, by JSON pointer ("/events/2/stages/3/position"). This
// reads the text through nlohmann-json's SAX interface, counting lines as the
// lexer takes the characters, before the document is built: a text that is
// no JSON, or that nests deeper than kMaxDepth, is refused here with the line
// and the path where reading stopped, so that nothing deeper is ever built.
// What it keeps is linear in the text: one entry per value, naming its own
// key or index and its parent's entry.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class JsonLines {
public:
    // Objects and arrays inside one another: a scenario needs 8 (an event's
    // turret layout's positions), the rest is margin.
    static constexpr int kMaxDepth = 16;

    struct Refusal {
        int line;          // 1-based
        std::string path;  // where reading stopped, as "events[2].stages.3" (empty at the top)
        std::string why;   // "not JSON: ..." or the depth
    };

    explicit JsonLines(std::string_view text);

    // Why the text cannot be taken; nothing when it is well-formed JSON.
    const std::optional<Refusal> &refusal() const { return refusal_; }
    // The line (1-based) of the value at `pointer`, else of its nearest
    // ancestor that has one; 1 for the root.
    int line_of(const std::string &pointer) const;
    // The first key that appears twice in one object, as a pointer to its
    // second appearance; empty when there is none.
    const std::string &duplicate() const { return duplicate_; }

private:
    friend class JsonLinesReader;
    struct Entry {
        uint32_t parent;  // index of the containing value's entry (the root: itself)
        int line;
        std::string key;  // the member's key, or the element's index in decimal
    };
    std::vector<Entry> entries_;
    std::string duplicate_;
    std::optional<Refusal> refusal_;
};

}  // namespace sim
