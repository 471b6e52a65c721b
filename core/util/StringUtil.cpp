/*
 * Provides bounded copying, formatting, comparing, searching and replacing for NUL-terminated
 * text, plus hex digit conversion. The public searches are thin wrappers around a few private
 * scanners, which take strncmp or strncasecmp as a parameter so that one loop serves both case
 * modes. A scan stops at the terminator or at the caller's limit, whichever comes first. Functions
 * that write text take the full buffer size, keep one byte for the terminator and cut what does
 * not fit. StrReplace is built on the searches and on a cutting copy helper.
 */
#include "core/util/StringUtil.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace Corvanth::Util {

namespace {

// The cast matters: toupper is undefined for negative values other than EOF, which a signed char
// above 127 would become.
int Upper(int c) {
    return std::toupper(static_cast<unsigned char>(c));
}

// Letters, digits and underscore are tested as ASCII ranges, independent of the locale; bytes
// above 127 therefore count as word boundaries.
bool IsWordChar(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_';
}

// Length of `text`, looking at no more than `limit` bytes.
int BoundedLength(const char* text, int limit) {
    if (limit <= 0)
        return 0;
    return static_cast<int>(::strnlen(text, static_cast<size_t>(limit)));
}

using CompareN = int (*)(const char*, const char*, size_t);

// An empty needle matches at the start whatever the limit is, since it is tested first.
const char* FindFirst(const char* text, const char* needle, int limit, CompareN compare) {
    if (text == nullptr || needle == nullptr)
        return nullptr;
    int n = StrLen(needle);
    if (n == 0)
        return text;
    // A limit <= 0 scans nothing; above it, limit - n cannot overflow.
    if (limit <= 0)
        return nullptr;
    // A match must lie wholly within the limit: with limit 5 and a 3-byte needle only starts 0 to
    // 2 are tried. The comparison stops at the text's terminator, so a short tail is not overrun.
    for (int p = 0; p <= limit - n && text[p] != '\0'; ++p) {
        if (compare(text + p, needle, static_cast<size_t>(n)) == 0)
            return text + p;
    }
    return nullptr;
}

// Scans backwards from the last start that fits, so overlapping matches give the rightmost: "aa"
// in "aaa" is found at 1. An empty needle matches at the end of the bounded text.
const char* FindLast(const char* text, const char* needle, int limit, CompareN compare) {
    if (text == nullptr || needle == nullptr)
        return nullptr;
    int bound = BoundedLength(text, limit);
    int n = StrLen(needle);
    if (n == 0)
        return text + bound;
    for (int p = bound - n; p >= 0; --p) {
        if (compare(text + p, needle, static_cast<size_t>(n)) == 0)
            return text + p;
    }
    return nullptr;
}

// Takes plain matches from FindFirst and keeps the first with no word character on either side.
// Searching "concat cat" for "cat" rejects the match at 3, which follows 'n', and returns the one
// at 7.
const char* FindWord(const char* text, const char* word, int limit, CompareN compare) {
    if (text == nullptr || word == nullptr)
        return nullptr;
    int n = StrLen(word);
    for (int from = 0; from <= limit;) {
        const char* hit = FindFirst(text + from, word, limit - from, compare);
        if (hit == nullptr)
            return nullptr;
        // Measured from the start of the text rather than from `from`, so the byte before a later
        // match can still be examined.
        int p = static_cast<int>(hit - text);
        bool startOk = p == 0 || !IsWordChar(text[p - 1]);
        // Reaching the limit counts as a word end, and the byte there is not read.
        bool endOk = p + n >= limit || !IsWordChar(text[p + n]);
        if (startOk && endOk)
            return hit;
        // An empty word "occurs" at the limit itself; the byte there is not ours to read.
        if (p >= limit || text[p] == '\0')
            return nullptr;
        // Steps one byte, not a whole word, because a good match may overlap the rejected one:
        // "a-a" in "xa-a-a" fails at 1 but fits at 3.
        from = p + 1;
    }
    return nullptr;
}

const char* FindChar(const char* text, int character, int limit, bool noCase) {
    // The terminator cannot be searched for; an argument whose low byte is 0 finds nothing.
    if (text == nullptr || static_cast<char>(character) == '\0')
        return nullptr;
    // Both sides are brought to the range 0 to 255 first, so a negative char still equals the same
    // byte passed as a positive int.
    int want = noCase ? Upper(character) : static_cast<unsigned char>(character);
    for (int i = 0; i < limit && text[i] != '\0'; ++i) {
        int c = noCase ? Upper(text[i]) : static_cast<unsigned char>(text[i]);
        if (c == want)
            return text + i;
    }
    return nullptr;
}

const char* FindLastChar(const char* text, int character, int limit, bool noCase) {
    if (text == nullptr || static_cast<char>(character) == '\0')
        return nullptr;
    int want = noCase ? Upper(character) : static_cast<unsigned char>(character);
    for (int i = BoundedLength(text, limit) - 1; i >= 0; --i) {
        int c = noCase ? Upper(text[i]) : static_cast<unsigned char>(text[i]);
        if (c == want)
            return text + i;
    }
    return nullptr;
}

// strchr also matches the set's own terminator, so callers must rule out '\0' before asking.
bool InSet(const char* set, char c) {
    return std::strchr(set, c) != nullptr;
}

// Copies at most `room` characters of `text` (of length n) to `*out`.
int CopyCut(char*& out, int& room, const char* text, int n) {
    // Advances `out` and shrinks `room` by what was copied. A result below n tells the caller that
    // the text was cut.
    int k = n < room ? n : room;
    if (k > 0) {
        std::memcpy(out, text, static_cast<size_t>(k));
        out += k;
        room -= k;
    }
    return k;
}

// Used only by overloads that received a mutable text, so the pointer leads back into memory the
// caller may write.
char* Mutable(const char* p) {
    return const_cast<char*>(p);
}

}  // namespace

