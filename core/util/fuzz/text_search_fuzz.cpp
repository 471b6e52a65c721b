// The bounded text searches, comparisons and replacement under any limit, on
// texts with or without a terminator. An unterminated text lies in a buffer of
// exactly its size and the limit stays within it, as callers promise; the
// sanitizers catch any read past it. The first and last substring matches are
// checked against a plain scan of the bound.
//
// Input: the limit, the function, whether the text is terminated (taken from
// the end), the needle (a string that ends at a lone '\'), then the text.
#include <fuzzer/FuzzedDataProvider.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/util/StringUtil.h"

namespace {

using namespace Corvanth::Util;

enum Function {
    kFind,
    kFindNoCase,
    kFindLast,
    kFindLastNoCase,
    kFindWord,
    kFindWordNoCase,
    kFindChar,
    kFindLastChar,
    kFindCharNoCase,
    kFindLastCharNoCase,
    kFindAnyOf,
    kSkipAnyOf,
    kCompare,
    kReplace,
    kLastFunction = kReplace,
};

bool Same(const char* a, const char* b, size_t n, bool noCase) {
    return noCase ? ::strncasecmp(a, b, n) == 0 : std::strncmp(a, b, n) == 0;
}

// The first (or last) position in [0, bound - n] where the needle matches.
const char* Scan(const char* text, int bound, const char* needle, int n, bool noCase, bool last) {
    const char* found = nullptr;
    for (int p = 0; p + n <= bound; ++p) {
        if (Same(text + p, needle, static_cast<size_t>(n), noCase)) {
            found = text + p;
            if (!last)
                break;
        }
    }
    return found;
}

bool IsWordChar(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    int limit = in.ConsumeIntegral<int>();
    const auto function = static_cast<Function>(in.ConsumeIntegralInRange<int>(0, kLastFunction));
    const bool terminated = in.ConsumeBool();
    const std::string needleText = in.ConsumeRandomLengthString(64);
    const std::string body = in.ConsumeRemainingBytesAsString();

    std::vector<char> buffer(body.begin(), body.end());
    if (terminated)
        buffer.push_back('\0');
    else if (limit > static_cast<int>(buffer.size()))
        limit = static_cast<int>(buffer.size());
    if (buffer.empty())
        return 0;  // no text to point at
    const char* text = buffer.data();
    const char* needle = needleText.c_str();
    const int n = static_cast<int>(std::strlen(needle));
    // The scanned range: up to the limit or the first NUL.
    const int bound =
        limit <= 0
            ? 0
            : static_cast<int>(::strnlen(text, std::min<size_t>(static_cast<size_t>(limit), buffer.size())));
    const char* hit = nullptr;
    // A failed check traps: the fuzzer reports it as a crash and saves the input.
    switch (function) {
        case kFind:
        case kFindNoCase: {
            const bool noCase = function == kFindNoCase;
            hit = noCase ? StrFindNoCase(text, needle, limit) : StrFind(text, needle, limit);
            if (hit != (n == 0 ? text : Scan(text, bound, needle, n, noCase, false)))
                __builtin_trap();
            break;
        }
        case kFindLast:
        case kFindLastNoCase: {
            const bool noCase = function == kFindLastNoCase;
            hit = noCase ? StrFindLastNoCase(text, needle, limit) : StrFindLast(text, needle, limit);
            if (hit != (n == 0 ? text + bound : Scan(text, bound, needle, n, noCase, true)))
                __builtin_trap();
            break;
        }
        case kFindWord:
        case kFindWordNoCase: {
            const bool noCase = function == kFindWordNoCase;
            hit = noCase ? StrFindWordNoCase(text, needle, limit) : StrFindWord(text, needle, limit);
            if (hit != nullptr) {
                const int p = static_cast<int>(hit - text);
                if (p + n > std::max(bound, 0) || !Same(hit, needle, static_cast<size_t>(n), noCase))
                    __builtin_trap();
                if (p > 0 && IsWordChar(text[p - 1]))
                    __builtin_trap();
                if (p + n < bound && IsWordChar(text[p + n]))
                    __builtin_trap();
            }
            break;
        }
        case kFindChar:
        case kFindLastChar:
        case kFindCharNoCase:
        case kFindLastCharNoCase: {
            const int character = static_cast<unsigned char>(needle[0]);
            const bool noCase = function == kFindCharNoCase || function == kFindLastCharNoCase;
            switch (function) {
                case kFindChar:
                    hit = StrFindChar(text, character, limit);
                    break;
                case kFindLastChar:
                    hit = StrFindLastChar(text, character, limit);
                    break;
                case kFindCharNoCase:
                    hit = StrFindCharNoCase(text, character, limit);
                    break;
                default:
                    hit = StrFindLastCharNoCase(text, character, limit);
            }
            if (hit != nullptr && (hit >= text + bound || !Same(hit, needle, 1, noCase)))
                __builtin_trap();
            break;
        }
        case kFindAnyOf:
            hit = StrFindAnyOf(text, needle, limit);
            if (hit != nullptr && (hit >= text + bound || std::strchr(needle, *hit) == nullptr))
                __builtin_trap();
            break;
        case kSkipAnyOf:
            hit = StrSkipAnyOf(text, needle, limit);
            if (hit == nullptr || hit > text + bound)
                __builtin_trap();
            break;
        case kCompare: {
            // Both texts are read up to the count or a NUL; the needle's copy is terminated.
            const int a = StrCompareNoCaseOrdered(text, needle, limit);
            const int b = StrCompareNoCaseOrdered(needle, text, limit);
            if (a != -b)
                __builtin_trap();
            if (StrEqualN(text, needle, limit) != (StrCompareN(text, needle, limit) == 0))
                __builtin_trap();
            StrCompareNoCaseN(text, needle, limit);
            StrEqualNoCaseN(text, needle, limit);
            break;
        }
        case kReplace: {
            if (!terminated)
                break;  // the replacement reads its source to the NUL
            // The limit picks the destination size; the buffer is exactly that big.
            const int outSize = static_cast<int>(static_cast<unsigned>(limit) % 512);
            std::vector<char> out(static_cast<size_t>(outSize));
            const char* result =
                StrReplace(text, out.data(), outSize, needle, "<>", (limit & 1) != 0, (limit & 2) != 0);
            if (outSize > 0 && (result == nullptr || ::strnlen(out.data(), out.size()) >= out.size()))
                __builtin_trap();
            break;
        }
    }
    return 0;
}
