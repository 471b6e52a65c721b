/*
 * Runs the bounded string helpers against small tables of inputs and compares both the text they
 * leave in a buffer and the value they return. Sizes and limits are the main subject: buffers are
 * filled with a marker first so that a missing terminator or a write too far shows, and limits go
 * down to INT_MIN. Searches answer a pointer into the text, which the tests turn into an offset,
 * with -1 standing for null in the tables. For reads past a limit, TextBeforeGuardPage places the
 * text directly in front of an unreadable page, and its text() must be checked for null before
 * use.
 */
#include "core/util/StringUtil.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

namespace Corvanth::Util {
namespace {

// A null with a type: StrFind gives back char* for a char* text and const char* for a const one,
// so the type of the first argument matters, and a bare nullptr does not settle it.
constexpr const char* kNull = nullptr;

// A text without terminator whose last byte is the last readable one: the page
// after it is unmapped for reading, so a search that reads one byte past its
// limit faults in every build, not only under a sanitizer.
class TextBeforeGuardPage {
  public:
    // Maps two pages, closes the second and puts the text flush against it. With 4096-byte pages
    // "ab_cd" starts at offset 4091 and ends at 4095. The text must not be longer than one page.
    // On failure text_ stays null, which the tests assert on.
    explicit TextBeforeGuardPage(std::string_view text) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* map = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            return;
        base_ = static_cast<char*>(map);
        // Protection works on whole pages, so the guard can only begin at a page boundary; that is
        // why the text is aligned by its end and not by its start.
        if (mprotect(base_ + page_, page_, PROT_NONE) != 0)
            return;
        text_ = base_ + page_ - text.size();
        std::memcpy(text_, text.data(), text.size());
    }
    // base_ is set before mprotect is tried, so the mapping is released even when the constructor
    // gave up halfway.
    ~TextBeforeGuardPage() {
        if (base_ != nullptr)
            munmap(base_, 2 * page_);
    }
    // A copy would unmap the same two pages a second time.
    TextBeforeGuardPage(const TextBeforeGuardPage&) = delete;
    TextBeforeGuardPage& operator=(const TextBeforeGuardPage&) = delete;

    const char* text() const { return text_; }

  private:
    size_t page_ = 0;
    char* base_ = nullptr;
    // Stays null until both the mapping and the guard are in place.
    char* text_ = nullptr;
};

TEST(StrCopy, CutsToTheSizeAndCountsWhatItCopied) {
    // The size includes the terminator: "abcdef" with size 4 leaves "abc" and answers 3, the
    // characters copied without the terminator.
    struct Case {
        const char* source;
        int size;
        const char* want;
        int result;
    } cases[] = {
        {"abcdef", 4, "abc", 3},      {"abcdef", 1, "", 0}, {"abcdef", 7, "abcdef", 6},
        {"abcdef", 100, "abcdef", 6}, {"", 5, "", 0},       {nullptr, 5, "", 0},
    };
    for (const Case& c : cases) {
        // Eight bytes are enough although one case passes size 100: the longest source takes 7
        // with its terminator, and StrCopy must not pad up to the size as strncpy does.
        char buffer[8];
        // With no zero byte in the buffer beforehand, the terminator that the comparison finds
        // must come from the copy.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(StrCopy(buffer, c.source, c.size), c.result) << c.size;
        EXPECT_STREQ(buffer, c.want);
        // Same rules with the size as the second argument.
        EXPECT_EQ(StrCopyTo(buffer, c.size, c.source), c.result);
    }
}

TEST(StrCopy, NeverTouchesBytesBeyondTheSize) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(StrCopy(buffer, "abcdefghij", 4), 3);
    // The explicit length keeps the bytes behind the embedded terminator in the comparison: four
    // written, four still 'x'.
    EXPECT_EQ(std::string(buffer, 8), std::string("abc\0xxxx", 8));
    // Size 0 has no room even for a terminator, so the "abc" of the previous call stays.
    EXPECT_EQ(StrCopy(buffer, "abc", 0), 0);
    EXPECT_EQ(buffer[0], 'a');
    EXPECT_EQ(StrCopy(nullptr, "abc", 4), 0);
}

