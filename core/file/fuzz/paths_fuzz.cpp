// The path text functions with any buffer size, on paths with or without a
// terminator within their buffer. Every buffer is exactly as big as the size
// the function is given, so the sanitizers catch a read or write past it.
// Checks: outputs are terminated within their size; NormalizePath copies
// the path with '\' turned into '/'; AddTrailingSeparator leaves a separator
// at the end; the finders answer positions within the text.
//
// Input: a buffer size, a separator choice, whether the path is terminated
// and an offset (taken from the end), the second path (a string that ends at
// a lone '\'), then the path.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/file/Paths.h"

using namespace Corvanth::File;
using namespace Corvanth::Util;

namespace {

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// True when `buffer` holds a terminator within its first `size` bytes.
bool Terminated(const std::vector<char>& buffer, int size) {
    return size > 0 && std::memchr(buffer.data(), 0, static_cast<size_t>(size)) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int bufferSize = in.ConsumeIntegralInRange<int>(-1, 600);
    const char separator = in.PickValueInArray({'\0', '/', '\\'});
    const bool terminated = in.ConsumeBool();
    const int offset = in.ConsumeIntegral<int>();
    const std::string second = in.ConsumeRandomLengthString(256);
    const std::string path = in.ConsumeRemainingBytesAsString();
    const int room = bufferSize > 0 ? bufferSize : 0;
    std::vector<char> terminatedPath(path.begin(), path.end());
    terminatedPath.push_back('\0');
    const char* p = terminatedPath.data();
    const size_t length = std::strlen(p);

    // A failed check traps: the fuzzer reports it as a crash and saves the input.
    std::vector<char> out(static_cast<size_t>(room));
    NormalizePath(p, out.data(), bufferSize);
    if (room > 0) {
        const size_t n = std::min(length, static_cast<size_t>(room - 1));
        if (!Terminated(out, room) || std::strlen(out.data()) != n)
            __builtin_trap();
        for (size_t i = 0; i < n; ++i) {
            if (out[i] != (p[i] == '\\' ? '/' : p[i]))
                __builtin_trap();
        }
    }

    // The path in a buffer of `room` bytes: its start, terminated or cut off.
    std::vector<char> buffer(static_cast<size_t>(room));
    std::copy_n(p, std::min(length + (terminated ? 1 : 0), buffer.size()), buffer.begin());
    AddTrailingSeparator(buffer.data(), bufferSize, separator);
    if (room >= 2) {
        if (!Terminated(buffer, room))
            __builtin_trap();
        const size_t n = std::strlen(buffer.data());
        if (n == 0 || !IsSeparator(buffer[n - 1]) || (separator != '\0' && buffer[n - 1] != separator))
            __builtin_trap();
    }

    std::vector<char> joined(static_cast<size_t>(room));
    PathJoin(joined.data(), bufferSize, p, second.c_str());
    if (room > 0 && !Terminated(joined, room))
        __builtin_trap();

    std::vector<char> directory(static_cast<size_t>(room));
    std::vector<char> name(static_cast<size_t>(room / 2));
    SplitPath(p, directory.data(), room, name.data(), room / 2);
    if ((room > 0 && !Terminated(directory, room)) || (room / 2 > 0 && !Terminated(name, room / 2)))
        __builtin_trap();

    const char* end = p + length;
    const char* found[] = {FindFileName(p),
                           StrFindExtension(p),
                           StrFindExtensionText(p),
                           StrFindExtensionAt(p, offset),
                           StrFindSeparator(p, offset),
                           StrFindLastSeparator(p, offset)};
    for (const char* f : found) {
        if (f != nullptr && (f < p || f > end))
            __builtin_trap();
    }
    // The separator finders on the unterminated start of the path, limited to its buffer.
    if (!path.empty()) {
        std::vector<char> unterminated(path.begin(), path.end());
        const int limit = offset < static_cast<int>(path.size()) ? offset : static_cast<int>(path.size());
        StrFindSeparator(unterminated.data(), limit);
        StrFindLastSeparator(unterminated.data(), limit);
    }
    GetSeparator(p);
    HasInvalidNameChar(p);
    std::string copy = terminatedPath.data();
    RemoveTrailingSeparator(copy.data());
    return 0;
}
