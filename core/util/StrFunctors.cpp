/*
 * Settles null and identical pointers before calling the C library's comparisons, which need real
 * strings. Equality rejects two nulls, while the orderings treat them as equivalent.
 */
#include "core/util/StrFunctors.h"

#include <strings.h>

#include <cstring>

namespace Corvanth::Util {

bool StrEqual(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

bool StrEqualNoCase(const char* a, const char* b) {
    return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

bool StrLess(const char* a, const char* b) {
    // Also covers two nulls, so at most one side is null below. A key must never be less than
    // itself, or ordered containers break.
    if (a == b) {
        return false;
    }
    if (a == nullptr) {
        return true;
    }
    if (b == nullptr) {
        return false;
    }
    return std::strcmp(a, b) < 0;
}

bool StrLessNoCase(const char* a, const char* b) {
    if (a == b) {
        return false;
    }
    if (a == nullptr) {
        return true;
    }
    if (b == nullptr) {
        return false;
    }
    return strcasecmp(a, b) < 0;
}

int StrCompare(const char* a, const char* b) {
    if (a == b) {
        return 0;
    }
    if (a == nullptr) {
        return -1;
    }
    if (b == nullptr) {
        return 1;
    }
    // Only the sign has meaning; the magnitude is up to the library.
    return std::strcmp(a, b);
}

int StrCompareNoCase(const char* a, const char* b) {
    if (a == b) {
        return 0;
    }
    if (a == nullptr) {
        return -1;
    }
    if (b == nullptr) {
        return 1;
    }
    return strcasecmp(a, b);
}

}  // namespace Corvanth::Util
