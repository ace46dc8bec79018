// Scenario files and control lines against the checks and the simulated
// board. An input is read whole as a scenario file (refused or taken, never
// more), then line by line as control lines on the running board, each
// followed by a few milliseconds of virtual time so that lines for later
// fall due and are checked again. Whatever the checks take must reach the
// board without stopping the run: a model's fatal() or an abort is a find.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_board.h"
#include "scenario/scenario.h"

using sim::kMs;
using sim::test::FuzzBoard;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FuzzBoard::get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    try {
        sim::Scenario::parse(text, "fuzz.json");
    } catch (const sim::ScenarioError &) {
    }
    FuzzBoard &fb = FuzzBoard::get();
    for (size_t pos = 0; pos < text.size();) {
        const size_t nl = std::min(text.find('\n', pos), text.size());
        const std::string reply = sim::Scenario::control(fb.board(), text.substr(pos, nl - pos));
        if (reply != "ok" && reply.rfind("error: ", 0) != 0) __builtin_trap();  // the answers are one of the two
        fb.board().run_for(2 * kMs);
        pos = nl + 1;
    }
    return 0;
}
