// Path text helpers: separators, joining, splitting, extensions, file-name
// checks and the case-insensitive wildcard match.
//
// Paths are narrow UTF-8, NUL-terminated texts in buffers the caller owns; every
// function that writes takes the buffer size (terminator included) and never
// writes beyond it. Both '/' and '\\' are accepted as separators; functions that
// add one keep the style the path already uses (its first separator, else '/').
// Pure text functions: any thread may call them.
#pragma once

#include <string>

namespace Corvanth::File {

// Copies at most size - 1 characters, turning every '\\' into '/', and always
// terminates. A null source gives ""; a null destination or size <= 0 does
// nothing. Answers the destination.
char* NormalizePath(const char* source, char* destination, int size);
// The same operation under the name the Posix layer uses.
char* ToPosixPath(const char* source, char* destination, int size);
// The same on the whole path, never cut: a copy with every '\\' turned into
// '/' ("" for null).
std::string NormalizedPath(const char* path);

// Removes one trailing '/' or '\\' in place; answers the length before the
// change (0 for null or "").
int RemoveTrailingSeparator(char* path);

// Makes `path` end with `separator` (0: the style of the first separator within
// its `size` bytes, else '/'). Nothing happens for a null path, size < 2 or a
// path that already ends with it; a trailing separator of the other kind is
// replaced; otherwise the separator goes at min(size - 2, length), so a full
// buffer loses its last character to it.
void AddTrailingSeparator(char* path, int size, char separator = 0);

// Joins `base` and `relative` into `destination`: the base, a separator in the
// base's style, the relative part without its leading separators, and every
// separator made like the first one. A null base gives the relative part alone.
// Answers the destination (null for a null destination).
char* PathJoin(char* destination, int size, const char* base, const char* relative);

// Splits at the last separator: the directory keeps it, the name is the rest.
// Either output may be null or have size 0; copies are cut to fit. Answers the
// end (terminator) of the name copy, or the name buffer for a null path.
char* SplitPath(const char* path, char* directory, int directorySize, char* name, int nameSize);

// The text after the last separator (the whole path when there is none, "" for
// null).
const char* FindFileName(const char* path);
char* FindFileName(char* path);

// The path's first separator; '/' when it has none or is null.
char GetSeparator(const char* path);

// True when the name holds one of * / : > < | ? or the double quote.
bool HasInvalidNameChar(const char* name);

}  // namespace Corvanth::File

namespace Corvanth::Util {

// The last '.' of the final component, or the terminating NUL; "" for null.
const char* StrFindExtension(const char* path);
char* StrFindExtension(char* path);
// The text after that '.', or the terminating NUL; "" for null.
const char* StrFindExtensionText(const char* path);
char* StrFindExtensionText(char* path);
// That '.' plus `offset` (kept within the text), or the terminating NUL.
const char* StrFindExtensionAt(const char* path, int offset);

// The first / last '/' or '\\' within the first `limit` characters, or null.
const char* StrFindSeparator(const char* text, int limit);
char* StrFindSeparator(char* text, int limit);
const char* StrFindLastSeparator(const char* text, int limit);
char* StrFindLastSeparator(char* text, int limit);

// Case-insensitive match of `text` against `pattern`: '?' is one character, '*'
// any run, '\\' makes the next pattern character literal (a final '\\' is
// itself literal). Null counts as "". Takes time within pattern length times
// text length, however many '*' the pattern has.
bool WildcardMatch(const char* text, const char* pattern);

}  // namespace Corvanth::Util
