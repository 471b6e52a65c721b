// The number parsers and formatters. Texts to parse are terminated copies of
// exactly their size, so a read past the terminator is caught. Checks: each
// formatter's text parses back to its number; the "...ToText" forms write only
// when the whole text fits the given size, and then the same text.
//
// Input: a 64-bit value, a double, a buffer size (taken from the end), then
// the text to parse.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/util/NumberText.h"

using namespace Corvanth::Util;

namespace {

// The "...ToText" form against the std::string form of the same value.
template <typename V>
void CheckToText(char* (*toText)(V, char*, int), std::string (*toString)(V), V value, int size) {
    const std::string want = toString(value);
    std::vector<char> buffer(static_cast<size_t>(size), 'x');
    char* got = toText(value, buffer.data(), size);
    // A failed check traps: the fuzzer reports it as a crash and saves the input.
    if (want.size() < static_cast<size_t>(size)) {
        if (got != buffer.data() || want != got)
            __builtin_trap();
    } else if (got != nullptr || buffer != std::vector<char>(static_cast<size_t>(size), 'x')) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int64_t value = in.ConsumeIntegral<int64_t>();
    const double real = in.ConsumeFloatingPoint<double>();
    const int bufferSize = in.ConsumeIntegralInRange<int>(0, 400);
    const std::string body = in.ConsumeRemainingBytesAsString();
    std::vector<char> text(body.begin(), body.end());
    text.push_back('\0');

    StringToInt(text.data());
    StringToInt64(text.data());
    HexStringToUInt64(text.data());
    uint8_t digest[16];
    HexToDigest(digest, text.data());

    if (StringToInt64(Int64ToString(value)) != value)
        __builtin_trap();
    if (HexStringToUInt64(Hex64ToString(static_cast<uint64_t>(value))) != static_cast<uint64_t>(value))
        __builtin_trap();
    std::string grouped = Int64ToStringWithSeparators(value);
    std::erase(grouped, ',');
    if (grouped != Int64ToString(value))
        __builtin_trap();
    CheckToText<int64_t>(Int64ToText, Int64ToString, value, bufferSize);
    CheckToText<uint64_t>(Hex64ToText, Hex64ToString, static_cast<uint64_t>(value), bufferSize);
    CheckToText<double>(DoubleToText, DoubleToString, real, bufferSize);

    // A digest's 32 digits read back to the digest.
    uint8_t original[16] = {};
    std::copy_n(data, std::min<size_t>(size, 16), original);
    char hex[33];
    if (!DigestToHex(original, hex, sizeof hex) || std::strlen(hex) != 32)
        __builtin_trap();
    uint8_t back[16];
    if (HexToDigest(back, hex) != back || std::memcmp(back, original, 16) != 0)
        __builtin_trap();
    return 0;
}
