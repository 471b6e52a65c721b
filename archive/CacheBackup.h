// The write-cache backup kept beside a modified archive: replaying it restores
// the header and tail that a commit cut short. Replaying is not built yet: no
// archive file has a backup to replay, so the answer is always false.
//
// Any thread may call it with a file it holds.
#pragma once

#include "archive/IOStack.h"

namespace Corvanth::Dunvex {

// True when a backup was found and replayed into the archive file.
bool ReplayCacheBackup(HSFILE file);

}  // namespace Corvanth::Dunvex
