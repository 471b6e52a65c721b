/*
 * Checks joining, splitting and cutting of paths, the search for separators and extensions, and
 * wildcard matching, all on text in memory without touching a disk. Several tests walk a table of
 * literal cases and stream the input into the message, so that a failing row names itself. Output
 * buffers are often filled with 'x' or old text first, which makes a missing terminator or a byte
 * written too far visible. The wildcard matcher is checked by a table, by a long text that
 * exponential backtracking could not finish, and against a recursive matcher on random input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "core/file/Paths.h"
#include "core/file/tests/RecursiveWildcardMatch.h"

namespace {

using namespace Corvanth::File;
using Corvanth::Util::StrFindExtension;
using Corvanth::Util::StrFindExtensionAt;
using Corvanth::Util::StrFindExtensionText;
using Corvanth::Util::StrFindLastSeparator;
using Corvanth::Util::StrFindSeparator;
using Corvanth::Util::WildcardMatch;

// The buffer starts full of 'x', so a result without its terminator would come back with a tail of
// them. The size must not exceed the 256 bytes of the buffer.
std::string Join(const char* base, const char* relative, int size = 256) {
    char buf[256];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(PathJoin(buf, size, base, relative), buf);
    return buf;
}

// The base's separator wins and is applied to the relative part as well: "c\\d" with "e/f" becomes
// "c\\d\\e\\f". A base without a separator, such as "rel", gets '/'. A null or empty base adds no
// separator, so "//x/y" comes out relative.
TEST(PathJoin, KeepsTheBaseStyleAndDropsLeadingSeparators) {
    struct Case {
        const char* base;
        const char* relative;
        const char* out;
    } cases[] = {
        {"/a", "/b", "/a/b"},   {"c\\d", "e/f", "c\\d\\e\\f"},  {nullptr, "x", "x"}, {"", "//x/y", "x/y"},
        {"/a/", "b", "/a/b"},   {"/a\\", "b", "/a/b"},  // trailing separator of the other kind is replaced
        {"/a", nullptr, "/a/"}, {"rel", "\\\\x\\y", "rel/x/y"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Join(c.base, c.relative), c.out) << (c.base ? c.base : "(null)") << " + " << c.relative;
    }
}

TEST(PathJoin, NeverWritesPastTheBuffer) {
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    // The size counts the terminator: "/abc", the separator and "de" are 7 characters, the
    // terminator is the eighth byte, and buf[8] is the first byte that must stay untouched.
    PathJoin(buf, 8, "/abc", "defghijk");
    EXPECT_STREQ(buf, "/abc/de");
    EXPECT_EQ(buf[8], 'x');
    // A base that fills the buffer loses its last character to the separator.
    std::memset(buf, 'x', sizeof buf);
    // Five bytes hold four characters: the base is cut to "/abc", then its 'c' gives way to '/',
    // which leaves no room for "z".
    PathJoin(buf, 5, "/abcdef", "z");
    EXPECT_STREQ(buf, "/ab/");
    EXPECT_EQ(PathJoin(nullptr, 5, "/a", "b"), nullptr);
    std::memset(buf, 'x', sizeof buf);
    // With size 0 not even a terminator may be written, yet the buffer is still returned.
    EXPECT_EQ(PathJoin(buf, 0, "/a", "b"), buf);
    EXPECT_EQ(buf[0], 'x');
}

// A sep of 0 takes the style from the first separator in the text, or '/' if there is none, while
// a given sep wins over the text. A full buffer gives up its last character, so "abcd" in 5 bytes
// becomes "abc/". Size 1 has no room for a separator and leaves the text alone.
TEST(AddTrailingSeparator, Table) {
    struct Case {
        const char* in;
        int size;
        char sep;
        const char* out;
    } cases[] = {
        {"a\\b", 16, 0, "a\\b\\"}, {"a/b\\", 16, 0, "a/b/"},   {"a/b/", 16, 0, "a/b/"},
        {"", 16, 0, "/"},          {"abcd", 5, 0, "abc/"},     {"ab", 16, '\\', "ab\\"},
        {"ab", 1, 0, "ab"},        {"a/b", 16, '\\', "a/b\\"},
    };
    for (const Case& c : cases) {
        char buf[16];
        std::strcpy(buf, c.in);
        AddTrailingSeparator(buf, c.size, c.sep);
        EXPECT_STREQ(buf, c.out) << c.in << " size " << c.size;
    }
    AddTrailingSeparator(nullptr, 16, 0);  // no crash
}

// When no terminator lies within the size, the text is first cut to make room for one. Three bytes
// "abc" become "ab", and the 'b' then gives way to the separator, so the result is "a/".
TEST(AddTrailingSeparator, UnterminatedBufferTakesItsStyleFromItsOwnBytesOnly) {
    struct Case {
        const char* memory;  // the buffer is its first `size` bytes; the rest lies beyond it
        int size;
        const char* out;
    } cases[] = {
        {"abc\\", 3, "a/"},      // the '\\' beyond the buffer is not the path's
        {"a\\cd/", 4, "a\\\\"},  // its own first separator decides
        {"abc\\", 4, "ab\\"},    // the last byte of the buffer is still its own
    };
    for (const Case& c : cases) {
        char memory[8] = {};
        std::strcpy(memory, c.memory);
        AddTrailingSeparator(memory, c.size, 0);
        EXPECT_STREQ(memory, c.out) << c.memory << " size " << c.size;
    }
}

// Only one separator goes per call, and the returned length is the one before removal: 5 for
// "a/b//", although 4 characters remain.
TEST(RemoveTrailingSeparator, RemovesOneAndAnswersTheOldLength) {
    char a[] = "a/b//";
    EXPECT_EQ(RemoveTrailingSeparator(a), 5);
    EXPECT_STREQ(a, "a/b/");
    char b[] = "x\\";
    EXPECT_EQ(RemoveTrailingSeparator(b), 2);
    EXPECT_STREQ(b, "x");
    char e[] = "";
    EXPECT_EQ(RemoveTrailingSeparator(e), 0);
    EXPECT_EQ(RemoveTrailingSeparator(nullptr), 0);
}

TEST(NormalizePath, TurnsBackslashesAndCutsToSize) {
    char buf[8];
    EXPECT_STREQ(NormalizePath("a\\b\\c", buf, sizeof buf), "a/b/c");
    // Eight bytes hold seven characters and the terminator, so the text is cut after '6'.
    EXPECT_STREQ(ToPosixPath("\\123456789", buf, sizeof buf), "/123456");
    EXPECT_STREQ(NormalizePath(nullptr, buf, sizeof buf), "");
    EXPECT_EQ(NormalizePath("x", nullptr, 8), nullptr);
}

TEST(SplitPath, KeepsTheLastSeparatorInTheDirectory) {
    char dir[32], name[32];
    char* end = SplitPath("dir/sub\\file.txt", dir, sizeof dir, name, sizeof name);
    EXPECT_STREQ(dir, "dir/sub\\");
    EXPECT_STREQ(name, "file.txt");
    // The returned pointer is the terminator of the name written, 8 characters in for "file.txt".
    // It follows the cut name too, as the name + 3 below shows.
    EXPECT_EQ(end, name + 8);
    SplitPath("plain", dir, sizeof dir, name, sizeof name);
    EXPECT_STREQ(dir, "");
    EXPECT_STREQ(name, "plain");
    // Outputs are optional and cut to their size.
    SplitPath("abcdef/ghijkl", dir, 4, nullptr, 0);
    EXPECT_STREQ(dir, "abc");
    end = SplitPath("abcdef/ghijkl", nullptr, 0, name, 4);
    EXPECT_STREQ(name, "ghi");
    EXPECT_EQ(end, name + 3);
    // Old text in both outputs proves that a null path empties them instead of leaving them as
    // they were.
    std::strcpy(dir, "old");
    std::strcpy(name, "old");
    EXPECT_EQ(SplitPath(nullptr, dir, sizeof dir, name, sizeof name), name);
    EXPECT_STREQ(dir, "");
    EXPECT_STREQ(name, "");
}

TEST(FileNameAndExtension, Finders) {
    EXPECT_STREQ(FindFileName("a/b\\c.txt"), "c.txt");
    EXPECT_STREQ(FindFileName("c.txt"), "c.txt");
    EXPECT_STREQ(FindFileName("dir/"), "");
    EXPECT_STREQ(FindFileName(static_cast<const char*>(nullptr)), "");

    const char* p = "a.b/c";
    // The dot belongs to the folder "a.b", so there is no extension. The answer is then the
    // terminator and not null, which lets callers read or write through it unchecked.
    EXPECT_EQ(StrFindExtension(p), p + 5);
    const char* q = "a/b.c.d";
    EXPECT_EQ(StrFindExtension(q), q + 5);
    EXPECT_EQ(StrFindExtensionText(q), q + 6);
    EXPECT_EQ(StrFindExtensionText(p), p + 5);
    // The offset counts from the dot: the dot is at 5, so offset 1 gives 6, and offset 100 stops
    // at the terminator at 7.
    EXPECT_EQ(StrFindExtensionAt(q, 1), q + 6);
    EXPECT_EQ(StrFindExtensionAt(q, 100), q + 7);  // stays within the text
    EXPECT_STREQ(StrFindExtension(static_cast<const char*>(nullptr)), "");
    char m[] = "x/y.zip";
    *StrFindExtension(m) = '\0';
    EXPECT_STREQ(m, "x/y");

    EXPECT_EQ(GetSeparator("a\\b/c"), '\\');
    EXPECT_EQ(GetSeparator("abc"), '/');
    EXPECT_EQ(GetSeparator(nullptr), '/');

    const char* s = "ab/cd\\ef";
    // The second argument limits how many characters are looked at. A limit of 2 covers only "ab"
    // and misses the '/' at index 2; a limit of 5 below leaves out the '\\' at index 5.
    EXPECT_EQ(StrFindSeparator(s, 100), s + 2);
    EXPECT_EQ(StrFindSeparator(s, 2), nullptr);
    EXPECT_EQ(StrFindLastSeparator(s, 100), s + 5);
    EXPECT_EQ(StrFindLastSeparator(s, 5), s + 2);
    EXPECT_EQ(StrFindLastSeparator(static_cast<const char*>(nullptr), 5), nullptr);
}

// A backslash is allowed in a name although '/' is not. Null and empty text hold no invalid
// character.
TEST(HasInvalidNameChar, TheInvalidSet) {
    for (const char* bad : {"a*b", "a/b", "c:", ">", "<", "|", "what?", "\"q\""}) {
        EXPECT_TRUE(HasInvalidNameChar(bad)) << bad;
    }
    for (const char* good : {"a\\b", "plain.txt", "", "sp ace"}) {
        EXPECT_FALSE(HasInvalidNameChar(good)) << good;
    }
    EXPECT_FALSE(HasInvalidNameChar(nullptr));
}

// The pattern must cover the whole text, case is ignored, and '?' takes exactly one character. A
// backslash makes a following '*' or '?' literal, and null counts as empty on either side.
TEST(WildcardMatch, Table) {
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    } cases[] = {
        {"readme.txt", "*.TXT", true},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"a*c", "a\\*c", true},
        {"abc", "a\\*c", false},
        {"ab\\", "ab\\", true},  // a final backslash is literal
        {"anything", "*", true},
        {"", "*", true},
        {"", "?", false},
        {"abcabd", "*abd", true},
        {"baa", "*a", true},
        {"bab", "*a", false},
        {"x.tar.gz", "*.gz", true},
        {"x.tar.gz", "*.tar", false},
        {"Hello", "h*O", true},
        {"abc", "abc*", true},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"a?b", "*\\?b", true},
        {"aXb", "*\\?b", false},
        {"a\\", "*\\", true},
        {"ab", "*\\", false},
        {"abXcd", "a*b*c*d", true},
        {"abcb", "*b*b", true},
        {"abcbx", "*b*b", false},
        {nullptr, "", true},
        {"", nullptr, true},
        {"a", nullptr, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WildcardMatch(c.text, c.pattern), c.match)
            << (c.text ? c.text : "(null)") << " ~ " << (c.pattern ? c.pattern : "(null)");
    }
}

TEST(WildcardMatch, ManyStarsAgainstALongTextAnswerAtOnce) {
    // Matching each '*' against every position on, recursively, takes time
    // exponential in the number of '*': these never finished that way.
    const std::string as(10000, 'a');
    const std::string pattern = "*a*a*a*a*a*a*a*a*b";
    // No 'b' ends this text, so a matcher that backtracks into every '*' would try all splits
    // before giving up.
    EXPECT_FALSE(WildcardMatch(as.c_str(), pattern.c_str()));
    EXPECT_TRUE(WildcardMatch((as + "b").c_str(), pattern.c_str()));
    EXPECT_TRUE(WildcardMatch((as + "B").c_str(), pattern.c_str()));
    EXPECT_FALSE(WildcardMatch((as + "ba").c_str(), pattern.c_str()));
    EXPECT_TRUE(WildcardMatch((as + "ba").c_str(), (pattern + "?").c_str()));
}

TEST(WildcardMatch, AnswersLikeTheRecursiveMatcherOnRandomShortPatterns) {
    // Small alphabets, so that matches, near misses, escapes and case all occur often.
    const char textChars[] = "abAB*?\\";
    const char patternChars[] = "abA*?\\";
    // The fixed seed gives the same texts and patterns in each run, so a mismatch can be repeated.
    std::mt19937 rng(64);
    int matches = 0;
    constexpr int kRounds = 200000;
    for (int round = 0; round < kRounds; ++round) {
        std::string text(rng() % 9, ' ');
        for (char& c : text) {
            // The -1 leaves out the array's terminator, which would otherwise land inside the text
            // and cut it short for c_str().
            c = textChars[rng() % (sizeof textChars - 1)];
        }
        std::string pattern(rng() % 9, ' ');
        for (char& c : pattern) {
            c = patternChars[rng() % (sizeof patternChars - 1)];
        }
        const bool want = zn::test::RecursiveWildcardMatch(text.c_str(), pattern.c_str());
        matches += want;
        ASSERT_EQ(WildcardMatch(text.c_str(), pattern.c_str()), want) << text << " ~ " << pattern;
    }
    // Both answers were common, so the comparison says something either way.
    EXPECT_GT(matches, kRounds / 20);
    EXPECT_LT(matches, kRounds - kRounds / 20);
}

}  // namespace
