/*
 * Checks the conversions between UTF-8 and UTF-16, the single-character helpers, the shortening of
 * texts in the middle and the two growing string holders. Random texts go through both converters
 * and back, and those without surrogate halves are also compared with iconv. Fixed cases then pin
 * down the results: 0 for success, a positive value when the output is too small, a negative one
 * when the source ends too early. Lengths passed as -1 mean that the source runs to its
 * terminator, and the counts of units written and read include that terminator when it was
 * reached.
 */
#include "core/util/Utf.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/util/StackString.h"

namespace Corvanth::Util {
namespace {

using Units = std::vector<uint16_t>;

// Random non-zero code points: every plane, lone surrogate halves included.
uint32_t RandomCodePoint(std::mt19937& rng) {
    // The ranges follow the encoded length, one to four bytes, with surrogate halves as a group of
    // their own, so that rare forms turn up as often as common ones. Zero is left out because it
    // would end the text early.
    switch (rng() % 5) {
        case 0:
            return 1 + rng() % 0x7F;
        case 1:
            return 0x80 + rng() % (0x800 - 0x80);
        case 2:
            return 0xD800 + rng() % 0x800;  // a surrogate half on its own
        case 3:
            return 0x800 + rng() % (0x10000 - 0x800);
        default:
            return 0x10000 + rng() % (0x110000 - 0x10000);
    }
}

// Random code points without surrogate halves: text that the C library converts too.
uint32_t RandomScalarValue(std::mt19937& rng) {
    // Draws again until the value is no surrogate half; drawing from the same ranges keeps the mix
    // of lengths otherwise.
    for (;;) {
        const uint32_t cp = RandomCodePoint(rng);
        if (cp < 0xD800 || cp > 0xDFFF)
            return cp;
    }
}

// Surrogate halves are stored as they are, so a high one followed by a low one becomes an ordinary
// pair in the text. For U+1F600 the remainder is 0xF600: its upper bits 0x3D give 0xD83D, its
// lower ten bits 0x200 give 0xDE00.
void AppendUtf16(Units& units, uint32_t cp) {
    if (cp >= 0x10000) {
        units.push_back(static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
        units.push_back(static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
        units.push_back(static_cast<uint16_t>(cp));
    }
}

// UTF-16 (little-endian host) to UTF-8 by the C library, as a reference.
std::string IconvUtf8(const Units& units) {
    // Naming the byte order keeps iconv from treating a byte order mark specially.
    iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    // One unit needs at most three bytes, and a pair four for its two units, so this cannot run
    // out.
    std::string out(units.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(reinterpret_cast<const char*>(units.data()));
    size_t inLeft = units.size() * 2;
    char* o = out.data();
    size_t outLeft = out.size();
    size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    EXPECT_NE(r, static_cast<size_t>(-1));
    // iconv counts outLeft down, so the difference is the number of bytes written.
    out.resize(out.size() - outLeft);
    return out;
}

// UTF-8 to UTF-16 (little-endian host) by the C library, as a reference.
Units IconvUtf16(const std::string& utf8) {
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    // No UTF-8 sequence yields more units than it has bytes; the longest, four bytes, gives two.
    Units out(utf8.size() + 1);
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* o = reinterpret_cast<char*>(out.data());
    size_t outLeft = out.size() * 2;
    size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    EXPECT_NE(r, static_cast<size_t>(-1));
    // outLeft counts bytes, two for each unit.
    out.resize(out.size() - outLeft / 2);
    return out;
}

TEST(Utf, RandomCodePointsRoundTripThroughBothConverters) {
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 rng(2024);
    int total = 0;
    int checkedAgainstIconv = 0;
    // The last 200 rounds hold no surrogate half, so the C library checks them.
    for (int round = 0; round < 1200; ++round) {
        Units units;
        bool hasSurrogateHalf = false;
        for (int i = 0; i < 1000; ++i) {
            uint32_t cp = round < 1000 ? RandomCodePoint(rng) : RandomScalarValue(rng);
            hasSurrogateHalf |= cp >= 0xD800 && cp <= 0xDFFF;
            AppendUtf16(units, cp);
        }
        total += 1000;
        const int unitCount = static_cast<int>(units.size());
        // The calls below pass -1 as length and rely on this terminator; unitCount was taken
        // before it.
        units.push_back(0);

        // The length calls count the terminator too, so the result can be used directly as the
        // buffer size.
        int needed = Utf16ToUtf8Length(units.data(), -1, nullptr);
        ASSERT_GT(needed, 0);
        std::string utf8(static_cast<size_t>(needed), 'x');
        int written = -1, read = -1;
        ASSERT_EQ(Utf16ToUtf8(utf8.data(), needed, units.data(), -1, &written, &read), 0);
        EXPECT_EQ(written, needed);
        EXPECT_EQ(read, unitCount + 1);
        // Drops the converted terminator, leaving the text alone for the comparison with iconv.
        utf8.resize(static_cast<size_t>(needed - 1));

        // iconv refuses surrogate halves, which these converters carry through.
        if (!hasSurrogateHalf) {
            Units body(units.begin(), units.end() - 1);
            ASSERT_EQ(utf8, IconvUtf8(body));
            ASSERT_EQ(IconvUtf16(utf8), body);
            ++checkedAgainstIconv;
        }

        ASSERT_EQ(Utf8ToUtf16Length(utf8.c_str(), -1, nullptr), unitCount + 1);
        // The filler makes a unit that was not written visible in the comparison.
        Units back(static_cast<size_t>(unitCount + 1), 0xEEEE);
        ASSERT_EQ(Utf8ToUtf16(back.data(), unitCount + 1, utf8.c_str(), -1, &written, &read), 0);
        EXPECT_EQ(written, unitCount + 1);
        EXPECT_EQ(read, needed);
        ASSERT_EQ(back, units);

        // And from UTF-8 again: encode each code point, through UTF-16 and back.
        std::string encoded;
        Units expected;
        for (int i = 0; i < 50; ++i) {
            uint32_t cp = RandomCodePoint(rng);
            // A high half followed by a low one would come back as one four-byte sequence instead
            // of two of three bytes, and the texts would differ.
            if (cp >= 0xD800 && cp <= 0xDFFF)
                cp = 0xD800;  // only high halves: no two of them pair up
            char buffer[8];
            encoded.append(buffer, static_cast<size_t>(Utf8EncodeChar(buffer, static_cast<int32_t>(cp))));
            AppendUtf16(expected, cp);
        }
        // One unit for each byte, plus the terminator, is the upper bound; the surplus is cut off
        // after the conversion.
        Units wide(encoded.size() + 1);
        ASSERT_EQ(Utf8ToUtf16(wide.data(), static_cast<int>(wide.size()), encoded.c_str()), 0);
        wide.resize(expected.size());
        ASSERT_EQ(wide, expected);
        wide.push_back(0);
        std::string again(encoded.size() + 1, 'x');
        ASSERT_EQ(Utf16ToUtf8(again.data(), static_cast<int>(again.size()), wide.data()), 0);
        ASSERT_STREQ(again.c_str(), encoded.c_str());
    }
    EXPECT_EQ(total, 1200000);
    // A thousand draws without any half practically do not happen in the first 1000 rounds, so
    // exactly the last 200 are compared.
    EXPECT_EQ(checkedAgainstIconv, 200);
}

TEST(Utf16ToUtf8, ReportsWhatDidNotFit) {
    const uint16_t pair[] = {0xD83D, 0xDE00, 0};  // U+1F600
    char out[8];
    int written = -1, read = -1;
    EXPECT_EQ(Utf16ToUtf8(out, 8, pair, -1, &written, &read), 0);
    EXPECT_EQ(written, 5);
    EXPECT_STREQ(out, "\xF0\x9F\x98\x80");
    std::memset(out, 'x', sizeof out);
    // The four-byte sequence fits but its terminator does not: the result is the 1 byte missing
    // for it, and the output stays unterminated.
    EXPECT_EQ(Utf16ToUtf8(out, 4, pair, -1, &written, &read), 1);
    EXPECT_EQ(written, 4);
    EXPECT_EQ(std::string(out, 5), "\xF0\x9F\x98\x80x");
    std::memset(out, 'x', sizeof out);
    // A sequence is written whole or not at all. The result is the 4 bytes it needs, and neither
    // count moves.
    EXPECT_EQ(Utf16ToUtf8(out, 3, pair, -1, &written, &read), 4);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(read, 0);
    EXPECT_EQ(out[0], 'x');

    const uint16_t mixed[] = {'a', 0xE9, 0x20AC, 0};
    // 'a' and U+00E9 fill the three bytes; the next character needs 3 more, which is the result.
    // read stands at 2, where a caller could go on.
    EXPECT_EQ(Utf16ToUtf8(out, 3, mixed, -1, &written, &read), 3);
    EXPECT_EQ(written, 3);
    EXPECT_EQ(read, 2);

    // The source ends: by its length, or on a high surrogate in its last unit.
    EXPECT_EQ(Utf16ToUtf8(out, 8, mixed, 2, &written, &read), -1);
    EXPECT_EQ(written, 3);
    EXPECT_EQ(Utf16ToUtf8(out, 8, pair, 1, &written, &read), -1);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(Utf16ToUtf8(out, 8, nullptr, -1, &written, &read), -1);

    // Lone halves take three bytes each.
    const uint16_t lone[] = {0xDC00, 0xD800, 0};
    EXPECT_EQ(Utf16ToUtf8(out, 8, lone, -1, &written, &read), 0);
    EXPECT_STREQ(out, "\xED\xB0\x80\xED\xA0\x80");
    EXPECT_EQ(Utf16ToUtf8Length(lone, -1, &read), 7);
    EXPECT_EQ(Utf16ToUtf8Length(lone, 2, &read), -1);
    EXPECT_EQ(Utf16ToUtf8Length(lone, 0, &read), -1);
    EXPECT_EQ(Utf16ToUtf8Length(nullptr, -1, &read), -1);
    // WideLength leaves the terminator out, unlike the length calls above.
    EXPECT_EQ(WideLength(lone), 2);
    EXPECT_EQ(WideLength(nullptr), 0);
}

TEST(Utf8ToUtf16, ReportsCutSequencesAndMissingRoom) {
    const char* four = "\xF0\x9F\x98\x80";
    uint16_t out[4];
    int written = -1, read = -1;
    EXPECT_EQ(Utf8ToUtf16(out, 4, four, -1, &written, &read), 0);
    EXPECT_EQ(written, 3);
    EXPECT_EQ(out[0], 0xD83D);
    EXPECT_EQ(out[1], 0xDE00);
    EXPECT_EQ(out[2], 0);
    // Room for the pair but not for the terminator. With room for one unit the pair is not split,
    // so nothing is written; the result is 1 in both cases.
    EXPECT_EQ(Utf8ToUtf16(out, 2, four, -1, &written, &read), 1);
    EXPECT_EQ(written, 2);
    EXPECT_EQ(Utf8ToUtf16(out, 1, four, -1, &written, &read), 1);
    EXPECT_EQ(written, 0);

    // A length that cuts a sequence, and a terminator that does.
    EXPECT_EQ(Utf8ToUtf16(out, 4, four, 3, &written, &read), -4);
    EXPECT_EQ(read, 0);
    EXPECT_EQ(Utf8ToUtf16(out, 4, "a\xE2\x82", -1, &written, &read), -3);
    EXPECT_EQ(written, 1);
    EXPECT_EQ(read, 1);
    EXPECT_EQ(Utf8ToUtf16(out, 4, "ab", 2, &written, &read), -1);
    // With a length, a terminator inside a sequence cuts it just the same.
    EXPECT_EQ(Utf8ToUtf16(out, 4, "\xE2\x00\x41", 3, &written, &read), -3);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(read, 0);
    EXPECT_EQ(Utf8ToUtf16(out, 4, "a\xF0\x9F\x00\x80", 5, &written, &read), -4);
    EXPECT_EQ(written, 1);
    EXPECT_EQ(read, 1);
    EXPECT_EQ(Utf8ToUtf16Length("\xE2\x00\x41", 3, &read), -3);
    EXPECT_EQ(read, 0);
    EXPECT_EQ(Utf8ToUtf16Length("a\xE2\x82", -1, &read), -3);
    EXPECT_EQ(Utf8ToUtf16Length(four, -1, &read), 3);
    EXPECT_EQ(Utf8ToUtf16Length("ab", 2, &read), -1);

    // Continuation bytes are not examined; values beyond U+10FFFF become U+FFFD.
    EXPECT_EQ(Utf8ToUtf16(out, 4, "\xF8\x88\x80\x80\x80", -1, &written, &read), 0);  // U+200000
    EXPECT_EQ(out[0], 0xFFFD);
    EXPECT_EQ(read, 6);
    EXPECT_EQ(Utf8ToUtf16(out, 4, "\xFC\x84\x80\x80\x80\x80", -1, &written, &read), 0);  // U+4000000
    EXPECT_EQ(out[0], 0xFFFD);
    // A stray continuation byte passes through as a unit of the same value, whereas
    // Utf8SequenceLength answers 0 for it.
    EXPECT_EQ(Utf8ToUtf16(out, 4, "\x80", -1, &written, &read), 0);
    EXPECT_EQ(out[0], 0x80);
}

TEST(Utf8, SequenceLengthsCountsAndSingleCharacters) {
    EXPECT_EQ(Utf8SequenceLength(0), 0);
    EXPECT_EQ(Utf8SequenceLength('a'), 1);
    // 0 stands for whatever cannot start a character here: the terminator, a continuation byte and
    // the lead of a five-byte form.
    EXPECT_EQ(Utf8SequenceLength(0x80), 0);
    EXPECT_EQ(Utf8SequenceLength(0xC3), 2);
    EXPECT_EQ(Utf8SequenceLength(0xE2), 3);
    EXPECT_EQ(Utf8SequenceLength(0xF0), 4);
    EXPECT_EQ(Utf8SequenceLength(0xF8), 0);

    int count = -1;
    // 1 + 2 + 3 bytes make three characters. On failure the count holds the whole characters
    // before the fault, as the next calls show.
    EXPECT_TRUE(Utf8CountChars("a\xC3\xA9\xE2\x82\xAC", 100, &count));
    EXPECT_EQ(count, 3);
    EXPECT_FALSE(Utf8CountChars("a\xC3\xA9\xE2\x82\xAC", 5, &count));  // the limit cuts the euro sign
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(Utf8CountChars("a\xC3", 100, &count));  // cut by the terminator
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(Utf8CountChars("a\xC3x", 100, &count));
    EXPECT_FALSE(Utf8CountChars("\xF8\x88\x80\x80\x80", 100, &count));

    // The single-character calls cover 31 bits, beyond Unicode. The largest value takes six bytes
    // and a terminator, which fits into the eight. The cursor must end right behind the sequence.
    for (int32_t cp : {0x41, 0xE9, 0x20AC, 0x1F600, 0x10FFFF, 0x200000, 0x4000000, 0x7FFFFFFF}) {
        char buffer[8];
        int n = Utf8EncodeChar(buffer, cp);
        EXPECT_EQ(buffer[n], '\0');
        const char* cursor = buffer;
        EXPECT_EQ(Utf8DecodeChar(&cursor), static_cast<uint32_t>(cp));
        EXPECT_EQ(cursor, buffer + n);
    }
    char buffer[8];
    // A negative value is encoded as U+FFFD.
    EXPECT_EQ(Utf8EncodeChar(buffer, -5), 3);
    EXPECT_STREQ(buffer, "\xEF\xBF\xBD");

    // A bad continuation byte gives U+FFFD, and the cursor never passes a NUL.
    const char* cut = "\xE2\x82";
    const char* cursor = cut;
    EXPECT_EQ(Utf8DecodeChar(&cursor), 0xFFFDu);
    EXPECT_EQ(cursor, cut + 2);
    // At the terminator the decoder answers 0 and stays there, so a loop that ends on 0 cannot run
    // past the text.
    EXPECT_EQ(Utf8DecodeChar(&cursor), 0u);
    EXPECT_EQ(cursor, cut + 2);
    const char* stray = "\x80";
    cursor = stray;
    // A stray continuation byte gives 0 as well, so 0 is not proof that the text has ended.
    EXPECT_EQ(Utf8DecodeChar(&cursor), 0u);
}

TEST(Utf8EllipsizeMiddle, KeepsHeadAndTailAndFitsTheBytes) {
    char out[64];
    // The limit counts characters and includes the three dots: 9 leaves 3 at each end. Of the 7
    // left by a limit of 10, the odd one goes to the tail. A limit of 3 leaves the dots alone.
    EXPECT_EQ(Utf8EllipsizeMiddle("abcdefghijklmnopqrst", out, 64, 9), out);
    EXPECT_STREQ(out, "abc...rst");
    EXPECT_EQ(Utf8EllipsizeMiddle("abcdefghijklmnopqrst", out, 64, 10), out);
    EXPECT_STREQ(out, "abc...qrst");
    EXPECT_EQ(Utf8EllipsizeMiddle("abcdef", out, 64, 3), out);
    EXPECT_STREQ(out, "...");
    EXPECT_EQ(Utf8EllipsizeMiddle("short", out, 64, 9), out);
    EXPECT_STREQ(out, "short");

    // Multi-byte characters: 9 characters, 3 of 3 bytes at each end.
    const char* euros =
        "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
        "abcdefghijk"
        "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";
    EXPECT_EQ(Utf8EllipsizeMiddle(euros, out, 64, 9), out);
    EXPECT_STREQ(out, "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC...\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");
    // The characters fit the size check but their bytes do not: nothing past the size.
    std::memset(out, 'x', sizeof out);
    // The result needs 9 + 3 + 9 bytes and a terminator, 22 in all.
    EXPECT_EQ(Utf8EllipsizeMiddle(euros, out, 12, 9), nullptr);
    EXPECT_EQ(out[0], 'x');
    // A copy that does not fit is cut at a character boundary.
    EXPECT_EQ(Utf8EllipsizeMiddle("\xE2\x82\xAC\xE2\x82\xAC", out, 5, 3), out);
    EXPECT_STREQ(out, "\xE2\x82\xAC");

    EXPECT_EQ(Utf8EllipsizeMiddle(nullptr, out, 64, 9), nullptr);
    EXPECT_EQ(Utf8EllipsizeMiddle("abc", nullptr, 64, 9), nullptr);
    // Refused although "abc" would fit: the size is smaller than the character limit. A limit of 2
    // is refused because the dots do not fit in it, and a broken sequence in the source is refused
    // too.
    EXPECT_EQ(Utf8EllipsizeMiddle("abc", out, 8, 9), nullptr);
    EXPECT_EQ(Utf8EllipsizeMiddle("abc", out, 64, 2), nullptr);
    EXPECT_EQ(Utf8EllipsizeMiddle("ab\xC3", out, 64, 9), nullptr);
}

TEST(StackString, KeepsShortTextsInlineAndLongOnesInAnExactBlock) {
    StackString s;
    // size includes the terminator, so an empty string has 1, and text is readable before the
    // first Assign.
    EXPECT_EQ(s.size, 1);
    EXPECT_STREQ(s.text, "");
    s.Assign("hello");
    EXPECT_EQ(s.size, 6);
    EXPECT_STREQ(s.text, "hello");
    // Remembered to tell the built-in storage from a separate block later on.
    const char* inlineText = s.text;
    std::string longText(1000, 'q');
    s.Assign(longText.c_str());
    EXPECT_EQ(s.size, 1001);
    EXPECT_EQ(s.text, longText);
    EXPECT_NE(s.text, inlineText);
    // The source lies in the block the string holds, so that block must stay readable until the
    // text is copied.
    s.Assign(s.text);  // from its own block
    EXPECT_EQ(s.text, longText);
    // 299 characters and the terminator take 300 places and still fit inline, so a long text does
    // not keep the string on its block for good.
    s.Assign(std::string(299, 'z').c_str());
    EXPECT_EQ(s.text, inlineText);
    s.Assign(nullptr);
    EXPECT_EQ(s.size, 1);
    EXPECT_STREQ(s.text, "");
}

TEST(WideStackString, HoldsTheUtf16FormOfAnyLength) {
    // The lengths lie on both sides of 150 and 300, where an error by one in the room for the
    // terminator would show. A new object for each keeps an earlier, larger block from hiding it.
    for (int length : {0, 1, 149, 150, 200, 299, 300, 5000}) {
        std::string text(static_cast<size_t>(length), 'a');
        WideStackString w;
        w.Assign(text.c_str());
        ASSERT_EQ(w.size, length + 1) << length;
        for (int i = 0; i < length; ++i)
            ASSERT_EQ(w.text[i], 'a');
        ASSERT_EQ(w.text[length], 0);
    }
    WideStackString w;
    w.Assign("\xC3\xA9\xF0\x9F\x98\x80");
    // One unit for the first character, a pair for the second, and the terminator.
    EXPECT_EQ(w.size, 4);
    EXPECT_EQ(w.text[0], 0xE9);
    EXPECT_EQ(w.text[1], 0xD83D);
    // The cut sequence at the end is dropped; the characters before it stay, and the text is still
    // terminated.
    w.Assign("ab\xE2\x82");
    EXPECT_EQ(w.size, 3);
    EXPECT_EQ(w.text[2], 0);
    w.Assign(nullptr);
    EXPECT_EQ(w.size, 1);
}

}  // namespace
}  // namespace Corvanth::Util
