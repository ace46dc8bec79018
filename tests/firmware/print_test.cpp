// The text output helpers on a table of cases, through a capturing sender.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "user_proto.h"

namespace {

std::string captured;
void capture(uint8_t b) { captured.push_back(static_cast<char>(b)); }

}  // namespace

TEST(PrintInt, DecimalForms) {
    const struct {
        int32_t n;
        const char *text;
    } cases[] = {
        {0, "0"},
        {7, "7"},
        {-1, "-1"},
        {10, "10"},
        {1000000000, "1000000000"},
        {INT32_MAX, "2147483647"},
        {INT32_MIN, "-2147483648"},  // eleven characters: the sign and ten digits
        {-100, "-100"},
    };
    for (const auto &c : cases) {
        captured.clear();
        print_int(c.n, capture);
        EXPECT_EQ(captured, c.text) << c.n;
    }
}

TEST(Prnt, WritesUpToTheNulAndNothingForNull) {
    captured.clear();
    prnt("ab\0cd", capture);
    EXPECT_EQ(captured, "ab");
    captured.clear();
    prnt(static_cast<const uint8_t *>(nullptr), capture);
    EXPECT_EQ(captured, "");
}

TEST(PrintAdVals, ConverterOffSaysSo) {
    captured.clear();
    print_ad_vals(capture);
    EXPECT_EQ(captured, "no AD7794 found\n");
}
