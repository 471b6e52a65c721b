/*
 * Checks two ways of making path separators uniform while copying into a bounded buffer:
 * UnifySeparators adopts the style of the first separator it meets, ToForwardSlashes turns
 * backslashes into slashes regardless. Both terminate within the given size and may work on their
 * own input, but they differ in what they return for size 0.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/util/UnifySeparators.h"

namespace {

using Corvanth::Util::ToForwardSlashes;
using Corvanth::Util::UnifySeparators;

TEST(UnifySeparators, FirstSeparatorDecidesTheStyle) {
    // In the first case the backslash at offset 1 comes first, so the later slashes follow it.
    // Without a separator the text is copied as it is.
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
    // Size 0 answers null and leaves the buffer alone; size 1 has room for the terminator only.
    EXPECT_EQ(UnifySeparators("x", buf, 0), nullptr);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(UnifySeparators("x", buf, 1), buf);
    EXPECT_STREQ(buf, "");
    // The previous call emptied the buffer; it needs text again to show that a null source clears
    // it.
    std::strcpy(buf, "abc");
    EXPECT_EQ(UnifySeparators(nullptr, buf, 4), buf);
    EXPECT_STREQ(buf, "");
}

TEST(UnifySeparators, WorksInPlace) {
    char buf[] = "c:\\dir/sub\\file";
    // sizeof includes the terminator, so nothing is cut.
    UnifySeparators(buf, buf, sizeof buf);
    EXPECT_STREQ(buf, "c:\\dir\\sub\\file");
}

TEST(ToForwardSlashes, EveryBackslashBecomesASlashWithinTheBuffer) {
    struct Case {
        const char* in;
        int size;
        const char* out;
    } cases[] = {
        {"a\\b/c\\d", 64, "a/b/c/d"},
        {"\\\\server\\share", 64, "//server/share"},
        {"plain", 64, "plain"},
        {"", 64, ""},
        {nullptr, 64, ""},
        {"a\\bcdef", 4, "a/b"},  // cut to size - 1, then terminated
        {"abc", 1, ""},
    };
    for (const Case& c : cases) {
        char buf[65];  // one beyond the largest size, to see nothing is written there
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(ToForwardSlashes(c.in, buf, c.size), buf);
        EXPECT_STREQ(buf, c.out) << (c.in ? c.in : "(null)");
        // The first byte behind the given size must still hold the marker.
        EXPECT_EQ(buf[c.size], 'x') << "wrote beyond the size";
    }
}

TEST(ToForwardSlashes, NoBufferIsLeftAloneAndInPlaceWorks) {
    char buf[] = "c:\\dir\\file";
    EXPECT_EQ(ToForwardSlashes("x", nullptr, 4), nullptr);
    // Here size 0 gives back the buffer itself, where UnifySeparators answers null.
    EXPECT_EQ(ToForwardSlashes("x", buf, 0), buf);
    EXPECT_STREQ(buf, "c:\\dir\\file");
    ToForwardSlashes(buf, buf, sizeof buf);
    EXPECT_STREQ(buf, "c:/dir/file");
}

}  // namespace