TEST(StrLen, CountsNullAsEmpty) {
    EXPECT_EQ(StrLen(nullptr), 0);
    EXPECT_EQ(StrLen(""), 0);
    EXPECT_EQ(StrLength("abc"), 3);
}

TEST(StrAppend, StopsAtTheSizeAndRefusesAnUnterminatedBuffer) {
    char buffer[8] = "abc";
    // The size is that of the whole buffer, not of the room left: 3 characters are there, a
    // terminator is needed, so 5 leaves room for 'd' alone. The result is the new total length.
    EXPECT_EQ(StrAppend(buffer, "def", 5), 4);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(StrAppend(buffer, nullptr, 8), 4);
    // An exact fit: 4 + 3 characters and the terminator make 8.
    EXPECT_EQ(StrAppend(buffer, "xyz", 8), 7);
    EXPECT_STREQ(buffer, "abcdxyz");

    // No terminator within the size: the append answers the size itself and changes nothing.
    char full[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(StrAppend(full, "e", 4), 4);
    EXPECT_EQ(std::string(full, 4), "abcd");
    EXPECT_EQ(StrAppend(nullptr, "e", 4), 0);
    EXPECT_EQ(StrAppend(buffer, "e", 0), 0);
}

TEST(StrDup, CopiesAndPassesNullThrough) {
    char* copy = StrDup("hello");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "hello");
    // The copy belongs to the caller and is released with free, not delete[].
    free(copy);
    EXPECT_EQ(StrDup(nullptr), nullptr);
}

TEST(FillPattern, RepeatsThePatternOverEveryByte) {
    char buffer[8];
    // Seven bytes take the pattern twice and then its first character, so the last repetition is
    // cut.
    FillPattern(buffer, 7, "abc", 3);
    // The fill covers seven bytes only; the eighth is set here so that the buffer can be compared
    // as a C string.
    buffer[7] = '\0';
    EXPECT_STREQ(buffer, "abcabca");
}

TEST(StrFind, OnlyReportsMatchesWhollyWithinTheLimit) {
    const char* text = "abcdef";
    // A match must end within the limit: "cd" starts at 2 and ends at 4, so limit 4 finds it and 3
    // does not. An empty needle matches at offset 0 even with a zero or negative limit.
    struct Case {
        const char* needle;
        int limit;
        int want;  // -1: none
        bool noCase;
    } cases[] = {
        {"cd", 4, 2, false},
        {"cd", 3, -1, false},
        {"CD", 4, 2, true},
        {"CD", 3, -1, true},
        {"CD", 4, -1, false},
        {"", 0, 0, false},
        {"f", 6, 5, false},
        {"fg", 100, -1, false},
        {"ab", 2, 0, false},
        {"ab", 1, -1, false},
        {"ab", -5, -1, false},
        // Limits near the minimum: limit - length must not wrap round to a huge bound.
        {"b", INT_MIN, -1, false},
        {"B", INT_MIN, -1, true},
        {"bc", INT_MIN + 1, -1, false},
        {"", INT_MIN, 0, false},
    };
    for (const Case& c : cases) {
        const char* hit =
            c.noCase ? StrFindNoCase(text, c.needle, c.limit) : StrFind(text, c.needle, c.limit);
        EXPECT_EQ(hit ? hit - text : -1, c.want) << c.needle << " " << c.limit;
    }
    EXPECT_EQ(StrFind(kNull, "a", 4), nullptr);
    EXPECT_EQ(StrFind(text, nullptr, 4), nullptr);
    // For a writable text the result is writable too, and points into that text.
    char mutableText[] = "xyz";
    char* m = StrFind(mutableText, "y", 3);
    ASSERT_NE(m, nullptr);
    *m = 'Y';
    EXPECT_STREQ(mutableText, "xYz");
}

