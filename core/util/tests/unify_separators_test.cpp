#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/util/UnifySeparators.h"

namespace {

using Corvanth::Util::UnifySeparators;

TEST(UnifySeparators, FirstSeparatorDecidesTheStyle) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\\b/c/d\\e", "a\\b\\c\\d\\e"},
        {"a/b\\c\\d/e", "a/b/c/d/e"},
        {"\\\\server/share", "\\\\server\\share"},
        {"no-separators", "no-separators"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char buf[64];
        EXPECT_EQ(UnifySeparators(c.in, buf, sizeof buf), buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(UnifySeparators, TextThatDoesNotFitLosesItsTailToTheTerminator) {
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    UnifySeparators("0123456789", buf, 5);
    EXPECT_STREQ(buf, "0123");
    EXPECT_EQ(buf[5], 'x');  // nothing beyond the given size
}

TEST(UnifySeparators, DegenerateArguments) {
    char buf[4] = "abc";
    EXPECT_EQ(UnifySeparators("x", nullptr, 4), nullptr);
    EXPECT_EQ(UnifySeparators("x", buf, 0), nullptr);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(UnifySeparators("x", buf, 1), buf);
    EXPECT_STREQ(buf, "");
    std::strcpy(buf, "abc");
    EXPECT_EQ(UnifySeparators(nullptr, buf, 4), buf);
    EXPECT_STREQ(buf, "");
}

TEST(UnifySeparators, WorksInPlace) {
    char buf[] = "c:\\dir/sub\\file";
    UnifySeparators(buf, buf, sizeof buf);
    EXPECT_STREQ(buf, "c:\\dir\\sub\\file");
}

}  // namespace
