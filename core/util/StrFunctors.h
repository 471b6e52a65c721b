// Null-tolerant comparisons and hashes of NUL-terminated strings, for containers
// keyed by `const char*`.
//
// Each exists as a free function in Corvanth::Util and as a function object of
// the same name in Corvanth::Util::Functor, for example
//   std::unordered_map<const char*, T, Functor::StrHash, Functor::StrEqual>
//   std::map<const char*, T, Functor::StrLess>
// Hashes and equalities are paired so that equal keys hash alike: StrHash with
// StrEqual, StrHashNoCase with StrEqualNoCase. Case folding is the C locale's.
// The container owns nothing: the strings must outlive it. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util/Hash.h"

namespace Corvanth::Util {

// True when both are non-null and equal byte for byte (two nulls are not equal).
bool StrEqual(const char* a, const char* b);
// True when both are non-null and equal ignoring case.
bool StrEqualNoCase(const char* a, const char* b);
// Strict order: null before everything, then strcmp (strcasecmp for NoCase).
bool StrLess(const char* a, const char* b);
bool StrLessNoCase(const char* a, const char* b);
// 0 for the same pointer, -1 when only a is null, 1 when only b is null, else the
// sign-carrying result of strcmp (strcasecmp for NoCase).
int StrCompare(const char* a, const char* b);
int StrCompareNoCase(const char* a, const char* b);
// FNV-1a 32 of the string, the NoCase form upper-casing each byte.
inline std::uint32_t StrHash(const char* text) {
    return HashFnv1a32(text);
}
inline std::uint32_t StrHashNoCase(const char* text) {
    return HashFnv1a32NoCase(text);
}
// An integer key is its own hash.
template <typename Int>
constexpr std::size_t IntHash(Int key) {
    return static_cast<std::size_t>(key);
}

namespace Functor {

struct StrEqual {
    bool operator()(const char* a, const char* b) const { return Util::StrEqual(a, b); }
};
struct StrEqualNoCase {
    bool operator()(const char* a, const char* b) const { return Util::StrEqualNoCase(a, b); }
};
struct StrLess {
    bool operator()(const char* a, const char* b) const { return Util::StrLess(a, b); }
};
struct StrLessNoCase {
    bool operator()(const char* a, const char* b) const { return Util::StrLessNoCase(a, b); }
};
struct StrCompare {
    int operator()(const char* a, const char* b) const { return Util::StrCompare(a, b); }
};
struct StrCompareNoCase {
    int operator()(const char* a, const char* b) const { return Util::StrCompareNoCase(a, b); }
};
struct StrHash {
    std::size_t operator()(const char* text) const { return Util::StrHash(text); }
};
struct StrHashNoCase {
    std::size_t operator()(const char* text) const { return Util::StrHashNoCase(text); }
};
struct IntHash {
    template <typename Int>
    constexpr std::size_t operator()(Int key) const {
        return Util::IntHash(key);
    }
};

}  // namespace Functor
}  // namespace Corvanth::Util
