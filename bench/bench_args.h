// The command line of a benchmark: `--help` (or `-h`) as the first argument
// prints the usage on standard output and exits 0; an argument that does not
// read as the number it stands for, or lies outside its range, is refused with
// the usage on standard error and exit status 2.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench {

class Args {
public:
    Args(int argc, char **argv, const char *usage) : argc_(argc), argv_(argv), usage_(usage) {
        if (argc > 1 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
            std::printf("usage: %s\n", usage_);
            std::exit(0);
        }
    }
    int count() const { return argc_ - 1; }
    bool given(int i) const { return i < argc_; }
    const char *text(int i) const { return argv_[i]; }
    // Argument i (argv's index) as a number in [lo, hi]; `def` when absent.
    double number(int i, double def, double lo, double hi) const {
        if (i >= argc_) return def;
        char *end = nullptr;
        const double v = std::strtod(argv_[i], &end);
        if (end == argv_[i] || *end || !(v >= lo && v <= hi))
            fail(std::string(argv_[i]) + " is no number from " + num(lo) + " to " + num(hi));
        return v;
    }
    // Argument i, which may only be the word w (such as "9600"); false when absent.
    bool word(int i, const char *w) const {
        if (i >= argc_) return false;
        if (std::strcmp(argv_[i], w)) fail(std::string(argv_[i]) + ": only " + w + " may stand there");
        return true;
    }
    [[noreturn]] void fail(const std::string &why) const {
        std::fprintf(stderr, "%s: %s\nusage: %s\n", argv_[0], why.c_str(), usage_);
        std::exit(2);
    }

private:
    static std::string num(double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%g", v);
        return b;
    }
    int argc_;
    char **argv_;
    const char *usage_;
};

}  // namespace bench
