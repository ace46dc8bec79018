/*
 * Turns a broken rule into either a fatal stop or a counted warning, with the details formatted
 * first since both paths print them. Warnings from all logs gather in one process-wide list, which
 * warnings() and warnings_logged() read.
 */
#include "core/misuse.h"

#include <cstdarg>
#include <cstdio>

#include "core/log.h"
#include "core/machine.h"

namespace sim {

namespace {
std::vector<Warning> &logged() {
    static std::vector<Warning> w;
    return w;
}
}  // namespace

void Misuse::operator()(unsigned n, const char *fmt, ...) const {
    va_list ap;
    va_start(ap, fmt);
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n >= rules_.size()) fatal("%s: misuse rule %u is not in the model's table (%s)", model_.c_str(), n, buf);
    const MisuseRule &r = rules_[n];
    if (r.kind == MisuseRule::Stop) fatal("%s", buf);
    if (counts_.size() < rules_.size()) counts_.resize(rules_.size());
    // The old count is tested: 0 goes on to print, 1 or more returns with only the count raised.
    if (counts_[n]++) return;
    Machine &m = machine();
    std::fprintf(stderr, "sim: warning at t=%llu ns: %s (%s; logged once; last firmware access 0x%08x)\n",
                 (unsigned long long)m.sched.now(), buf, r.rule, m.cpu.last_addr());
    trace("warning: %s", buf);
    // The entry keeps a pointer into the model's rule table, so that table must outlive the list.
    logged().push_back({model_, &r, buf});
}

const std::vector<Warning> &warnings() { return logged(); }

size_t warnings_logged(const std::string &model, const std::string &part) {
    size_t n = 0;
    for (const Warning &w : logged())
        if (w.model == model && w.text.find(part) != std::string::npos) ++n;
    return n;
}

}  // namespace sim
