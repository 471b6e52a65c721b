/*
 * Leaves the handle untouched: the call neither reads nor moves it.
 */
#include "archive/CacheBackup.h"

namespace Corvanth::Dunvex {

bool ReplayCacheBackup(HSFILE) {
    return false;
}

}  // namespace Corvanth::Dunvex
