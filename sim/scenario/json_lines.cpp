#include "scenario/json_lines.h"

#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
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
    JsonLinesReader(JsonLines &out, const int &line, const char &last) : out_(out), line_(line), last_(last) {}

    bool null() override { return scalar(false); }
    bool boolean(bool) override { return scalar(false); }
    // A number is known only once the lexer has read the character after
    // it; when that was a line feed, the number sits on the line before.
    bool number_integer(number_integer_t) override { return scalar(true); }
    bool number_unsigned(number_unsigned_t) override { return scalar(true); }
    bool number_float(number_float_t, const string_t &) override { return scalar(true); }
    bool string(string_t &) override { return scalar(false); }
    bool binary(binary_t &) override { return scalar(false); }
    bool start_object(std::size_t) override {
        element(false);
        stack_.push_back({false, 0, path()});
        return true;
    }
    bool key(string_t &k) override {
        Level &top = stack_.back();
        top.key = k;
        const std::string p = top.path + "/" + escape(k);
        if (!out_.lines_.emplace(p, line_).second && out_.duplicate_.empty()) {
            out_.duplicate_ = p;
            out_.lines_[p] = line_;
        }
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        element(false);
        stack_.push_back({true, 0, path()});
        return true;
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

private:
    struct Level {
        bool array;
        std::size_t index;
        std::string path;  // the pointer of this object or array
        std::string key = {};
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
    // The pointer of the value that starts now.
    std::string path() const {
        if (stack_.empty()) return "";
        const Level &top = stack_.back();
        return top.path + "/" + (top.array ? std::to_string(top.index) : escape(top.key));
    }
    // An array element records its own line (a member's is its key's).
    void element(bool lookahead) {
        if (!stack_.empty() && stack_.back().array) {
            const int line = lookahead && last_ == '\n' ? line_ - 1 : line_;
            out_.lines_.emplace(path(), line);
        }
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
    std::string p = pointer;
    for (;;) {
        if (auto it = lines_.find(p); it != lines_.end()) return it->second;
        const size_t slash = p.rfind('/');
        if (slash == std::string::npos || p.empty()) return 1;
        p.resize(slash);
    }
}

}  // namespace sim
