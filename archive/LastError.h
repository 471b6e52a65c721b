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

// Severity of the library's posted errors.
inline constexpr std::int32_t kPostSeverity = 4;

std::uint32_t SFileGetLastError();
void SFileSetLastError(std::uint32_t code);

}  // namespace Corvanth::Dunvex
