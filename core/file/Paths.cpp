#include "core/file/Paths.h"

#include <cctype>
#include <cstring>

#include "core/util/UnifySeparators.h"

namespace {

// "" for the null-tolerant finders; never written through.
char gEmpty[1] = "";

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// Bounded append of `source` after the text already in `destination`.
void AppendBounded(char* destination, int size, const char* source) {
    if (destination == nullptr || size <= 0 || source == nullptr) {
        return;
    }
    int length = static_cast<int>(strnlen(destination, static_cast<size_t>(size)));
    if (length >= size) {
        return;
    }
    while (length < size - 1 && *source != '\0') {
        destination[length++] = *source++;
    }
    destination[length] = '\0';
}

// Copies at most size - 1 characters and terminates; answers the count copied.
int CopyBounded(char* destination, int size, const char* source, int count) {
    if (destination == nullptr || size <= 0) {
        return 0;
    }
    int n = count < size - 1 ? count : size - 1;
    if (n < 0) {
        n = 0;
    }
    std::memmove(destination, source, static_cast<size_t>(n));
    destination[n] = '\0';
    return n;
}

const char* LastDot(const char* path) {
    const char* name = Corvanth::File::FindFileName(path);
    const char* dot = std::strrchr(name, '.');
    return dot != nullptr ? dot : name + std::strlen(name);
}

bool SameNoCase(char a, char b) {
    return a == b ||
           std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// One pattern element that is not '*' against one text character: '?' takes
// any, '\\' makes the next pattern character literal (a final '\\' is itself
// literal). Answers the element's length in the pattern, or 0 for no match.
int MatchOne(const char* pattern, char c) {
    if (*pattern == '?') {
        return 1;
    }
    if (*pattern == '\\' && pattern[1] != '\0') {
        return SameNoCase(c, pattern[1]) ? 2 : 0;
    }
    return SameNoCase(c, *pattern) ? 1 : 0;
}

// Every element but '*' takes exactly one character, so when the part after a
// '*' fails, only the latest '*' needs to take one character more: an earlier
// '*' taking more could only shift the same text under the latest one. That
// keeps the work within pattern length times text length.
bool Match(const char* text, const char* pattern) {
    const char* starPattern = nullptr;  // the pattern just after the latest '*' run
    const char* starText = nullptr;     // the text that run has taken up to
    while (*text != '\0') {
        if (*pattern == '*') {
            while (*pattern == '*') {
                ++pattern;
            }
            if (*pattern == '\0') {
                return true;
            }
            starPattern = pattern;
            starText = text;
            continue;
        }
        int step = *pattern != '\0' ? MatchOne(pattern, *text) : 0;
        if (step > 0) {
            pattern += step;
            ++text;
        } else if (starPattern != nullptr) {
            pattern = starPattern;
            text = ++starText;
        } else {
            return false;
        }
    }
    while (*pattern == '*') {
        ++pattern;
    }
    return *pattern == '\0';
}

}  // namespace

namespace Corvanth::File {

char* NormalizePath(const char* source, char* destination, int size) {
    return Util::ToForwardSlashes(source, destination, size);
}

char* ToPosixPath(const char* source, char* destination, int size) {
    return NormalizePath(source, destination, size);
}

std::string NormalizedPath(const char* path) {
    std::string out(path != nullptr ? std::strlen(path) : 0, '\0');
    // The string's own terminator takes NormalizePath's.
    NormalizePath(path, out.data(), static_cast<int>(out.size() + 1));
    return out;
}

int RemoveTrailingSeparator(char* path) {
    if (path == nullptr) {
        return 0;
    }
    int length = static_cast<int>(std::strlen(path));
    if (length > 0 && IsSeparator(path[length - 1])) {
        path[length - 1] = '\0';
    }
    return length;
}

void AddTrailingSeparator(char* path, int size, char separator) {
    if (path == nullptr || size < 2) {
        return;
    }
    int length = static_cast<int>(strnlen(path, static_cast<size_t>(size)));
    if (length >= size) {
        length = size - 1;  // no terminator within the buffer: treat it as full
    }
    if (separator == '\0') {
        // The path's style from its own bytes only: without a terminator it ends at `size`.
        const char* first = Util::StrFindSeparator(path, size);
        separator = first != nullptr ? *first : '/';
    }
    if (length > 0 && IsSeparator(path[length - 1])) {
        if (path[length - 1] != separator) {
            path[length - 1] = separator;
        }
        path[length] = '\0';
        return;
    }
    int at = length < size - 2 ? length : size - 2;
    path[at] = separator;
    path[at + 1] = '\0';
}

char* PathJoin(char* destination, int size, const char* base, const char* relative) {
    if (destination == nullptr) {
        return nullptr;
    }
    if (size <= 0) {
        return destination;
    }
    if (base == nullptr) {
        destination[0] = '\0';
    } else {
        CopyBounded(destination, size, base, static_cast<int>(std::strlen(base)));
        if (destination[0] != '\0') {
            AddTrailingSeparator(destination, size, 0);
        }
    }
    if (relative != nullptr) {
        while (IsSeparator(*relative)) {
            ++relative;
        }
        AppendBounded(destination, size, relative);
    }
    Util::UnifySeparators(destination, destination, size);
    return destination;
}

char* SplitPath(const char* path, char* directory, int directorySize, char* name, int nameSize) {
    bool wantDirectory = directory != nullptr && directorySize > 0;
    bool wantName = name != nullptr && nameSize > 0;
    if (path == nullptr) {
        if (wantDirectory) {
            directory[0] = '\0';
        }
        if (wantName) {
            name[0] = '\0';
        }
        return name;
    }
    const char* file = FindFileName(path);
    if (wantDirectory) {
        CopyBounded(directory, directorySize, path, static_cast<int>(file - path));
    }
    if (!wantName) {
        return name;
    }
    int n = CopyBounded(name, nameSize, file, static_cast<int>(std::strlen(file)));
    return name + n;
}

const char* FindFileName(const char* path) {
    if (path == nullptr) {
        return gEmpty;
    }
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (IsSeparator(*p)) {
            name = p + 1;
        }
    }
    return name;
}

char* FindFileName(char* path) {
    return path == nullptr ? gEmpty : path + (FindFileName(static_cast<const char*>(path)) - path);
}

char GetSeparator(const char* path) {
    if (path != nullptr) {
        for (const char* p = path; *p != '\0'; ++p) {
            if (IsSeparator(*p)) {
                return *p;
            }
        }
    }
    return '/';
}

bool HasInvalidNameChar(const char* name) {
    if (name == nullptr) {
        return false;
    }
    return name[std::strcspn(name, "*/:><|?\"")] != '\0';
}

}  // namespace Corvanth::File

