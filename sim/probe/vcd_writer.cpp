#include "probe/vcd_writer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/machine.h"

namespace sim {

struct VcdWriter::State {
    std::FILE *out = nullptr;
    std::string file;
    std::vector<std::string> codes;
    std::vector<int> last;  // the level written last, per signal
    Time written = 0;       // the time of the last "#t" line
    // Bit edges of serial frames that have started but lie ahead: by time,
    // equal times in the order they were drawn.
    std::multimap<Time, std::pair<int, bool>> ahead;

    void put(Time t, int signal, bool level) {
        if (last[size_t(signal)] == int(level)) return;
        if (t != written) std::fprintf(out, "#%llu\n", static_cast<unsigned long long>(t));
        written = t;
        std::fprintf(out, "%c%s\n", level ? '1' : '0', codes[size_t(signal)].c_str());
        last[size_t(signal)] = level;
        if (std::ferror(out)) fail(errno);
    }
    // A write failed (a full disk): said once, and the dump ends there.
    void fail(int err) {
        std::fclose(out);
        out = nullptr;
        ahead.clear();
        output_error(file, err);
    }
    // Writes the serial edges up to t, so that the dump's times never go back.
    void catch_up(Time t) {
        while (out && !ahead.empty() && ahead.begin()->first <= t) {
            put(ahead.begin()->first, ahead.begin()->second.first, ahead.begin()->second.second);
            ahead.erase(ahead.begin());
        }
    }
    void change(int signal, bool level) {
        if (!out) return;
        const Time now = machine().sched.now();
        catch_up(now);
        if (out) put(now, signal, level);
    }
};

std::string VcdWriter::code(size_t i) {
    constexpr size_t kChars = '~' - '!' + 1;
    std::string c;
    do {
        c += char('!' + i % kChars);
        i /= kChars;
    } while (i-- > 0);
    return c;
}

VcdWriter::VcdWriter(const std::string &file, std::vector<Signal> signals, VcdSerialLine line)
    : state_(std::make_shared<State>()), line_(line) {
    State &s = *state_;
    s.file = file;
    s.out = std::fopen(file.c_str(), "w");
    if (!s.out) {
        std::fprintf(stderr, "board-sim: cannot write %s: %s\n", file.c_str(), std::strerror(errno));
        std::exit(2);
    }
    std::setvbuf(s.out, nullptr, _IOFBF, 1 << 20);
    std::fprintf(s.out, "$comment board-sim logic trace: pin levels of the simulated board $end\n"
                        "$timescale 1ns $end\n$scope module board $end\n");
    for (size_t i = 0; i < signals.size(); ++i) {
        s.codes.push_back(code(i));
        std::fprintf(s.out, "$var wire 1 %s %s $end\n", s.codes[i].c_str(), signals[i].name.c_str());
    }
    s.written = machine().sched.now();
    std::fprintf(s.out, "$upscope $end\n$enddefinitions $end\n#%llu\n$dumpvars\n",
                 static_cast<unsigned long long>(s.written));
    for (size_t i = 0; i < signals.size(); ++i) {
        // A drawn serial line starts idle (high), as its frames end.
        const bool drawn = line_.terminal && (int(i) == line_.tx || int(i) == line_.rx);
        const bool level = drawn || signals[i].gpio->level(signals[i].pin);
        s.last.push_back(level);
        std::fprintf(s.out, "%c%s\n", level ? '1' : '0', s.codes[i].c_str());
    }
    std::fprintf(s.out, "$end\n");
    // Each signal has one writer: the serial line's TX and RX are drawn from
    // its terminal's frames alone, every other signal follows its pin. The
    // port cannot drop a listener: they hold the state weakly, and a
    // finished writer has no file to write to.
    for (size_t i = 0; i < signals.size(); ++i) {
        if (line_.terminal && (int(i) == line_.tx || int(i) == line_.rx)) continue;
        signals[i].gpio->on_change(signals[i].pin, [weak = std::weak_ptr<State>(state_), id = int(i)](bool level) {
            if (auto st = weak.lock()) st->change(id, level);
        });
    }
    if (line_.terminal) line_.terminal->attach(this);
}

VcdWriter::~VcdWriter() {
    finish();
    if (line_.terminal) line_.terminal->detach(this);
}

void VcdWriter::finish() {
    State &s = *state_;
    if (!s.out) return;
    const Time now = machine().sched.now();
    s.catch_up(now);
    if (!s.out) return;
    if (now != s.written) std::fprintf(s.out, "#%llu\n", static_cast<unsigned long long>(now));
    if (std::fflush(s.out) != 0 || std::ferror(s.out)) return s.fail(errno);
    if (std::fclose(s.out) != 0) output_error(s.file, errno);
    s.out = nullptr;
    s.ahead.clear();
}

// The frame's bit edges, from its start bit to its stop bits, queued until
// the clock reaches them (bit k starts k bit times after the start, rounded
// to the nanosecond).
void VcdWriter::draw(const UartFrame &f, int signal) {
    State &s = *state_;
    if (!s.out || signal < 0) return;
    const UartFormat &fmt = f.fmt;
    std::vector<bool> bits{false};
    for (unsigned b = 0; b < fmt.data_bits; ++b) bits.push_back((f.data >> b) & 1);
    if (fmt.parity != 'N') bits.push_back(uart_parity_bit(f.data, fmt));
    bits.push_back(true);  // the stop bits, and the idle line after them
    for (size_t k = 0; k < bits.size(); ++k) {
        const Time t = f.start + (uint64_t(k) * fmt.bit_time_ps + 500) / 1000;
        s.ahead.emplace(t, std::make_pair(signal, bool(bits[k])));
    }
    s.catch_up(machine().sched.now());
}

void VcdWriter::frame_start(const UartFrame &f) { draw(f, line_.tx); }
void VcdWriter::sent(const UartFrame &f) { draw(f, line_.rx); }

}  // namespace sim
