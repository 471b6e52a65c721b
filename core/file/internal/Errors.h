// How the file layer reports failures: the calling thread's error code (a
// FileError), its system error number and a posted message (severity 1). One
// place, so the file layer's code reads the same whatever records the state.
#pragma once

#include "core/file/FileError.h"

namespace Corvanth::File::internal {

// Sets the thread's last error code.
void SetCode(FileError code);
// Sets the thread's system error number.
void SetSystemError(int error);
// Sets the code, and posts `format` (one "%d" for `error`, then one "%s" for
// `path`, each optional) formatted into 1024 bytes with the same code.
void Post(FileError code, const char* format, int error, const char* path);

}  // namespace Corvanth::File::internal
