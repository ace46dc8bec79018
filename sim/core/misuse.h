// Misuse of a model by the firmware, in two kinds. Each model keeps its rules
// in one table (a constexpr array of MisuseRule, indexed by an enum) and
// reports a broken rule through its Misuse log:
//  - Stop: what breaks or garbles on the chip (a clock out of range, a
//    register rewritten while the hardware uses it, a pin in the wrong mode,
//    two requests on one DMA channel). The run stops with the details, as
//    fatal() does.
//  - Warn: what the chip tolerates (a write to reserved bits or to a
//    read-only register, a read of a write-only one, a write to a peripheral
//    whose clock is off). The chip ignores it or does something well defined,
//    and the model does the same. The first time a log sees the rule broken it
//    prints a warning line to stderr (and to the trace); later times are only
//    counted. The run goes on.
// What a model does not implement is no misuse: it stops the run (fatal(),
// Peripheral::unmodelled()), so that nothing is silently wrong.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim {

struct MisuseRule {
    enum Kind : uint8_t { Stop, Warn };
    Kind kind;
    const char *rule;  // what the rule says, for the reader of the table and of warnings()
};

class Misuse {
public:
    Misuse(std::string model, std::span<const MisuseRule> rules) : model_(std::move(model)), rules_(rules) {}

    // Reports rule n broken; details is a printf format. Returns only for a
    // Warn rule.
    void operator()(unsigned n, const char *fmt, ...) const __attribute__((format(printf, 3, 4)));
    // Times rule n was broken (Warn rules).
    uint64_t count(unsigned n) const { return n < counts_.size() ? counts_[n] : 0; }
    const std::string &model() const { return model_; }

private:
    std::string model_;
    std::span<const MisuseRule> rules_;
    mutable std::vector<uint64_t> counts_;
};

// Every warning logged in this process, in order: one per log and rule.
struct Warning {
    std::string model;
    const MisuseRule *rule;
    std::string text;  // the details, as printed
};
const std::vector<Warning> &warnings();
// How many warnings of `model` whose text contains `part` were logged.
size_t warnings_logged(const std::string &model, const std::string &part = {});

}  // namespace sim