TEST(StrFindLast, SearchesBackwardsWithinTheBound) {
    const char* text = "abxab";
    EXPECT_EQ(StrFindLast(text, "ab", 100) - text, 3);
    // The "ab" at offset 3 would end at 5, beyond the limit of 4, so the one at 0 is the last.
    EXPECT_EQ(StrFindLast(text, "ab", 4) - text, 0);
    // An empty needle matches at the end of the scanned range, which is the smaller of limit and
    // text length: 4 here, 5 for limit 100.
    EXPECT_EQ(StrFindLast(text, "", 4) - text, 4);
    EXPECT_EQ(StrFindLast(text, "", 100) - text, 5);
    EXPECT_EQ(StrFindLast(text, "abxabx", 100), nullptr);
    EXPECT_EQ(StrFindLastNoCase(text, "AB", 100) - text, 3);
    EXPECT_EQ(StrFindLast(kNull, "a", 4), nullptr);
}

TEST(StrFindWord, SkipsMatchesInsideWords) {
    const char* text = "pan an";
    // The "an" at offset 1 follows a 'p', so the search goes on to the one at 4.
    EXPECT_EQ(StrFindWord(text, "an", 100) - text, 4);
    EXPECT_EQ(StrFindWordNoCase(text, "AN", 100) - text, 4);
    // Underscores and digits count as parts of a word, while the '.' after the last "an" in the
    // next text ends one.
    const char* t2 = "an_x an";
    EXPECT_EQ(StrFindWord(t2, "an", 100) - t2, 5);
    const char* t3 = "x9an an.";
    EXPECT_EQ(StrFindWord(t3, "an", 100) - t3, 5);
    EXPECT_EQ(StrFindWord("pan", "an", 100), nullptr);
    // The end of the scanned range counts as a boundary.
    const char* t4 = "an anx";
    EXPECT_EQ(StrFindWord(t4 + 3, "an", 2) - t4, 3);
    EXPECT_EQ(StrFindWord(text, "an", INT_MIN), nullptr);
    EXPECT_EQ(StrFindWordNoCase(text, "an", INT_MIN + 1), nullptr);
}

TEST(StrFindWord, EmptyWordNeverReadsAtTheLimit) {
    // An empty word matches only where neither neighbour is a word character. In "a " offset 1
    // follows 'a' and fails; offset 2 follows the space and lies at the end, so it matches there.
    // That position is the limit itself, where looking at the next character would fault.
    struct Case {
        std::string_view text;  // not terminated: the limit is its length
        const char* word;
        int want;  // -1: none
    } cases[] = {
        {"ab", "", -1}, {"a ", "", 2}, {" a", "", 0}, {"ab", "ab", 0}, {"xab", "ab", -1}, {"a_b", "", -1},
    };
    for (const Case& c : cases) {
        TextBeforeGuardPage page(c.text);
        ASSERT_NE(page.text(), nullptr);
        const int limit = static_cast<int>(c.text.size());
        const char* hit = StrFindWord(page.text(), c.word, limit);
        EXPECT_EQ(hit ? hit - page.text() : -1, c.want) << c.text << " / " << c.word;
        hit = StrFindWordNoCase(page.text(), c.word, limit);
        EXPECT_EQ(hit ? hit - page.text() : -1, c.want) << c.text << " / " << c.word;
    }
}

