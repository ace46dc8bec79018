/*
 * Turns JSON text into board states, checks them against the key table, and applies them at once
 * or at a virtual time. A scenario goes from load through parse to check, which orders the events
 * and carries one BoardShape through them; start then applies the initial state and schedules the
 * rest. A control line takes the same steps in one call, but against the shape of the live board.
 * Both rely on check_state running before apply_state, and a scheduled state goes through
 * check_state again when it is due. Refusals travel as ScenarioError, thrown mostly by
 * Where::fail, and control turns them into its reply.
 */
#include "scenario/scenario.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "core/log.h"
#include "core/machine.h"
#include "host/rig.h"
#include "scenario/board_keys.h"
#include "scenario/json_lines.h"

namespace sim {

using nlohmann::json;

namespace {

// Also keeps at_time in range: 1e7 s is 1e16 ns, well within 64 bits.
constexpr double kMaxAt = 1e7;  // seconds: a timeline of some months

// Where a message points: the file and its lines (none for a control line)
// and the document, to spell a pointer as a path ("events[2].stages.3").
struct Where {
    std::string name;
    const JsonLines *lines;
    // Held by reference, like the lines by pointer, so both must outlive this object.
    const json &root;

    // Follows the pointer and the document in step, because only the document tells an array index
    // from a key made of digits: "/events/2/stages/3" becomes "events[2].stages.3". Once the
    // pointer leaves the document, node is null and the remaining segments are spelled as keys.
    std::string path(const std::string &pointer) const {
        std::string out;
        const json *node = &root;
        size_t pos = 0;
        while (pos < pointer.size()) {
            // pos stands on a slash, so the search starts one past it; the last segment finds no
            // further slash and ends at the pointer's size.
            const size_t next = std::min(pointer.find('/', pos + 1), pointer.size());
            std::string seg = pointer.substr(pos + 1, next - pos - 1);
            for (size_t at; (at = seg.find("~1")) != std::string::npos;) seg.replace(at, 2, "/");
            for (size_t at; (at = seg.find("~0")) != std::string::npos;) seg.replace(at, 2, "~");
            if (node && node->is_array()) {
                out += "[" + seg + "]";
                const size_t i = std::stoul(seg);
                node = i < node->size() ? &(*node)[i] : nullptr;
            } else {
                out += (out.empty() ? "" : ".") + seg;
                // On a const document, operator[] needs a key that exists, hence contains() first.
                node = node && node->is_object() && node->contains(seg) ? &(*node)[seg] : nullptr;
            }
            pos = next;
        }
        return out;
    }

