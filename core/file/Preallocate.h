// File preallocation: reserving a file's size before it is written. The fast way
// (the super-user's space reservation) works on the Posix layer's descriptor;
// the slow way writes zero blocks through the stack below the streaming layer.
//
// Threads: any thread; one handle from one thread at a time.
#pragma once

#include <cstdint>

#include "core/file/FileHandle.h"

namespace Corvanth::File {

// Values of PreallocateRequest's `status`.
namespace PreallocateStatus {
inline constexpr uint32_t Created = 1;
inline constexpr uint32_t SizeReached = 3;
inline constexpr uint32_t Reserved = 4;  // by PreallocateFast
inline constexpr uint32_t Cancelled = 5;
}  // namespace PreallocateStatus

// A preallocation request.
struct PreallocateRequest {
    uint64_t size;                                       // wanted file size
    uint32_t status;                                     // a PreallocateStatus
    bool (*progress)(uint64_t newSize, void* userData);  // optional; false cancels the slow way
    void* userData;
    int32_t blockSize;  // bytes per step of the slow way; 1,000,000 on creation
    uint32_t reserved;
};

void InitPreallocateRequest(PreallocateRequest* request);
// OpenFlag::PreallocateFast in `flags`: the fast way (open through the file
// stack, PreallocateFast, close); OpenFlag::PreallocateSlow when that did not
// succeed: the slow way (open below the streaming layer, PreallocateSlow,
// close). False with neither.
bool Preallocate(const char* path, uint32_t flags, PreallocateRequest* request);
// Reserves and sizes the file; only the super-user may (false at once, nothing
// posted, otherwise).
bool PreallocateFast(FileHandle* handle, PreallocateRequest* request);
// Writes zero blocks up to the request's size (or truncates a larger file), on
// the global stack below the streaming layer.
bool PreallocateSlow(FileHandle* handle, PreallocateRequest* request);

}  // namespace Corvanth::File
