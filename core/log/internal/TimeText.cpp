#include "core/log/internal/TimeText.h"

#include <cstring>

#include "core/base/Time.h"

namespace zntv::log::internal {

namespace {
// Writes `value` as exactly `width` decimal digits (zero-filled) at `at`.
char* PutDigits(char* at, int32_t value, int width) {
    uint32_t rest = value < 0 ? 0u : static_cast<uint32_t>(value);
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    }
    return at + width;
}
}  // namespace

void FormatTimeText(int64_t coreTime, char (&out)[kTimeTextLength + 1]) {
    Corvanth::Time::Calendar fields{};
    Corvanth::Time::ToCalendar(coreTime, &fields);
    // Digits by hand: this runs for every statement, and printf-style
    // formatting is a good part of a statement's cost.
    char* at = PutDigits(out, fields.year, 4);
    *at++ = '-';
    at = PutDigits(at, fields.month, 2);
    *at++ = '-';
    at = PutDigits(at, fields.day, 2);
    *at++ = ' ';
    at = PutDigits(at, fields.hour, 2);
    *at++ = ':';
    at = PutDigits(at, fields.minute, 2);
    *at++ = ':';
    at = PutDigits(at, fields.second, 2);
    *at++ = '.';
    at = PutDigits(at, fields.nanosecond / 1000, 6);
    *at = '\0';
}

void PutTimeText(int64_t coreTime, TimeTextCache& cache, char* out) {
    constexpr int64_t kNanosecondsPerSecond = 1000000000;
    int64_t second = coreTime / kNanosecondsPerSecond;
    int64_t nanosecond = coreTime % kNanosecondsPerSecond;
    if (nanosecond < 0) {
        --second;
        nanosecond += kNanosecondsPerSecond;
    }
    if (!cache.valid || cache.second != second) {
        FormatTimeText(coreTime, cache.text);
        cache.second = second;
        cache.valid = true;
    }
    // Everything up to and with the '.' belongs to the second.
    constexpr int kSecondLength = kTimeTextLength - 6;
    std::memcpy(out, cache.text, kSecondLength);
    // The microseconds two digits at a time: this runs for every statement.
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    const auto microsecond = static_cast<uint32_t>(nanosecond / 1000);
    const uint32_t low = microsecond % 10000;
    std::memcpy(out + kSecondLength, kPairs + 2 * (microsecond / 10000), 2);
    std::memcpy(out + kSecondLength + 2, kPairs + 2 * (low / 100), 2);
    std::memcpy(out + kSecondLength + 4, kPairs + 2 * (low % 100), 2);
}

void FormatTimeText(int64_t coreTime, TimeTextCache& cache, char (&out)[kTimeTextLength + 1]) {
    PutTimeText(coreTime, cache, out);
    out[kTimeTextLength] = '\0';
}

}  // namespace zntv::log::internal