TEST(StrSearches, StopAtTheLimitOfAnUnterminatedText) {
    using Finder = const char* (*)(const char*, const char*, int);
    // The casts pick the const overload of each function, so that all of them fit one table.
    const Finder finders[] = {
        static_cast<Finder>(StrFind),      static_cast<Finder>(StrFindNoCase),
        static_cast<Finder>(StrFindLast),  static_cast<Finder>(StrFindLastNoCase),
        static_cast<Finder>(StrFindWord),  static_cast<Finder>(StrFindWordNoCase),
        static_cast<Finder>(StrFindAnyOf), static_cast<Finder>(StrSkipAnyOf),
    };
    TextBeforeGuardPage page("ab_cd");
    ASSERT_NE(page.text(), nullptr);
    // The needles cover an empty one, one ending on the last readable byte, one that is absent,
    // the whole text and one longer than it.
    for (const char* needle : {"", "d", "cd", "x", "ab_cd", "ab_cdx"}) {
        for (Finder find : finders) {
            const char* hit = find(page.text(), needle, 5);
            // The finders rightly differ in their answers, so only the range is checked. Offset 5
            // is allowed: StrSkipAnyOf answers it when all characters are in the set. The guard
            // page does the rest.
            if (hit != nullptr) {
                EXPECT_GE(hit, page.text());
                EXPECT_LE(hit, page.text() + 5);
            }
        }
        // An empty needle has no first character, so 'x' stands in for it. 'x' is absent from the
        // text and must give null; the other first characters are all present.
        for (auto findChar : {static_cast<const char* (*)(const char*, int, int)>(StrFindChar),
                              static_cast<const char* (*)(const char*, int, int)>(StrFindLastChar),
                              static_cast<const char* (*)(const char*, int, int)>(StrFindCharNoCase),
                              static_cast<const char* (*)(const char*, int, int)>(StrFindLastCharNoCase)})
            EXPECT_EQ(findChar(page.text(), needle[0] == '\0' ? 'x' : needle[0], 5) == nullptr,
                      needle[0] == '\0' || needle[0] == 'x');
    }
}

TEST(StrFindChar, FindsFirstAndLastWithinTheLimit) {
    const char* text = "aXbxc";
    EXPECT_EQ(StrFindChar(text, 'x', 100) - text, 3);
    // Limit 3 covers offsets 0 to 2, and the 'x' is at 3.
    EXPECT_EQ(StrFindChar(text, 'x', 3), nullptr);
    EXPECT_EQ(StrFindCharNoCase(text, 'x', 100) - text, 1);
    EXPECT_EQ(StrFindLastChar(text, 'a', 100) - text, 0);
    EXPECT_EQ(StrFindLastCharNoCase(text, 'X', 100) - text, 3);
    EXPECT_EQ(StrFindLastCharNoCase(text, 'X', 3) - text, 1);
    // The terminator is not a findable character, unlike with strchr.
    EXPECT_EQ(StrFindChar(text, '\0', 100), nullptr);
    EXPECT_EQ(StrFindChar(kNull, 'a', 100), nullptr);
}

TEST(StrFindAnyOf, FindsTheFirstMemberAndSkipsMembers) {
    const char* text = "  \tab c";
    // The earliest place in the text counts, not the order of the set: 'b' at 4 comes before 'c'
    // at 6.
    EXPECT_EQ(StrFindAnyOf(text, "cb", 100) - text, 4);
    EXPECT_EQ(StrFindAnyOf(text, "cb", 4), nullptr);
    EXPECT_EQ(StrFindAnyOf(text, "", 100), nullptr);
    EXPECT_EQ(StrFindAnyOf(text, "a", 0), nullptr);
    EXPECT_EQ(StrSkipAnyOf(text, " \t", 100) - text, 3);
    // An empty set skips nothing, and the answer is the start of the text, not null.
    EXPECT_EQ(StrSkipAnyOf(text, "", 100), text);
    EXPECT_EQ(StrSkipAnyOf(text, " ", 0), text);
    // Every character in the set: the end of the scanned range.
    EXPECT_EQ(StrSkipAnyOf(text, " \t", 2) - text, 2);
    const char* blanks = "   ";
    // The terminator ends the scan before the limit of 100 does.
    EXPECT_EQ(StrSkipAnyOf(blanks, " ", 100) - blanks, 3);
    EXPECT_EQ(StrSkipAnyOf(kNull, " ", 100), nullptr);
}

