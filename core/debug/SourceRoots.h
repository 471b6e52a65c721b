// The source-root pool: the path prefixes that assertion reports strip from
// source file names. Registration happens at start-up, before threads that
// report assertions run; matching may be called from any thread after that.
#pragma once

namespace Corvanth::Debug {

// 1024 bytes of NUL-separated path prefixes, filled from the start.
inline constexpr int kSourceRootPoolSize = 1024;

// Bytes still free in the pool.
int SourceRootPoolRoom();
// Appends the first `length` characters of `prefix` and a terminator; false
// (and nothing written) when that does not fit or length <= 0.
bool AddSourceRootPrefix(const char* prefix, int length);
// Length of the first registered prefix that `path` begins with, compared
// without regard to case; 0 when none does.
int MatchSourceRootPrefix(const char* path);

}  // namespace Corvanth::Debug