int StrLen(const char* text) {
    return text ? static_cast<int>(std::strlen(text)) : 0;
}

int StrLength(const char* text) {
    return StrLen(text);
}

// Returns the number of characters stored, not the source length: "hello" into 4 bytes stores
// "hel" and returns 3. The two areas must not overlap, as memcpy is used.
int StrCopy(char* destination, const char* source, int size) {
    if (destination == nullptr || size <= 0)
        return 0;
    if (source == nullptr) {
        destination[0] = '\0';
        return 0;
    }
    // Looks at no more than size - 1 source bytes, so a source at least that long needs no
    // terminator.
    int n = BoundedLength(source, size - 1);
    std::memcpy(destination, source, static_cast<size_t>(n));
    destination[n] = '\0';
    return n;
}

int StrCopyTo(char* destination, int size, const char* source) {
    return StrCopy(destination, source, size);
}

int StrAppend(char* destination, const char* source, int size) {
    if (destination == nullptr || size <= 0)
        return 0;
    // Without a terminator inside `size` there is no end to append to; the buffer stays untouched
    // and `size` is returned, a value no successful append gives.
    const void* end = std::memchr(destination, '\0', static_cast<size_t>(size));
    if (end == nullptr)
        return size;
    int length = static_cast<int>(static_cast<const char*>(end) - destination);
    if (source == nullptr)
        return length;
    // One byte is kept for the terminator: "ab" in a 5-byte buffer has room for 2 more, so
    // appending "xyz" gives "abxy" and returns 4.
    int n = BoundedLength(source, size - 1 - length);
    std::memcpy(destination + length, source, static_cast<size_t>(n));
    destination[length + n] = '\0';
    return length + n;
}

// The copy comes from the C library's allocator, so the caller releases it with free.
char* StrDup(const char* text) {
    return text ? ::strdup(text) : nullptr;
}

// Repeats the pattern and cuts the last repeat: "ab" over 5 bytes gives "ababa". No terminator is
// added.
void FillPattern(void* buffer, int size, const void* pattern, int patternLength) {
    if (buffer == nullptr || pattern == nullptr || patternLength <= 0)
        return;
    auto* out = static_cast<unsigned char*>(buffer);
    auto* in = static_cast<const unsigned char*>(pattern);
    for (int i = 0; i < size; ++i)
        out[i] = in[i % patternLength];
}

// The result is the length of the full output, so a value of `size` or more means the text was
// cut. An unusable buffer gives 0 without measuring the output.
int StrPrintf(char* buffer, int size, const char* format, ...) {
    if (buffer == nullptr || size <= 0)
        return 0;
    va_list args;
    va_start(args, format);
    int n = StrVPrintf(buffer, size, format, args);
    va_end(args);
    return n;
}

// The buffer must have at least 1024 bytes: StrVPrintf also writes a terminator into the last of
// them, even when the text is short.
int SNPrintf(char* buffer, const char* format, ...) {
    if (buffer == nullptr)
        return 0;
    va_list args;
    va_start(args, format);
    int n = StrVPrintf(buffer, 1024, format, args);
    va_end(args);
    return n;
}

