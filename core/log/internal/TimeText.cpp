#include "core/log/internal/TimeText.h"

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

}  // namespace zntv::log::internal
