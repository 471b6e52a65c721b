// ParseHttpDate on any text, as a terminated copy of exactly its size so that
// a read past the terminator is caught. Check: every time of the 32-bit Unix
// range, formatted and read back, gives that time to the second.
//
// Input: the Unix seconds and the nanoseconds (taken from the end), then the
// text to read.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/Time.h"

using namespace Corvanth::Time;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int64_t seconds = in.ConsumeIntegralInRange<int64_t>(0, INT32_MAX);
    const int64_t nanoseconds = in.ConsumeIntegralInRange<int64_t>(0, kNanosecondsPerSecond - 1);
    const std::string body = in.ConsumeRemainingBytesAsString();
    std::vector<char> text(body.begin(), body.end());
    text.push_back('\0');
    ParseHttpDate(text.data());

    const int64_t t = FromUnixTime(seconds);
    char formatted[64];
    FormatHttpDate(t + nanoseconds, formatted, sizeof formatted);
    // A failed check traps: the fuzzer reports it as a crash and saves the input.
    if (ParseHttpDate(formatted) != t)
        __builtin_trap();
    return 0;
}