TEST(StrCompare, AppliesTheNullRules) {
    const char* a = "abc";
    // Null sorts before text, and two nulls are equal. The tests with a null expect exactly -1 and
    // 1, while ordinary differences in StrCompareN are checked by sign only.
    struct Case {
        const char* a;
        const char* b;
        int n;
        int want;
    } cases[] = {
        {a, a, 3, 0},
        {nullptr, nullptr, 3, 0},
        {nullptr, "a", 3, -1},
        {"a", nullptr, 3, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StrCompareN(c.a, c.b, c.n), c.want);
        EXPECT_EQ(StrCompareNoCaseN(c.a, c.b, c.n), c.want);
        EXPECT_EQ(StrCompareNoCaseOrdered(c.a, c.b, c.n), c.want);
    }
    EXPECT_LT(StrCompareN("abc", "abd", 3), 0);
    EXPECT_EQ(StrCompareN("abc", "abd", 2), 0);
    EXPECT_EQ(StrCompareNoCaseN("abc", "ABC", 3), 0);
    EXPECT_TRUE(StrEqualN("abc", "abd", 2));
    EXPECT_FALSE(StrEqualN("abc", "abd", 3));
    EXPECT_TRUE(StrEqualNoCaseN("abc", "ABD", 2));
    // Two nulls are not equal here, although StrCompareN answers 0 for them: a null on either side
    // makes the equality tests false.
    EXPECT_FALSE(StrEqualN(nullptr, nullptr, 2));
    EXPECT_FALSE(StrEqualNoCaseN("a", nullptr, 2));
}

