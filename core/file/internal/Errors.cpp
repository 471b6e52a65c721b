#include "core/file/internal/Errors.h"

#include <cstdio>
#include <cstring>

#include "core/debug/ThreadErrorState.h"

namespace Corvanth::File::internal {

void SetCode(FileError code) {
    Debug::SetLastError(code);
}

void SetSystemError(int error) {
    Debug::SetSystemErrorCode(error);
}

void Post(FileError code, const char* format, int error, const char* path) {
    char message[1024];
    if (path == nullptr) {
        path = "";
    }
    // The formats carry either "%d" then "%s", only "%s", or nothing.
    const char* d = std::strstr(format, "%d");
    const char* s = std::strstr(format, "%s");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (d != nullptr && s != nullptr) {
        std::snprintf(message, sizeof message, format, error, path);
    } else if (s != nullptr) {
        std::snprintf(message, sizeof message, format, path);
    } else {
        std::snprintf(message, sizeof message, "%s", format);
    }
#pragma GCC diagnostic pop
    SetCode(code);
    Debug::PostError(code, message, 1);
}

}  // namespace Corvanth::File::internal
