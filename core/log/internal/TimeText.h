// The record's time text, split out so that a fixed instant can be formatted.
// `FormatTimeText` is a pure function of its argument; the cached form keeps
// its state in a cache the caller owns (one per thread). Any thread.
#pragma once

#include <cstdint>

namespace zntv::log::internal {

inline constexpr int kTimeTextLength = 26;

// Writes core time `coreTime` as "YYYY-MM-DD hh:mm:ss.uuuuuu" (UTC, microseconds
// truncated) and a terminator into `out`.
void FormatTimeText(int64_t coreTime, char (&out)[kTimeTextLength + 1]);

// The last whole second a thread formatted. The calendar conversion takes the
// C library's time-zone lock, which all logging threads would meet on every
// statement; within one second only the microseconds change.
struct TimeTextCache {
    bool valid = false;
    int64_t second = 0;  // core time divided by 10^9, rounded down
    char text[kTimeTextLength + 1] = {};
};

// The same text as FormatTimeText, converting the calendar only when the
// second differs from the one in `cache`.
void FormatTimeText(int64_t coreTime, TimeTextCache& cache, char (&out)[kTimeTextLength + 1]);
// The same, as exactly kTimeTextLength characters at `out` with no terminator.
void PutTimeText(int64_t coreTime, TimeTextCache& cache, char* out);

}  // namespace zntv::log::internal