namespace Corvanth::Util {

const char* StrFindExtension(const char* path) {
    return path == nullptr ? gEmpty : LastDot(path);
}

char* StrFindExtension(char* path) {
    return path == nullptr ? gEmpty : path + (LastDot(path) - path);
}

const char* StrFindExtensionText(const char* path) {
    const char* dot = StrFindExtension(path);
    return *dot == '.' ? dot + 1 : dot;
}

char* StrFindExtensionText(char* path) {
    char* dot = StrFindExtension(path);
    return *dot == '.' ? dot + 1 : dot;
}

const char* StrFindExtensionAt(const char* path, int offset) {
    const char* dot = StrFindExtension(path);
    if (*dot != '.') {
        return dot;
    }
    // Kept within the text, so a large offset never points past its end.
    const char* end = dot + std::strlen(dot);
    if (offset < 0) {
        return offset < path - dot ? path : dot + offset;
    }
    return offset > end - dot ? end : dot + offset;
}

const char* StrFindSeparator(const char* text, int limit) {
    if (text == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < limit && text[i] != '\0'; ++i) {
        if (IsSeparator(text[i])) {
            return text + i;
        }
    }
    return nullptr;
}

char* StrFindSeparator(char* text, int limit) {
    return const_cast<char*>(StrFindSeparator(static_cast<const char*>(text), limit));
}

const char* StrFindLastSeparator(const char* text, int limit) {
    if (text == nullptr) {
        return nullptr;
    }
    const char* found = nullptr;
    for (int i = 0; i < limit && text[i] != '\0'; ++i) {
        if (IsSeparator(text[i])) {
            found = text + i;
        }
    }
    return found;
}

char* StrFindLastSeparator(char* text, int limit) {
    return const_cast<char*>(StrFindLastSeparator(static_cast<const char*>(text), limit));
}

bool WildcardMatch(const char* text, const char* pattern) {
    return Match(text != nullptr ? text : "", pattern != nullptr ? pattern : "");
}

}  // namespace Corvanth::Util