// With n <= 0 nothing is compared, so any two non-null strings are equal.
bool StrEqualN(const char* a, const char* b, int n) {
    return a && b && (n <= 0 || std::strncmp(a, b, static_cast<size_t>(n)) == 0);
}

bool StrEqualNoCaseN(const char* a, const char* b, int n) {
    return a && b && (n <= 0 || ::strncasecmp(a, b, static_cast<size_t>(n)) == 0);
}

// Null ranks below any string even when n <= 0, as the null tests come first.
int StrCompareN(const char* a, const char* b, int n) {
    if (a == b)
        return 0;
    if (a == nullptr)
        return -1;
    if (b == nullptr)
        return 1;
    return n <= 0 ? 0 : std::strncmp(a, b, static_cast<size_t>(n));
}

int StrCompareNoCaseN(const char* a, const char* b, int n) {
    if (a == b)
        return 0;
    if (a == nullptr)
        return -1;
    if (b == nullptr)
        return 1;
    return n <= 0 ? 0 : ::strncasecmp(a, b, static_cast<size_t>(n));
}

// Orders by upper-cased text and lets the first difference in case decide only when nothing else
// differs. "Abc" against "abd" gives -1 from the third letter, while "Abc" against "abc" gives 1.
int StrCompareNoCaseOrdered(const char* a, const char* b, int n) {
    if (a == b)
        return 0;
    if (a == nullptr)
        return -1;
    if (b == nullptr)
        return 1;
    int tieBreak = 0;
    // If one string ends first, its 0 differs from the other's letter and the loop returns there,
    // so neither is read past its end.
    for (int i = 0; i < n && (a[i] != '\0' || b[i] != '\0'); ++i) {
        int ua = Upper(a[i]);
        int ub = Upper(b[i]);
        if (ua != ub)
            return ua < ub ? -1 : 1;
        if (tieBreak == 0 && a[i] != b[i]) {
            // Lower case (the greater byte) sorts first.
            tieBreak = static_cast<unsigned char>(a[i]) > static_cast<unsigned char>(b[i]) ? -1 : 1;
        }
    }
    return tieBreak;
}

void StrToUpper(char* text) {
    if (text == nullptr)
        return;
    for (; *text != '\0'; ++text)
        *text = static_cast<char>(Upper(*text));
}

const char* StrFind(const char* text, const char* needle, int limit) {
    return FindFirst(text, needle, limit, std::strncmp);
}
char* StrFind(char* text, const char* needle, int limit) {
    return Mutable(FindFirst(text, needle, limit, std::strncmp));
}
const char* StrFindNoCase(const char* text, const char* needle, int limit) {
    return FindFirst(text, needle, limit, ::strncasecmp);
}
char* StrFindNoCase(char* text, const char* needle, int limit) {
    return Mutable(FindFirst(text, needle, limit, ::strncasecmp));
}

const char* StrFindLast(const char* text, const char* needle, int limit) {
    return FindLast(text, needle, limit, std::strncmp);
}
char* StrFindLast(char* text, const char* needle, int limit) {
    return Mutable(FindLast(text, needle, limit, std::strncmp));
}
const char* StrFindLastNoCase(const char* text, const char* needle, int limit) {
    return FindLast(text, needle, limit, ::strncasecmp);
}
char* StrFindLastNoCase(char* text, const char* needle, int limit) {
    return Mutable(FindLast(text, needle, limit, ::strncasecmp));
}

const char* StrFindWord(const char* text, const char* word, int limit) {
    return FindWord(text, word, limit, std::strncmp);
}
char* StrFindWord(char* text, const char* word, int limit) {
    return Mutable(FindWord(text, word, limit, std::strncmp));
}
const char* StrFindWordNoCase(const char* text, const char* word, int limit) {
    return FindWord(text, word, limit, ::strncasecmp);
}
char* StrFindWordNoCase(char* text, const char* word, int limit) {
    return Mutable(FindWord(text, word, limit, ::strncasecmp));
}

const char* StrFindChar(const char* text, int character, int limit) {
    return FindChar(text, character, limit, false);
}
char* StrFindChar(char* text, int character, int limit) {
    return Mutable(FindChar(text, character, limit, false));
}
const char* StrFindLastChar(const char* text, int character, int limit) {
    return FindLastChar(text, character, limit, false);
}
char* StrFindLastChar(char* text, int character, int limit) {
    return Mutable(FindLastChar(text, character, limit, false));
}
const char* StrFindCharNoCase(const char* text, int character, int limit) {
    return FindChar(text, character, limit, true);
}
char* StrFindCharNoCase(char* text, int character, int limit) {
    return Mutable(FindChar(text, character, limit, true));
}
const char* StrFindLastCharNoCase(const char* text, int character, int limit) {
    return FindLastChar(text, character, limit, true);
}
char* StrFindLastCharNoCase(char* text, int character, int limit) {
    return Mutable(FindLastChar(text, character, limit, true));
}

