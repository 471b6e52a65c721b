// The record's time text, split out so that a fixed instant can be formatted.
// Pure functions of their arguments apart from CurrentCoreTime; any thread.
#pragma once

#include <cstdint>

namespace zntv::log::internal {

inline constexpr int kTimeTextLength = 26;

// Nanoseconds since 2000-01-01 00:00:00 UTC, now.
int64_t CurrentCoreTime();

// Writes "YYYY-MM-DD hh:mm:ss.uuuuuu" (UTC, microseconds truncated) and a
// terminator into `out`.
void FormatTimeText(int64_t coreTime, char (&out)[kTimeTextLength + 1]);

}  // namespace zntv::log::internal