    [[noreturn]] void fail(const std::string &pointer, const std::string &why) const {
        std::string msg;
        // Without lines the name is left out too, and the message starts at the path.
        if (lines) msg = name + ":" + std::to_string(lines->line_of(pointer)) + ": ";
        const std::string p = path(pointer);
        if (!p.empty()) msg += p + ": ";
        throw ScenarioError(msg + why);
    }
};

// Makes a key fit for one segment of a JSON pointer: "a/b" becomes "a~1b". Unescaped, its slash
// would split it into two segments.
std::string escape(const std::string &k) {
    std::string r;
    for (char c : k) r += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
    return r;
}

// Six digits at most keep the later std::stoi from overflowing. Leading zeros are refused because
// for_each_given looks indices up in plain decimal: "03" would pass the check and then never be
// applied.
bool is_index(const std::string &k) {
    return !k.empty() && k.size() <= 6 && std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           (k == "0" || k[0] != '0');
}

std::string number_text(double x) {
    // Whole numbers go through an integer, since a stream's default six digits would print the
    // limit 10000000 as 1e+07.
    if (x == std::floor(x) && std::fabs(x) < 1e15) return std::to_string((long long)x);
    std::ostringstream s;
    s << x;
    return s.str();
}

// The keys a state may hold below `prefix` (a row path's first segments),
// for the message about an unknown one.
std::string known_below(const std::string &prefix) {
    std::vector<std::string> names;
    for (const BoardKey &row : board_keys()) {
        const std::string p(row.path);
        // The added dot makes the prefix end at a whole segment, so "stage" does not take in the
        // rows of "stages".
        if (!prefix.empty() && p.rfind(prefix + ".", 0) != 0) continue;
        std::string rest = prefix.empty() ? p : p.substr(prefix.size() + 1);
        std::string seg = rest.substr(0, rest.find('.'));
        // An index stands for its whole range: a row with first 1 and last 4 is listed as "1..4".
        // Rows that give the same segment are listed once, in table order.
        if (seg == "N") seg = std::to_string(row.first) + ".." + std::to_string(row.last);
        if (std::find(names.begin(), names.end(), seg) == names.end()) names.push_back(seg);
    }
    std::string r;
    for (const std::string &n : names) r += (r.empty() ? "" : ", ") + n;
    return r;
}

void check_value(const BoardKey &row, const json &v, const std::string &ptr, const Where &w) {
    const std::string got = std::string(", got ") + v.type_name();
    switch (row.kind) {
    case BoardKey::Kind::Bool:
        if (!v.is_boolean()) w.fail(ptr, "expected true or false" + got);
        return;
    case BoardKey::Kind::Integer:
        // The test is on how the number is written: 3.0 is held as floating point and is refused
        // here.
        if (!v.is_number_integer()) w.fail(ptr, "expected an integer" + got);
        // An unsigned value is held apart from a signed one: compare it with
        // both ends, so that a minimum above 0 holds as well.
        if (v.is_number_unsigned() ? v.get<uint64_t>() > uint64_t(row.max) || double(v.get<uint64_t>()) < row.min
                                   : v.get<int64_t>() < row.min || v.get<int64_t>() > row.max)
            w.fail(ptr, v.dump() + " is out of range " + number_text(row.min) + ".." + number_text(row.max));
        return;
    case BoardKey::Kind::Number:
        if (!v.is_number()) w.fail(ptr, "expected a number" + got);
        // Asks for "not inside" rather than "outside", so that a NaN, for which both comparisons
        // are false, would be refused as well.
        if (!(v.get<double>() >= row.min && v.get<double>() <= row.max))
            w.fail(ptr, v.dump() + " is out of range " + number_text(row.min) + ".." + number_text(row.max));
        return;
    case BoardKey::Kind::Choice: {
        const std::string choices(row.choices);
        std::string listed;
        for (char c : choices) listed += c == '|' ? std::string(", ") : std::string(1, c);
        if (!v.is_string()) w.fail(ptr, "expected one of " + listed + got);
        if (("|" + choices + "|").find("|" + v.get<std::string>() + "|") == std::string::npos)
            w.fail(ptr, "\"" + v.get<std::string>() + "\" is not one of " + listed);
        return;
    }
    case BoardKey::Kind::Object:
        if (!v.is_object()) w.fail(ptr, "expected an object" + got);
        return;
    case BoardKey::Kind::Text:
        if (!v.is_string()) w.fail(ptr, "expected a string" + got);
        return;
    case BoardKey::Kind::List:
        if (!v.is_array()) w.fail(ptr, "expected an array" + got);
        // For a list, min and max bound the number of entries. The entries themselves are not
        // looked at here; that is left to the row's own check, if it has one.
        if (double(v.size()) < row.min || double(v.size()) > row.max)
            w.fail(ptr, std::to_string(v.size()) + " entries, out of range " + number_text(row.min) + ".." +
                            number_text(row.max));
        return;
    }
}

// Every member of the state is a key of the table or an object on the way
// to some; leaves have the row's type and range.
void check_members(const json &obj, const std::string &ptr, const std::string &prefix, const Where &w) {
    for (const auto &[k, v] : obj.items()) {
        const std::string at = ptr + "/" + escape(k);
        // True when cand is a row's path or leads to one; leaf is set only on an exact match. With
        // a row "a.N.b", cand "a" gives true and no leaf, "a.N.b" gives true and the leaf.
        auto rows_for = [&](const std::string &cand, const BoardKey *&leaf) {
            bool any = false;
            for (const BoardKey &row : board_keys()) {
                const std::string p(row.path);
                if (p == cand) leaf = &row, any = true;
                else if (p.rfind(cand + ".", 0) == 0) any = true;
            }
            return any;
        };
        const BoardKey *leaf = nullptr;
        std::string cand = prefix.empty() ? k : prefix + "." + k;
        // The key is tried as written first, and only then, if it is a number, as the table's N.
        // An empty cand afterwards means that neither matched.
        if (!rows_for(cand, leaf) && is_index(k)) {
            cand = prefix.empty() ? "N" : prefix + ".N";
            if (rows_for(cand, leaf)) {
                // The range comes from the last row found below cand, so the rows under one N are
                // expected to share their first and last.
                const BoardKey *row = nullptr;
                for (const BoardKey &r : board_keys())
                    if (std::string(r.path).rfind(cand + ".", 0) == 0) row = &r;
                const int n = std::stoi(k);
                if (row && (n < row->first || n > row->last))
                    w.fail(at, "unknown key \"" + k + "\" (known here: " + known_below(prefix) + ")");
            } else {
                cand.clear();
            }
        } else if (!rows_for(cand, leaf)) {
            cand.clear();
        }
        if (cand.empty()) w.fail(at, "unknown key \"" + k + "\" (known here: " + known_below(prefix) + ")");
        // An exact match ends the descent. Otherwise the walk goes on with two names for the same
        // place: at keeps the real index for messages, cand keeps N for the table. Each level must
        // match a longer part of some row's path, which bounds the recursion.
        if (leaf) {
            check_value(*leaf, v, at, w);
        } else {
            if (!v.is_object()) w.fail(at, std::string("expected an object, got ") + v.type_name());
            check_members(v, at, cand, w);
        }
    }
}

// Calls fn(row, n, pointer below the state) for every key the state gives,
// in table order.
template <class Fn>
void for_each_given(const json &state, Fn &&fn) {
    for (const BoardKey &row : board_keys()) {
        const std::string path(row.path);
        const std::string section = path.substr(0, path.find('.'));
        if (section != "N" && !state.contains(section)) continue;  // most states give a few sections
        const bool indexed = path.find(".N.") != std::string::npos || path.rfind("N.", 0) == 0;
        // A row without an index runs once, with n set to its arg; an indexed one is tried for
        // each n of its range.
        const int first = indexed ? row.first : row.arg, last = indexed ? row.last : row.arg;
        for (int n = first; n <= last; ++n) {
            std::string ptr;
            size_t pos = 0;
            // Spells the row's path as a pointer: "turrets.N.position" with n = 2 becomes
            // "/turrets/2/position". The last segment sets pos to one past the size, which ends
            // the loop.
            while (pos <= path.size()) {
                const size_t dot = std::min(path.find('.', pos), path.size());
                const std::string seg = path.substr(pos, dot - pos);
                ptr += "/" + (seg == "N" && indexed ? std::to_string(n) : seg);
                pos = dot + 1;
            }
            const json::json_pointer jp(ptr);
            if (!state.contains(jp)) continue;
            // The containing object goes along, so a row can take the keys beside its own into
            // account; for a top-level key it is the whole state.
            fn(row, n, ptr, state.at(jp), state.at(jp.parent_pointer()));
        }
    }
}

// Checks a board state at `ptr` in the document against the table and the
// board's shape so far, which it updates.
void check_state(const json &state, const std::string &ptr, const Where &w, BoardShape &shape) {
    // Must come first: the row checks below may then count on known keys and on values of the
    // row's type and range.
    check_members(state, ptr, "", w);
    for_each_given(state, [&](const BoardKey &row, int n, const std::string &key, const json &v, const json &section) {
        if (!row.check) return;
        // A refusal can point deeper than the row's key, through below. The shape may already hold
        // changes from earlier rows by then, so it must not be used after a throw.
        if (auto refusal = row.check(v, section, n, shape)) w.fail(ptr + key + refusal->below, refusal->why);
    });
}

// Reads the text: its lines first, which refuses what is no JSON or nests too
// deep before a document is built; then the document.
json parse_json(std::string_view text, const JsonLines &lines, const std::string &name, bool with_line) {
    if (const auto &r = lines.refusal()) {
        std::string msg = with_line ? name + ":" + std::to_string(r->line) + ": " : std::string();
        if (!r->path.empty()) msg += r->path + ": ";
        throw ScenarioError(msg + r->why);
    }
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::exception &e) {
        throw ScenarioError((with_line ? name + ": " : std::string()) + "not JSON: " + e.what());
    }
}

// Seconds to the nearest nanosecond: 12.5 becomes 12500000000. Callers check the range first, as
// llround has no defined result for a value that does not fit.
Time at_time(const json &at) { return Time(std::llround(at.get<double>() * 1e9)); }

// Control lines scheduled and not yet applied.
size_t pending_control = 0;

// Schedules a checked state at `at`, counted while it waits (in `pending`,
// when given). It is checked
// again when it is due, against the board as it is then: a control line
// since may have changed what it was checked against (a turret's layout, a
// stage's travel), and a state that no longer fits is not applied.
void schedule(Rig &board, Time at, json state, size_t *pending) {
    // Both the counter and the board are used again when the event is due, so they must live until
    // then.
    if (pending) ++*pending;
    machine().sched.at(at, [&board, at, pending, state = std::move(state)] {
        // Given back before the check, so that a state refused now frees its place too.
        if (pending) --*pending;
        const Where w{"", nullptr, state};
        BoardShape shape = BoardShape::of(board);
        try {
            check_state(state, "", w, shape);
        } catch (const ScenarioError &e) {
            std::fprintf(stderr, "sim: the event at %.9g s is not applied: %s\n", double(at) / 1e9, e.what());
            // Leaves before apply_state, so a state that no longer fits is dropped whole; the
            // error ends here and does not reach the scheduler.
            return;
        }
        apply_state(board, state);
    });
}

std::string too_large() {
    return "larger than " + std::to_string(Scenario::kMaxFileBytes) + " bytes, the most a scenario may hold";
}

}  // namespace

