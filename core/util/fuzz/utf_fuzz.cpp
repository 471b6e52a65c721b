// The UTF conversions on any bytes, with any source length and destination
// size; buffers are exactly as big as the sizes say, so the sanitizers catch
// a read or write past them. Checks that hold for every input:
//  - the length functions agree with the conversions into room enough;
//  - a terminator within the given length ends the text just as it does
//    without a length;
//  - UTF-16 turned into UTF-8 reads back to the same units;
//  - every character the encoder writes decodes back to itself.
//
// Input: the direction, the source length (-1 or up to the source's size),
// the destination size, a code point and a character limit (all taken from
// the end), then the source bytes (UTF-16 in host byte order for that
// direction).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/util/Utf.h"

namespace {

using namespace Corvanth::Util;

struct Result {
    int code;
    int written;
    int read;
    bool operator==(const Result&) const = default;
};

void Utf8Direction(const std::vector<char>& source, int length, int size) {
    // A destination of `size` units, and one with room for every unit.
    std::vector<uint16_t> out(static_cast<size_t>(size));
    std::vector<uint16_t> big(source.size() + 1);
    Result r{};
    r.code = Utf8ToUtf16(out.data(), size, source.data(), length, &r.written, &r.read);
    Result full{};
    full.code = Utf8ToUtf16(big.data(), static_cast<int>(big.size()), source.data(), length, &full.written,
                            &full.read);
    int lengthRead = 0;
    const int needed = Utf8ToUtf16Length(source.data(), length, &lengthRead);
    // A failed check traps: the fuzzer reports it as a crash and saves the input.
    if (r.written < 0 || r.written > size || full.read != lengthRead)
        __builtin_trap();
    if (needed > 0 ? full.code != 0 || full.written != needed : full.code != needed)
        __builtin_trap();
    if (needed > 0 && size < needed && r.code != 1)
        __builtin_trap();
    // With a length that holds a terminator, the result is the terminated text's.
    if (length > 0 && std::memchr(source.data(), 0, static_cast<size_t>(length)) != nullptr) {
        std::vector<uint16_t> again(big.size());
        Result z{};
        z.code =
            Utf8ToUtf16(again.data(), static_cast<int>(again.size()), source.data(), -1, &z.written, &z.read);
        if (!(z == full) || again != big)
            __builtin_trap();
    }
}

void Utf16Direction(const std::vector<uint16_t>& source, int length, int size) {
    std::vector<char> out(static_cast<size_t>(size));
    std::vector<char> big(4 * source.size() + 1);
    Result r{};
    r.code = Utf16ToUtf8(out.data(), size, source.data(), length, &r.written, &r.read);
    Result full{};
    full.code = Utf16ToUtf8(big.data(), static_cast<int>(big.size()), source.data(), length, &full.written,
                            &full.read);
    int lengthRead = 0;
    const int needed = Utf16ToUtf8Length(source.data(), length, &lengthRead);
    if (r.written < 0 || r.written > size || full.read != lengthRead)
        __builtin_trap();
    if (needed > 0 ? full.code != 0 || full.written != needed : full.code != -1)
        __builtin_trap();
    if (needed > 0 && size < needed && r.code == 0)
        __builtin_trap();
    if (length >= 0 && std::find(source.begin(), source.begin() + length, 0) != source.begin() + length) {
        std::vector<char> again(big.size());
        Result z{};
        z.code =
            Utf16ToUtf8(again.data(), static_cast<int>(again.size()), source.data(), -1, &z.written, &z.read);
        if (!(z == full) || again != big)
            __builtin_trap();
    }
    // What was written reads back to the same units, the terminator included
    // (a lone surrogate half is a three-byte value of its own, and comes back).
    if (full.code == 0) {
        std::vector<uint16_t> back(static_cast<size_t>(full.read));
        if (Utf8ToUtf16(back.data(), full.read, big.data()) != 0 ||
            !std::equal(back.begin(), back.end(), source.begin()))
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool fromUtf8 = in.ConsumeBool();
    const bool withLength = in.ConsumeBool();
    const int destinationSize = in.ConsumeIntegralInRange<int>(0, 4096);
    const int32_t codePoint = in.ConsumeIntegral<int32_t>();
    const int charLimit = in.ConsumeIntegral<int>();
    const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();

    if (fromUtf8) {
        // Without a length the text must carry its terminator; with one it need not.
        std::vector<char> source(bytes.begin(), bytes.end());
        if (!withLength)
            source.push_back('\0');
        const int length =
            withLength ? static_cast<int>(static_cast<unsigned>(codePoint) % (source.size() + 1)) : -1;
        Utf8Direction(source, length, destinationSize);

        std::vector<char> terminated(bytes.begin(), bytes.end());
        terminated.push_back('\0');
        int count = 0;
        const int limit = withLength ? length : charLimit;
        Utf8CountChars(withLength ? source.data() : terminated.data(), limit, &count);
        if (count < 0 || count > static_cast<int>(bytes.size()))
            __builtin_trap();
        // The decoder never passes the terminator.
        const char* cursor = terminated.data();
        const char* end = cursor + bytes.size();
        while (cursor < end && *cursor != '\0') {
            const char* before = cursor;
            Utf8DecodeChar(&cursor);
            if (cursor == before)
                break;
            if (cursor > end)
                __builtin_trap();
        }
        std::vector<char> shortened(static_cast<size_t>(destinationSize));
        char* s = Utf8EllipsizeMiddle(terminated.data(), shortened.data(), destinationSize, charLimit);
        if (s != nullptr && (s != shortened.data() || ::strnlen(s, shortened.size()) >= shortened.size()))
            __builtin_trap();
    } else {
        std::vector<uint16_t> source(bytes.size() / 2);
        std::copy_n(reinterpret_cast<const char*>(bytes.data()), source.size() * 2,
                    reinterpret_cast<char*>(source.data()));
        if (!withLength)
            source.push_back(0);
        const int length =
            withLength ? static_cast<int>(static_cast<unsigned>(codePoint) % (source.size() + 1)) : -1;
        Utf16Direction(source, length, destinationSize);
    }

    char encoded[7];
    const int n = Utf8EncodeChar(encoded, codePoint);
    if (n < 1 || n > 6 || encoded[n] != '\0')
        __builtin_trap();
    const char* cursor = encoded;
    const uint32_t decoded = Utf8DecodeChar(&cursor);
    const uint32_t want = codePoint < 0 ? 0xFFFD : static_cast<uint32_t>(codePoint);
    if (codePoint != 0 && (decoded != want || cursor != encoded + n))
        __builtin_trap();
    return 0;
}
