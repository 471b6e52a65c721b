// Named shared-memory segments with a cross-process lock word.
//
// A segment is one POSIX shared-memory object laid out as a header (264 bytes
// rounded up to the page size, whose first 32-bit word is the lock word) and a
// data area after it. Every process of the same user that creates a segment of
// the same name maps the same object; an object owned by another user is
// refused. A segment belongs to the process that created it and is used by one
// thread at a time (its user guards it); `Destroy` unmaps it but never unlinks
// the object, which the last process attached removes with `shm_unlink`.
//
// `SharedMemoryLock` takes the lock word for a process id and gives it back
// when it goes out of scope; a holder whose process has died is replaced.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Corvanth::Memory {

// Header bytes the segment's users need (the lock word and 65 words of theirs);
// the header occupies this rounded up to the page size.
inline constexpr size_t kSharedMemoryHeaderBytes = 264;

// Writes the segment name for `path` and `number` into `name` (33 bytes): 32
// upper-case hexadecimal digits of the MD5 of the path, lower-cased and with
// unified separators, followed by the number in decimal. Paths that differ in
// letter case or in '\\' against '/' give the same name. Always true.
bool GetSharedMemoryName(const char* path, int number, char* name);

class SharedMemorySegment {
  public:
    // Opens the segment `name` (the shared-memory object "/" + name, created
    // with mode 0600 when missing) with room for `dataSize` bytes of data and
    // maps it. Null when the object cannot be opened, belongs to another user,
    // or cannot be mapped; nothing is left open or mapped then. An existing
    // object is grown when it is smaller, never shrunk.
    static SharedMemorySegment* Create(const char* name, size_t dataSize);
    // Unmaps and closes the segment and frees it. Null does nothing.
    static void Destroy(SharedMemorySegment* segment);

    const char* Name() const { return name_.c_str(); }
    size_t DataSize() const { return dataSize_; }
    // The data area (`DataSize` bytes, mapped up to the next page boundary).
    void* Data() const { return data_; }
    // The header; its first 32-bit word is the lock word.
    void* Header() const { return header_; }
    static size_t HeaderSize();

    SharedMemorySegment(const SharedMemorySegment&) = delete;
    SharedMemorySegment& operator=(const SharedMemorySegment&) = delete;

  private:
    SharedMemorySegment() = default;
    ~SharedMemorySegment();

    std::string name_;
    size_t dataSize_ = 0;
    int fd_ = -1;
    void* data_ = nullptr;  // null = not mapped
    size_t dataMapped_ = 0;
    void* header_ = nullptr;  // null = not mapped
};

// Holds the segment's lock word for `processId` while it lives. Taking it
// spins, yielding the processor between tries; the word of a holder whose
// process no longer exists is taken over. The holder (a pointer to the
// segment pointer) must stay valid, and the segment mapped, until the lock goes.
class SharedMemoryLock {
  public:
    SharedMemoryLock(pid_t processId, SharedMemorySegment** holder);
    ~SharedMemoryLock();
    SharedMemoryLock(const SharedMemoryLock&) = delete;
    SharedMemoryLock& operator=(const SharedMemoryLock&) = delete;

  private:
    uint32_t* Word() const;

    pid_t processId_;
    SharedMemorySegment** holder_;
};

}  // namespace Corvanth::Memory
