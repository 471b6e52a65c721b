#include "core/log/internal/TimeText.h"

#include <time.h>

#include <cstdio>

namespace zntv::log::internal {

namespace {
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kUnixSecondsAt2000 = 946684800;
}  // namespace

int64_t CurrentCoreTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<int64_t>(now.tv_sec) - kUnixSecondsAt2000) * kNanosPerSecond + now.tv_nsec;
}

void FormatTimeText(int64_t coreTime, char (&out)[kTimeTextLength + 1]) {
    int64_t nanos = coreTime % kNanosPerSecond;
    if (nanos < 0)
        nanos += kNanosPerSecond;
    const int64_t unixSeconds = (coreTime - nanos) / kNanosPerSecond + kUnixSecondsAt2000;
    const time_t seconds = static_cast<time_t>(unixSeconds);
    tm fields{};
    gmtime_r(&seconds, &fields);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06d", fields.tm_year + 1900,
                  fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                  static_cast<int>(nanos / 1000));
    for (int i = 0; i < kTimeTextLength; ++i)
        out[i] = text[i];
    out[kTimeTextLength] = '\0';
}

}  // namespace zntv::log::internal
