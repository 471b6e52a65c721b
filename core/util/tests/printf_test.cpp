/*
 * Checks a printf-style formatter that accepts I64 as a length modifier, reports the untruncated
 * length and terminates its output. The tests go through Format, which turns a variable argument
 * list into the va_list that StrVPrintf takes.
 */
#include "core/util/Printf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace Corvanth::Util {
namespace {

int Format(char* buffer, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = StrVPrintf(buffer, size, format, args);
    va_end(args);
    return n;
}

TEST(StrVPrintf, ReadsI64AsALongLongModifierWhereverItStands) {
    char out[128];
    const long long big = -1234567890123LL;
    const unsigned long long ubig = 18446744073709551615ull;
    // Names the type to pass for a row. It must match what the conversion reads, since a variable
    // argument carries no type of its own.
    enum Arg { kSigned, kUnsigned, kNone, kInt };
    // I64 after a percent sign becomes ll, so "%%I64d" turns into "%%lld" and prints "%lld". In
    // "%i64d" the int 0 is printed first and "64d" follows as plain text.
    struct Case {
        const char* format;
        Arg arg;
        const char* want;
    } cases[] = {
        {"%I64d items", kSigned, "-1234567890123 items"},
        {"x%I64dy", kSigned, "x-1234567890123y"},
        {"%I64u", kUnsigned, "18446744073709551615"},
        {"%I64x", kUnsigned, "ffffffffffffffff"},
        {"%%I64d", kNone, "%lld"},  // the rewrite happens inside "%%" too
        {"%i64d", kInt, "064d"},    // case-sensitive: "%i" stays an int conversion
    };
    for (const Case& c : cases) {
        switch (c.arg) {
            case kSigned:
                Format(out, sizeof out, c.format, big);
                break;
            case kUnsigned:
                Format(out, sizeof out, c.format, ubig);
                break;
            case kNone:
                Format(out, sizeof out, c.format);
                break;
            case kInt:
                Format(out, sizeof out, c.format, 0);
                break;
        }
        EXPECT_STREQ(out, c.want) << c.format;
    }
}

TEST(StrVPrintf, AnswersTheFullLengthAndAlwaysTerminates) {
    char out[8];
    std::memset(out, 'x', sizeof out);
    // Size 1 leaves room for the terminator alone, yet the result is still the full length.
    EXPECT_EQ(Format(out, 1, "%s", "abcdef"), 6);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'x');
    EXPECT_EQ(Format(out, sizeof out, "%s", "abcdefghijk"), 11);
    EXPECT_STREQ(out, "abcdefg");
    // Null with size 0 only measures the text.
    EXPECT_EQ(Format(nullptr, 0, "%d", 12345), 5);
}

TEST(StrVPrintf, NullFormatGivesTheEmptyText) {
    char out[8] = "abc";
    EXPECT_EQ(Format(out, sizeof out, nullptr), 0);
    EXPECT_STREQ(out, "");
}

TEST(StrVPrintf, LongFormatsAreCutToTheWorkBuffer) {
    std::string format(3000, 'a');
    std::string out(4000, 'x');
    // The format itself is cut to 2047 characters before formatting, so the result counts the
    // shortened text although out has room for all 3000.
    EXPECT_EQ(Format(out.data(), static_cast<int>(out.size()), format.c_str()), 2047);
    EXPECT_EQ(std::strlen(out.c_str()), 2047u);
}

}  // namespace
}  // namespace Corvanth::Util
