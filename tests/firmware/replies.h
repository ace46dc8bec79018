// Checks on runs of replies, shared by the tests of both host links.
#pragma once
#include <gtest/gtest.h>

#include <string>

namespace sim::test {

// `reply` holds exactly `n` answers to 'T' ("0 <ms>\nT"), each whole, with
// times that never go back.
inline ::testing::AssertionResult time_replies_in_order(const std::string &reply, size_t n) {
    size_t start = 0, count = 0;
    long long last = -1;
    for (size_t end; (end = reply.find("\nT", start)) != std::string::npos; start = end + 2, ++count) {
        const std::string line = reply.substr(start, end - start);
        if (line.size() < 3 || line.rfind("0 ", 0) != 0 || line.find_first_not_of("0123456789", 2) != std::string::npos)
            return ::testing::AssertionFailure() << "reply " << count << " is \"" << line << "\"";
        const long long t = std::stoll(line.substr(2));
        if (t < last) return ::testing::AssertionFailure() << "time goes back at reply " << count;
        last = t;
    }
    if (start != reply.size()) return ::testing::AssertionFailure() << "trailing bytes after reply " << count;
    if (count != n) return ::testing::AssertionFailure() << count << " replies instead of " << n << ":\n" << reply;
    return ::testing::AssertionSuccess();
}

}  // namespace sim::test