const char* StrFindAnyOf(const char* text, const char* set, int limit) {
    if (text == nullptr || set == nullptr || set[0] == '\0' || limit <= 0)
        return nullptr;
    for (int i = 0; i < limit && text[i] != '\0'; ++i) {
        if (InSet(set, text[i]))
            return text + i;
    }
    return nullptr;
}
char* StrFindAnyOf(char* text, const char* set, int limit) {
    // The cast selects the const overload; without it this function would call itself without end.
    return Mutable(StrFindAnyOf(static_cast<const char*>(text), set, limit));
}

// Never turns a non-null text into null: with nothing to skip it returns the text itself, and if
// everything matches, the terminator or the limit.
const char* StrSkipAnyOf(const char* text, const char* set, int limit) {
    if (text == nullptr || set == nullptr || set[0] == '\0' || limit <= 0)
        return text;
    int i = 0;
    while (i < limit && text[i] != '\0' && InSet(set, text[i]))
        ++i;
    return text + i;
}
char* StrSkipAnyOf(char* text, const char* set, int limit) {
    return Mutable(StrSkipAnyOf(static_cast<const char*>(text), set, limit));
}

// Copies `source` with the matches replaced and returns `destination` only if at least one
// replacement fitted whole, otherwise `source`. Callers must use the returned pointer to see which
// text applies. The areas must not overlap.
const char* StrReplace(const char* source, char* destination, int size, const char* find,
                       const char* replacement, bool caseSensitive, bool wholeWords) {
    if (destination == nullptr || size <= 0)
        return source;
    if (source == nullptr)
        source = "";
    if (replacement == nullptr)
        replacement = "";
    int findLength = StrLen(find);
    if (findLength == 0) {
        StrCopy(destination, source, size);
        return source;
    }
    const int replacementLength = StrLen(replacement);
    constexpr int kNoLimit = 0x7fffffff;
    char* out = destination;
    // Leaves out the terminator, which the last write always has space for.
    int room = size - 1;
    bool replaced = false;
    const char* at = source;
    for (;;) {
        const char* hit =
            wholeWords
                ? (caseSensitive ? StrFindWord(at, find, kNoLimit) : StrFindWordNoCase(at, find, kNoLimit))
                : (caseSensitive ? StrFind(at, find, kNoLimit) : StrFindNoCase(at, find, kNoLimit));
        if (hit == nullptr) {
            CopyCut(out, room, at, StrLen(at));
            break;
        }
        int before = static_cast<int>(hit - at);
        // Once a replacement no longer fits whole, the output is filled up and the loop ends.
        // "aXbX" with "X" to "--" in 6 bytes becomes "a--b-".
        if (before + replacementLength > room) {
            // If the text before the match was itself cut, no part of the replacement may follow
            // it.
            if (CopyCut(out, room, at, before) == before)
                CopyCut(out, room, replacement, replacementLength);
            break;
        }
        CopyCut(out, room, at, before);
        CopyCut(out, room, replacement, replacementLength);
        replaced = true;
        // Continues behind the match in the source, so replacement text is never searched again
        // and cannot cause an endless loop.
        at = hit + findLength;
    }
    *out = '\0';
    return replaced ? destination : source;
}

namespace {

struct HexTable {
    signed char value[256];
    // Clears all entries first, so every character that is not a hex digit maps to 0.
    constexpr HexTable() : value() {
        for (int c = '0'; c <= '9'; ++c)
            value[c] = static_cast<signed char>(c - '0');
        for (int c = 'A'; c <= 'F'; ++c)
            value[c] = static_cast<signed char>(c - 'A' + 10);
        for (int c = 'a'; c <= 'f'; ++c)
            value[c] = static_cast<signed char>(c - 'a' + 10);
    }
};
constexpr HexTable kHex;

}  // namespace

// 'b' and 'B' both give 11. A result of 0 does not prove the character was '0', so callers that
// care must check it themselves.
int HexValue(int character) {
    return kHex.value[static_cast<unsigned char>(character)];
}

char HexDigit(int number) {
    // The mask keeps the index within the 16 digits: 0x2f gives 'F'.
    return "0123456789ABCDEF"[number & 0xf];
}

}  // namespace Corvanth::Util
