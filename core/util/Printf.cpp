#include "core/util/Printf.h"

#include <cstdio>
#include <cstring>

namespace Corvanth::Util {

namespace {

constexpr int kWorkSize = 2048;

// Copies `format` into `work` with every "%I64" turned into "%ll", cut to the
// work buffer.
void RewriteFormat(const char* format, char (&work)[kWorkSize]) {
    int out = 0;
    for (const char* p = format; *p != '\0' && out < kWorkSize - 1;) {
        if (std::strncmp(p, "%I64", 4) == 0) {
            static constexpr char kLl[] = "%ll";
            for (int i = 0; i < 3 && out < kWorkSize - 1; ++i)
                work[out++] = kLl[i];
            p += 4;
        } else {
            work[out++] = *p++;
        }
    }
    work[out] = '\0';
}

}  // namespace

int StrVPrintf(char* buffer, int size, const char* format, va_list args) {
    if (buffer == nullptr || size < 0)
        size = 0;
    if (format == nullptr) {
        if (size > 0)
            buffer[0] = '\0';
        return 0;
    }
    char work[kWorkSize];
    RewriteFormat(format, work);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::vsnprintf(size > 0 ? buffer : nullptr, static_cast<size_t>(size), work, args);
#pragma GCC diagnostic pop
    if (size > 0) {
        buffer[size - 1] = '\0';
        if (n < 0)
            buffer[0] = '\0';  // an encoding error leaves no defined text
    }
    return n;
}

}  // namespace Corvanth::Util