Scenario Scenario::load(const std::string &file) {
    // Not blocking in open(): a FIFO nobody writes to reads as empty.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw ScenarioError(file + ": cannot be read: " + std::strerror(errno));
    struct stat st;
    std::string text;
    // Empty means all is well so far. Failures are collected here, not thrown, so that the
    // descriptor is closed on every path and errno is read before close() can change it.
    std::string why;
    if (fstat(fd, &st) != 0) why = std::string("cannot be read: ") + std::strerror(errno);
    else if (S_ISDIR(st.st_mode)) why = "is a folder, not a scenario";
    else if (S_ISREG(st.st_mode) && st.st_size > off_t(kMaxFileBytes)) why = too_large();
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        why = std::string("cannot be read: ") + std::strerror(errno);
    // A pipe or a device is read up to the same size.
    char buf[65536];
    // The descriptor blocks again by now; otherwise a pipe whose writer is slow would give EAGAIN
    // and be reported as unreadable.
    while (why.empty()) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) why = std::string("cannot be read: ") + std::strerror(errno);
        if (n <= 0) break;
        // Tested before appending, so the text never grows past the limit, even if a regular file
        // grew after fstat().
        if (text.size() + size_t(n) > kMaxFileBytes) why = too_large();
        else text.append(buf, size_t(n));
    }
    ::close(fd);
    if (!why.empty()) throw ScenarioError(file + ": " + why);
    return parse(text, file);
}