TEST(StrCompareNoCaseOrdered, PutsLowerCaseFirstOnCaseOnlyDifferences) {
    // Case counts only when the letters are otherwise equal, and then the first difference
    // decides: "aBc" and "abC" first differ at offset 1, where the right side has the lower-case
    // letter, so the left one is greater.
    struct Case {
        const char* a;
        const char* b;
        int want;
    } cases[] = {
        {"abc", "ABC", -1}, {"ABC", "abc", 1}, {"abc", "abd", -1}, {"ABD", "abc", 1},
        {"abc", "abc", 0},  {"ab", "abc", -1}, {"aBc", "abC", 1},  {"Abd", "abc", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StrCompareNoCaseOrdered(c.a, c.b, 100), c.want) << c.a << " " << c.b;
    // Only "ab" and "AB" are compared; the third characters lie beyond the count.
    EXPECT_EQ(StrCompareNoCaseOrdered("abX", "ABy", 2), -1);
}

TEST(StrToUpper, UpperCasesInPlace) {
    char text[] = "aBc-1z";
    StrToUpper(text);
    EXPECT_STREQ(text, "ABC-1Z");
    // Null is accepted; returning at all is the check.
    StrToUpper(nullptr);
}

TEST(StrReplace, ReplacesEveryOccurrenceAndReportsWhetherItDid) {
    // The output always gets a terminated text, cut to the size if needed. Replacing b by XYZ in
    // "abcabc" gives "aXYZc" at size 6, with one whole replacement, so replaced is true. At size 4
    // the replacement itself is cut to "aXY", which does not count as one. An empty search text
    // matches nothing, and a null replacement deletes the match.
    struct Case {
        const char* source;
        const char* find;
        const char* replacement;
        bool caseSensitive;
        bool wholeWords;
        int size;
        const char* want;
        bool replaced;
    } cases[] = {
        {"%I64d", "%I64", "%ll", true, false, 64, "%lld", true},
        {"a %I64u b %I64x", "%I64", "%ll", true, false, 64, "a %llu b %llx", true},
        {"%i64d", "%I64", "%ll", true, false, 64, "%i64d", false},
        {"%i64d", "%I64", "%ll", false, false, 64, "%lld", true},
        {"pan an", "an", "AN", true, true, 64, "pan AN", true},
        {"pan", "an", "AN", true, true, 64, "pan", false},
        {"abcabc", "b", "", true, false, 64, "acac", true},
        {"abcabc", "b", "XYZ", true, false, 6, "aXYZc", true},
        {"abcabc", "b", "XYZ", true, false, 4, "aXY", false},
        {"abcdef", "x", "y", true, false, 4, "abc", false},
        {"abc", "", "y", true, false, 8, "abc", false},
        {"abc", "b", nullptr, true, false, 8, "ac", true},
    };
    for (const Case& c : cases) {
        char out[64];
        const char* got =
            StrReplace(c.source, out, c.size, c.find, c.replacement, c.caseSensitive, c.wholeWords);
        EXPECT_STREQ(out, c.want) << c.source << " " << c.find;
        // The returned pointer tells the outcome: the output after a replacement, otherwise the
        // untouched source, even though the output then holds a copy.
        EXPECT_EQ(got == out, c.replaced) << c.source << " " << c.find;
        if (!c.replaced) {
            EXPECT_EQ(got, c.source);
        }
    }
}

TEST(StrPrintf, FormatsBoundedAndAnswersTheFullLength) {
    char buffer[8];
    // The answer is the length the full text would have, 3 + 8 = 11, while the buffer keeps 7
    // characters and a terminator. A result not below the size therefore means the text was cut.
    EXPECT_EQ(StrPrintf(buffer, sizeof buffer, "%d-%s", 42, "abcdefgh"), 11);
    EXPECT_STREQ(buffer, "42-abcd");
    EXPECT_EQ(StrPrintf(buffer, 1, "%d", 12345), 5);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(StrPrintf(nullptr, 8, "%d", 1), 0);
    EXPECT_EQ(StrPrintf(buffer, 0, "%d", 1), 0);
    EXPECT_EQ(StrPrintf(buffer, sizeof buffer, nullptr), 0);
    EXPECT_STREQ(buffer, "");

    char big[1024];
    // %I64d must be accepted as a 64-bit format on this platform too. The number takes 11
    // characters with its sign, and " items" 6.
    EXPECT_EQ(SNPrintf(big, "%I64d items", static_cast<long long>(-5000000000LL)), 17);
    EXPECT_STREQ(big, "-5000000000 items");

    char fixed[64];
    std::memset(fixed, 'x', sizeof fixed);
    // No size is passed: it comes from the array type, so 63 of the 100 characters are kept.
    EXPECT_EQ(StrPrintf(fixed, "%s", std::string(100, 'y').c_str()), 100);
    EXPECT_EQ(std::strlen(fixed), 63u);
}

TEST(Hex, ValuesAndDigits) {
    EXPECT_EQ(HexValue('f'), 15);
    EXPECT_EQ(HexValue('F'), 15);
    EXPECT_EQ(HexValue('0'), 0);
    EXPECT_EQ(HexValue('9'), 9);
    EXPECT_EQ(HexValue('a'), 10);
    // Tries all byte values: hex digits must survive the way to a value and back as upper case,
    // everything else gives 0. The result 0 alone thus does not tell '0' from a character that is
    // no digit.
    for (int c = 0; c < 256; ++c) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            EXPECT_EQ(HexValue(c), 0) << c;
        else
            EXPECT_EQ(HexDigit(HexValue(c)), static_cast<char>(std::toupper(c)));
    }
    // Negative where char is signed. Without its top bit it would be 0x66, which is 'f', so the
    // value must not be masked to seven bits.
    EXPECT_EQ(HexValue(static_cast<char>(0xe6)), 0);
    // Only the low four bits count: 0x1a gives 10, and -1 gives 15.
    EXPECT_EQ(HexDigit(0x1a), 'A');
    EXPECT_EQ(HexDigit(-1), 'F');
}

}  // namespace
}  // namespace Corvanth::Util
