#include "scenario/json_lines.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace sim {

namespace {

// A character iterator that counts the line feeds it steps over, so the
// count tells how far the lexer has read when a SAX event arrives.
struct CountingIterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char *;
    using reference = const char &;

    const char *p = nullptr;
    int *line = nullptr;
    char *last = nullptr;  // the last character stepped over

    reference operator*() const { return *p; }
    CountingIterator &operator++() {
        *last = *p;
        if (*p == '\n') ++*line;
        ++p;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator &o) const { return p == o.p; }
    bool operator!=(const CountingIterator &o) const { return p != o.p; }
};

}  // namespace

class JsonLinesReader : public nlohmann::json_sax<nlohmann::json> {
public:
    JsonLinesReader(JsonLines &out, const int &line, const char &last) : out_(out), line_(line), last_(last) {
        out_.entries_.push_back({0, 1, {}});
    }

    bool null() override { return scalar(false); }
    bool boolean(bool) override { return scalar(false); }
    // A number is known only once the lexer has read the character after
    // it; when that was a line feed, the number sits on the line before.
    bool number_integer(number_integer_t) override { return scalar(true); }
    bool number_unsigned(number_unsigned_t) override { return scalar(true); }
    bool number_float(number_float_t, const string_t &) override { return scalar(true); }
    bool string(string_t &) override { return scalar(false); }
    bool binary(binary_t &) override { return scalar(false); }
    bool start_object(std::size_t) override { return open(false); }
    bool key(string_t &k) override {
        Level &top = stack_.back();
        if (!top.keys.insert(k).second && out_.duplicate_.empty()) out_.duplicate_ = pointer() + "/" + escape(k);
        top.key = k;
        top.key_pending = true;
        out_.entries_.push_back({top.entry, line_, k});
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e) override {
        // The lexer has read the character it stopped at; a line feed there
        // ends the line the error is on.
        refuse("not JSON: " + message(e.what()));
        return false;
    }

private:
    struct Level {
        uint32_t entry;  // this object's or array's entry
        bool array;
        std::size_t index = 0;     // an array's next element
        bool key_pending = false;  // an object's key read, its value not yet
        std::string key = {};
        std::set<std::string> keys = {};  // an object's keys so far
    };

    static std::string escape(const std::string &k) {
        std::string r;
        for (char c : k) {
            if (c == '~') r += "~0";
            else if (c == '/') r += "~1";
            else r += c;
        }
        return r;
    }
    // nlohmann's text less its "[json.exception.x.n] " and position prefixes.
    static std::string message(std::string what) {
        if (const size_t b = what.find("] "); what.rfind("[json.exception.", 0) == 0 && b != std::string::npos)
            what.erase(0, b + 2);
        if (what.rfind("parse error", 0) == 0)
            if (const size_t colon = what.find(": "); colon != std::string::npos) what.erase(0, colon + 2);
        return what;
    }
    // The pointer of the innermost open object or array.
    std::string pointer() const {
        std::string p;
        for (size_t i = 0; i + 1 < stack_.size(); ++i)
            p += "/" + (stack_[i].array ? std::to_string(stack_[i].index) : escape(stack_[i].key));
        return p;
    }
    // Where reading is now, as a path: down to the value being read.
    std::string path() const {
        std::string p;
        for (const Level &l : stack_) {
            if (l.array) p += "[" + std::to_string(l.index) + "]";
            else if (l.key_pending || &l != &stack_.back()) p += (p.empty() ? "" : ".") + l.key;
        }
        return p;
    }
    void refuse(std::string why) {
        if (out_.refusal_) return;
        out_.refusal_ = JsonLines::Refusal{last_ == '\n' ? line_ - 1 : line_, path(), std::move(why)};
    }
    // A value starts: an array element records its own entry and line (a
    // member's is its key's); the entry of the value is returned.
    uint32_t element(bool lookahead) {
        if (stack_.empty()) return 0;
        Level &top = stack_.back();
        if (!top.array) {
            top.key_pending = false;
            return uint32_t(out_.entries_.size() - 1);
        }
        const int line = lookahead && last_ == '\n' ? line_ - 1 : line_;
        out_.entries_.push_back({top.entry, line, std::to_string(top.index)});
        return uint32_t(out_.entries_.size() - 1);
    }
    // The next element of an array starts after a scalar, or after a
    // container closes.
    void next() {
        if (!stack_.empty() && stack_.back().array) ++stack_.back().index;
    }
    bool scalar(bool lookahead) {
        element(lookahead);
        next();
        return true;
    }
    bool open(bool array) {
        if (stack_.size() >= size_t(JsonLines::kMaxDepth)) {
            refuse("nested deeper than " + std::to_string(JsonLines::kMaxDepth) + " levels");
            return false;
        }
        const uint32_t entry = element(false);
        stack_.push_back({entry, array});
        return true;
    }
    bool close() {
        stack_.pop_back();
        next();
        return true;
    }

    JsonLines &out_;
    const int &line_;
    const char &last_;
    std::vector<Level> stack_;
};

JsonLines::JsonLines(std::string_view text) {
    int line = 1;
    char last = 0;
    JsonLinesReader reader(*this, line, last);
    CountingIterator first{text.data(), &line, &last}, end{text.data() + text.size(), &line, &last};
    nlohmann::json::sax_parse(first, end, &reader);
}

int JsonLines::line_of(const std::string &pointer) const {
    // Down the pointer's segments from the root, as far as entries go; of a
    // key given twice, its last appearance.
    uint32_t at = 0;
    size_t pos = 0;
    while (pos < pointer.size()) {
        const size_t next = std::min(pointer.find('/', pos + 1), pointer.size());
        std::string seg = pointer.substr(pos + 1, next - pos - 1);
        for (size_t i; (i = seg.find("~1")) != std::string::npos;) seg.replace(i, 2, "/");
        for (size_t i; (i = seg.find("~0")) != std::string::npos;) seg.replace(i, 2, "~");
        uint32_t found = 0;
        for (uint32_t i = at + 1; i < entries_.size(); ++i)
            if (entries_[i].parent == at && entries_[i].key == seg) found = i;
        if (!found) break;
        at = found;
        pos = next;
    }
    return entries_.empty() ? 1 : entries_[at].line;
}

}  // namespace sim