Scenario Scenario::parse(std::string_view text, const std::string &name) {
    try {
        // A ScenarioError passes through unchanged, as it already carries the name; only the
        // library's own exceptions get it added.
        return check(text, name);
    } catch (const json::exception &e) {
        throw ScenarioError(name + ": " + e.what());
    }
}

Scenario Scenario::check(std::string_view text, const std::string &name) {
    const JsonLines lines(text);
    const json doc = parse_json(text, lines, name, true);
    const Where w{name, &lines, doc};
    // Has to come from the line index: the parsed document keeps a single value per key and no
    // longer shows the repetition.
    if (!lines.duplicate().empty()) w.fail(lines.duplicate(), "given twice");
    if (!doc.is_object()) w.fail("", std::string("expected an object at the top, got ") + doc.type_name());

    Scenario s;
    for (const auto &[k, v] : doc.items()) {
        if (k == "description") {
            if (!v.is_string()) w.fail("/description", std::string("expected a string, got ") + v.type_name());
        } else if (k == "board") {
            if (!v.is_object()) w.fail("/board", std::string("expected an object, got ") + v.type_name());
            s.initial_ = v;
        } else if (k == "events") {
            if (!v.is_array()) w.fail("/events", std::string("expected an array, got ") + v.type_name());
        } else {
            w.fail("/" + escape(k), "unknown key \"" + k + "\" (known here: description, board, events)");
        }
    }
    // No board exists yet, so the shape starts as built. The same object then goes through the
    // initial state and each event, so an event is checked against what the earlier ones changed.
    BoardShape shape = BoardShape::as_built();
    check_state(s.initial_, "/board", w, shape);

    // Events are checked in the order they will apply: by time, then as
    // the file lists them.
    struct Pending {
        Time at;
        size_t index;
    };
    std::vector<Pending> order;
    // The two branches have no common reference type, so this is a copy (or the empty array), kept
    // alive by the reference.
    const json &events = doc.contains("events") ? doc["events"] : json::array();
    if (events.size() > kMaxEvents)
        w.fail("/events", std::to_string(events.size()) + " events, more than " + std::to_string(kMaxEvents));
    for (size_t i = 0; i < events.size(); ++i) {
        const json &e = events[i];
        const std::string ptr = "/events/" + std::to_string(i);
        if (!e.is_object()) w.fail(ptr, std::string("expected an object, got ") + e.type_name());
        if (!e.contains("at")) w.fail(ptr, "missing \"at\" (seconds of virtual time)");
        const json &at = e["at"];
        if (!at.is_number()) w.fail(ptr + "/at", std::string("expected a number of seconds, got ") + at.type_name());
        if (!(at.get<double>() >= 0 && at.get<double>() <= kMaxAt))
            w.fail(ptr + "/at", at.dump() + " is out of range 0.." + number_text(kMaxAt));
        order.push_back({at_time(at), i});
    }
    // Events at 5, 2 and 2 s come out as indices 1, 2, 0: the stable sort keeps the file's order
    // for equal times.
    std::stable_sort(order.begin(), order.end(), [](const Pending &a, const Pending &b) { return a.at < b.at; });
    for (const Pending &p : order) {
        json state = events[p.index];
        state.erase("at");
        // The pointer uses the index in the file, not the sorted position, so that a message names
        // the line the user wrote.
        check_state(state, "/events/" + std::to_string(p.index), w, shape);
        s.events_.push_back({p.at, std::move(state)});
    }
    return s;
}

