// The wildcard matcher as it was first written: at each '*' it tries the rest
// of the pattern, recursively, against the text from every position on. Its
// time grows exponentially with the number of '*', so the library no longer
// uses it; the tests and the benchmark keep it as the reference that the
// library's matcher must answer like. Tests and benchmarks only.
#pragma once

#include <cctype>

namespace zn::test {

inline bool RecursiveSameNoCase(char a, char b) {
    return a == b ||
           std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

inline bool RecursiveWildcardMatch(const char* text, const char* pattern) {
    while (*pattern != '\0') {
        char p = *pattern;
        if (p == '*') {
            while (*pattern == '*') {
                ++pattern;
            }
            if (*pattern == '\0') {
                return true;
            }
            // A literal after the run lets the text skip ahead to its first occurrence.
            if (*pattern != '?') {
                char literal = *pattern;
                if (literal == '\\' && pattern[1] != '\0') {
                    literal = pattern[1];
                }
                while (*text != '\0' && !RecursiveSameNoCase(*text, literal)) {
                    ++text;
                }
                if (*text == '\0') {
                    return false;
                }
            }
            for (; *text != '\0'; ++text) {
                if (RecursiveWildcardMatch(text, pattern)) {
                    return true;
                }
            }
            return false;
        }
        if (*text == '\0') {
            return false;
        }
        if (p == '?') {
            ++text;
            ++pattern;
            continue;
        }
        if (p == '\\' && pattern[1] != '\0') {
            p = *++pattern;
        }
        if (!RecursiveSameNoCase(*text, p)) {
            return false;
        }
        ++text;
        ++pattern;
    }
    return *text == '\0';
}

}  // namespace zn::test
