// The record's time text, split out so that a fixed instant can be formatted.
// A pure function of its argument; any thread.
#pragma once

#include <cstdint>

namespace zntv::log::internal {

inline constexpr int kTimeTextLength = 26;

// Writes core time `coreTime` as "YYYY-MM-DD hh:mm:ss.uuuuuu" (UTC, microseconds
// truncated) and a terminator into `out`.
void FormatTimeText(int64_t coreTime, char (&out)[kTimeTextLength + 1]);

}  // namespace zntv::log::internal
