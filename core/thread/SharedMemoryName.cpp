/*
 * Normalises the path, appends the number and hashes the result, so the name has a fixed size.
 */
#include <array>
#include <cstdint>

#include "core/thread/SharedMemory.h"
#include "core/util/MD5.h"
#include "core/util/NumberText.h"
#include "core/util/StringUtil.h"
#include "core/util/UnifySeparators.h"

namespace Corvanth::Memory {

bool GetSharedMemoryName(const char* path, int number, char* name) {
    constexpr int kWork = 1024;
    char work[kWork];
    Util::StrCopy(work, path, kWork);
    for (char* p = work; *p; ++p) {
        // Only ASCII letters are lowered; other bytes stay as they are, whatever the locale.
        if (*p >= 'A' && *p <= 'Z') {
            *p = static_cast<char>(*p - 'A' + 'a');
        }
    }
    Util::UnifySeparators(work, work, kWork);
    Util::ToForwardSlashes(work, work, kWork);
    char text[kWork];
    Util::StrPrintf(text, "%s%d", work, number);
    Util::MD5Digest digest = Util::MD5::DigestString(text);
    // 16 digest bytes give 32 digits, plus the terminator.
    Util::DigestToHex(digest.data(), name, 33);
    return true;
}

}  // namespace Corvanth::Memory
