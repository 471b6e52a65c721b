// WildcardMatch on any text and pattern. Checks: it answers like the
// recursive matcher it replaced wherever that one finishes quickly (few '*',
// short text); every text matches "*" and the pattern that escapes each of its
// characters, in any case. A match that takes exponential time shows up as a
// timeout.
//
// Input: the pattern (a string that ends at a lone '\'), then the text.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "core/file/Paths.h"
#include "core/file/tests/RecursiveWildcardMatch.h"

using Corvanth::Util::WildcardMatch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string patternText = in.ConsumeRandomLengthString(256);
    const std::string body = in.ConsumeRemainingBytesAsString();
    // Both end at their first NUL, as the matcher sees them.
    const std::string pattern = patternText.c_str();
    const std::string text = body.c_str();

    const bool match = WildcardMatch(text.c_str(), pattern.c_str());
    // A failed check traps: the fuzzer reports it as a crash and saves the input.
    if (std::count(pattern.begin(), pattern.end(), '*') <= 3 && text.size() <= 32 &&
        match != zn::test::RecursiveWildcardMatch(text.c_str(), pattern.c_str()))
        __builtin_trap();

    if (!WildcardMatch(text.c_str(), "*"))
        __builtin_trap();
    std::string escaped;
    std::string upper;
    for (char c : text) {
        escaped += '\\';
        escaped += c;
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (!WildcardMatch(text.c_str(), escaped.c_str()) || !WildcardMatch(upper.c_str(), escaped.c_str()))
        __builtin_trap();
    return 0;
}
