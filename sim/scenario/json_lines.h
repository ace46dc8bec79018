// Where each value of a JSON text sits: the line of every member's key and of
// every array element, by JSON pointer ("/events/2/stages/3/position"). The
// document itself is parsed by nlohmann-json, which keeps no positions; this
// reads the same text again through its SAX interface, counting lines as the
// lexer takes the characters.
#pragma once
#include <map>
#include <string>
#include <string_view>

namespace sim {

class JsonLines {
public:
    // text must be well-formed JSON (parse it first for the errors).
    explicit JsonLines(std::string_view text);

    // The line (1-based) of the value at `pointer`, else of its nearest
    // ancestor that has one; 1 for the root.
    int line_of(const std::string &pointer) const;
    // The first key that appears twice in one object, as a pointer to its
    // second appearance; empty when there is none.
    const std::string &duplicate() const { return duplicate_; }

private:
    friend class JsonLinesReader;
    std::map<std::string, int> lines_;
    std::string duplicate_;
};

}  // namespace sim
