// The archive library's last-error word and its error codes.
//
// One process-wide 32-bit value, not one per thread: a failing call overwrites
// it, and after concurrent failures it holds one of their codes. Any thread may
// read or set it; no lock is taken (the word itself is atomic).
#pragma once

#include <cstdint>

namespace Corvanth::Dunvex {

// An archive that could be read but is not authentic.
inline constexpr std::uint32_t kErrorNotAuthenticated = 1244;

// Severity of the errors the archive library posts to the thread's record.
inline constexpr std::int32_t kArchiveErrorSeverity = 4;

std::uint32_t SFileGetLastError();
void SFileSetLastError(std::uint32_t code);

}  // namespace Corvanth::Dunvex
