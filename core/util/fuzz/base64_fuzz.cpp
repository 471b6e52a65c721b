// Base64 both ways over buffers exactly as big as the capacities say. Checks:
// any bytes encode within the stated size and decode back to themselves; a
// capacity one short is refused without a change; decoding any text never
// writes more than its capacity, nor more bytes than its groups hold.
//
// Input: a capacity adjustment (taken from the end), then the bytes, which
// are both the data to encode and the text to decode.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <vector>

#include "core/util/Base64.h"

using Corvanth::Util::Base64Decode;
using Corvanth::Util::Base64Encode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const size_t slack = in.ConsumeIntegralInRange<size_t>(0, 8);
    const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();

    // A failed check traps: the fuzzer reports it as a crash and saves the input.
    const size_t needed = 4 * ((bytes.size() + 2) / 3);
    if (needed > 0) {
        std::vector<char> tooSmall(needed - 1, 'x');
        size_t length = tooSmall.size();
        if (Base64Encode(tooSmall.data(), &length, bytes.data(), bytes.size()) || length != needed - 1 ||
            tooSmall != std::vector<char>(needed - 1, 'x'))
            __builtin_trap();
    }
    std::vector<char> text(needed);
    size_t length = text.size();
    if (!Base64Encode(text.data(), &length, bytes.data(), bytes.size()) || length != needed)
        __builtin_trap();
    std::vector<uint8_t> back(needed / 4 * 3 + slack);
    size_t count = back.size();
    if (!Base64Decode(back.data(), &count, text.data(), text.size()) || count != bytes.size() ||
        !std::equal(bytes.begin(), bytes.end(), back.begin()))
        __builtin_trap();

    // The same bytes as a text to decode, into a capacity around the minimum.
    const char* encoded = reinterpret_cast<const char*>(bytes.data());
    const size_t minimum = bytes.size() / 4 * 3;
    std::vector<uint8_t> out(minimum + slack >= 4 ? minimum + slack - 4 : 0);
    count = out.size();
    const bool ok = Base64Decode(out.data(), &count, encoded, bytes.size());
    if (count > out.size())
        __builtin_trap();
    // Every three bytes out took four characters in (the last group padded).
    if (ok && 4 * ((count + 2) / 3) > bytes.size())
        __builtin_trap();
    return 0;
}
