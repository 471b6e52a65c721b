// Formatted printing: the core's one formatted-print primitive. Every bounded
// formatted print of the core goes through StrVPrintf.
//
// StrVPrintf accepts the "%I64" length modifier of other platforms as "%ll".
// The caller owns every buffer. It may be called from any thread.
#pragma once

#include <cstdarg>

namespace Corvanth::Util {

// Formats `format` with `args` into `buffer` of `size` bytes, always
// terminated when size > 0, and returns the length the full output would have
// had (so a 1-byte buffer gets only the NUL). Every "%I64" of the format,
// wherever it stands, is read as "%ll"; formats are cut at 2047 characters.
// A null format gives "" and 0.
int StrVPrintf(char* buffer, int size, const char* format, va_list args);

}  // namespace Corvanth::Util
