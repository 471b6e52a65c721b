// String utilities: bounded, null-tolerant functions on NUL-terminated byte
// strings (copy, append, formatted printing, searches, comparisons,
// replacement) and hexadecimal digits.
//
// Sizes are destination sizes in bytes including the terminator: a writer
// never writes more than `size` bytes and always terminates when size > 0.
// A null string counts as the empty string. A `limit` counts bytes from the
// start of a text; scanning stops at the limit or at the NUL, whichever comes
// first, and a limit <= 0 scans nothing. Case folding is the C locale's
// (nothing in the core sets a locale).
//
// The caller owns every buffer. All functions may be called from any thread.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "core/util/Printf.h"

namespace Corvanth::Util {

// ---- Length, copy, append -------------------------------------------------

// Length of `text`; 0 for null.
int StrLen(const char* text);
// The same as StrLen.
int StrLength(const char* text);

// Copies at most size - 1 characters of `source` and terminates; returns the
// number of characters copied. Null destination or size <= 0: nothing, 0.
// Null source: the destination becomes "" and the result is 0.
int StrCopy(char* destination, const char* source, int size);
// StrCopy with the size before the source.
int StrCopyTo(char* destination, int size, const char* source);

// Appends to the text in `destination` and returns the resulting length. The
// existing text must end within `size` bytes; when it does not, nothing is
// written and `size` is returned. Null destination or size <= 0: 0.
int StrAppend(char* destination, const char* source, int size);

// A malloc'd copy of `text` (null for null); free it with free().
char* StrDup(const char* text);

// Fills all `size` bytes of `buffer` by repeating the pattern's bytes. An
// empty or null pattern writes nothing.
void FillPattern(void* buffer, int size, const void* pattern, int patternLength);

// ---- Formatted printing ("%I64" is accepted as "%ll") --------------------

// Formats into `buffer` (see StrVPrintf) and returns the full output length.
// Null buffer or size <= 0: nothing, 0. Null format: "" and 0.
int StrPrintf(char* buffer, int size, const char* format, ...);
// StrPrintf with the size fixed at 1024: the buffer must hold 1024 bytes.
int SNPrintf(char* buffer, const char* format, ...);
// StrPrintf on a fixed-size array; the size is the array's.
template <size_t N>
int StrPrintf(char (&buffer)[N], const char* format, ...) {
    static_assert(N > 0 && N <= 0x7fffffff);
    va_list args;
    va_start(args, format);
    int n = StrVPrintf(buffer, static_cast<int>(N), format, args);
    va_end(args);
    return n;
}

// ---- Comparisons -----------------------------------------------------------

// True when both are non-null and their first n characters are equal.
bool StrEqualN(const char* a, const char* b, int n);
bool StrEqualNoCaseN(const char* a, const char* b, int n);
// 0 for the same pointer, -1 when only a is null, 1 when only b is null, else
// strncmp / strncasecmp.
int StrCompareN(const char* a, const char* b, int n);
int StrCompareNoCaseN(const char* a, const char* b, int n);
// Case-insensitive over the first n positions, with case as the tie-breaker:
// strings equal without regard to case are ordered by their first case-only
// difference, lower case first ("abc" < "ABC"). Null rules as StrCompareN.
int StrCompareNoCaseOrdered(const char* a, const char* b, int n);

// Upper-cases in place; null is ignored.
void StrToUpper(char* text);

// ---- Searches (null when absent, for a null text, or for a NUL to find) -----

// The first position p <= limit - StrLen(needle) at which `needle` occurs: the
// whole match lies within the first `limit` characters. An empty needle gives
// `text`; a null needle gives null.
const char* StrFind(const char* text, const char* needle, int limit);
char* StrFind(char* text, const char* needle, int limit);
const char* StrFindNoCase(const char* text, const char* needle, int limit);
char* StrFindNoCase(char* text, const char* needle, int limit);

// The last match lying wholly within min(length, limit), searched backwards;
// an empty needle gives the position at that bound.
const char* StrFindLast(const char* text, const char* needle, int limit);
char* StrFindLast(char* text, const char* needle, int limit);
const char* StrFindLastNoCase(const char* text, const char* needle, int limit);
char* StrFindLastNoCase(char* text, const char* needle, int limit);

// The first match whose neighbours are not letters, digits or '_'; the
// text's start and the end of the scanned range count as boundaries.
const char* StrFindWord(const char* text, const char* word, int limit);
char* StrFindWord(char* text, const char* word, int limit);
const char* StrFindWordNoCase(const char* text, const char* word, int limit);
char* StrFindWordNoCase(char* text, const char* word, int limit);

// First / last occurrence of a character within the limit.
const char* StrFindChar(const char* text, int character, int limit);
char* StrFindChar(char* text, int character, int limit);
const char* StrFindLastChar(const char* text, int character, int limit);
char* StrFindLastChar(char* text, int character, int limit);
const char* StrFindCharNoCase(const char* text, int character, int limit);
char* StrFindCharNoCase(char* text, int character, int limit);
const char* StrFindLastCharNoCase(const char* text, int character, int limit);
char* StrFindLastCharNoCase(char* text, int character, int limit);

// First character within the limit that is in `set`; null for an empty set
// or a limit <= 0.
const char* StrFindAnyOf(const char* text, const char* set, int limit);
char* StrFindAnyOf(char* text, const char* set, int limit);
// First character within the limit that is not in `set`: the text's start when
// the set is empty or the limit <= 0, the end of the scanned range when every
// character is in the set. Null for a null text.
const char* StrSkipAnyOf(const char* text, const char* set, int limit);
char* StrSkipAnyOf(char* text, const char* set, int limit);

// ---- Replacement -------------------------------------------------------------

// Writes `source` with every occurrence of `find` replaced by `replacement`
// into `destination` (cut to `size`, always terminated). The finder is the
// word or substring search, case-sensitive or not. Returns `destination` when
// at least one occurrence was replaced, else `source`. An empty `find`
// replaces nothing.
const char* StrReplace(const char* source, char* destination, int size, const char* find,
                       const char* replacement, bool caseSensitive, bool wholeWords);

// ---- Hexadecimal digits ------------------------------------------------------

// 0-9 for '0'-'9', 10-15 for 'A'-'F' and 'a'-'f', 0 for every other byte.
int HexValue(int character);
// "0123456789ABCDEF" at the number's low four bits.
char HexDigit(int number);

}  // namespace Corvanth::Util
