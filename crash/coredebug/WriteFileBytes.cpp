/*
 * Reports success only when the file API succeeds and the count it hands back equals the requested
 * length.
 */
#include "crash/coredebug/WriteFileBytes.h"

#include "core/file/File.h"

namespace Corvanth::Debug {

bool WriteFileBytes(Corvanth::File::FileHandle* handle, const void* data, uint32_t length) {
    if (handle == nullptr)
        return false;
    uint32_t count = length;
    return Corvanth::File::Write(handle, data, &count) && count == length;
}

}  // namespace Corvanth::Debug
