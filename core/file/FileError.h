// The codes the file layer leaves in the calling thread's error code (with its
// system error number and a posted message; core/debug/ThreadErrorState.h).
// The per-thread error state is the boundary of the flat file API: these values
// are what callers and stored results compare, so they never change.
#pragma once

namespace Corvanth::File {

enum FileError : int {
    // Open: the path is missing or a directory; Copy: the source could not be opened.
    kFileNotFound = 2,
    // Open: open() or the exclusive lock failed; Copy: the target could not be created.
    kFileOpenFailed = 4,
    // Write: the system wrote nothing.
    kFileNothingWritten = 6,
    // Read: the end of the file was reached (the read still succeeds).
    kFileEndOfFile = 7,
    // A bad argument, or a failed call that has no more precise code.
    kFileFailed = 8,
    // Not done: slot 3 (no operation), PreallocateSlow failed or was cancelled.
    kFileNotDone = 9,
    // SetFileSize or Seek: no space left on the device.
    kFileDiskFull = 11,
    // A system call failed: this plus its errno value (FileErrorFromErrno).
    kFileSystemError = 100,
};

// The code of a system call's failure with `error` (an errno value).
constexpr FileError FileErrorFromErrno(int error) {
    return static_cast<FileError>(kFileSystemError + error);
}

}  // namespace Corvanth::File