void apply_state(Rig &board, const json &state) {
    // Keys are applied in table order, whatever their order in the text, the same order in which
    // check_state checked them.
    for_each_given(state, [&](const BoardKey &row, int n, const std::string &, const json &v, const json &section) {
        row.apply(board, v, section, n);
    });
}

void Scenario::start(Rig &board) const {
    apply_state(board, initial_);
    // Each state is copied into its event, so the Scenario need not outlive this call. Without a
    // counter, timeline events take no place from waiting control lines.
    for (const Event &e : events_) schedule(board, e.at, e.state, nullptr);
}

std::string Scenario::control(Rig &board, std::string_view line) {
    try {
        const JsonLines lines(line);
        const json doc = parse_json(line, lines, "", false);
        const Where w{"", nullptr, doc};
        if (!lines.duplicate().empty()) w.fail(lines.duplicate(), "given twice");
        if (!doc.is_object()) w.fail("", std::string("expected an object, got ") + doc.type_name());
        // A copy, because "at" is taken out of it while w still spells paths from doc.
        json state = doc;
        Time at = board.now();
        if (doc.contains("at")) {
            const json &t = doc["at"];
            if (!t.is_number()) w.fail("/at", std::string("expected a number of seconds, got ") + t.type_name());
            const double seconds = t.get<double>();
            // The range is tested first, so at_time never sees a value too large to convert. A
            // time equal to now is accepted and applies at once.
            if (!(seconds >= 0 && seconds <= kMaxAt) || at_time(t) < board.now())
                w.fail("/at", t.dump() + " is not between now (" + number_text(double(board.now()) / 1e9) + " s) and " +
                                  number_text(kMaxAt));
            at = at_time(t);
            state.erase("at");
        }
        BoardShape shape = BoardShape::of(board);
        check_state(state, "", w, shape);
        if (at == board.now()) {
            apply_state(board, state);
        } else {
            // With 999 lines waiting one more is taken, with 1000 it is refused. Lines that apply
            // at once are not counted.
            if (pending_control >= kMaxPendingControl)
                w.fail("/at", std::to_string(pending_control) + " control lines are waiting for their time, the most the board keeps");
            schedule(board, at, std::move(state), &pending_control);
        }
        // For a later time this means accepted, not applied: a refusal when it is due goes to
        // stderr only.
        return "ok";
    } catch (const ScenarioError &e) {
        return std::string("error: ") + e.what();
    } catch (const json::exception &e) {
        return std::string("error: ") + e.what();
    }
}

}  // namespace sim
