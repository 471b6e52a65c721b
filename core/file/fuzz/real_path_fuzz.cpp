// GetRealPath without link resolution on any text, relative or absolute, into
// a buffer of any size that is exactly as big as the size it is given, so the
// sanitizers catch a write past it. Checks: a success is terminated within the
// buffer, absolute, and holds no "." or ".." component (every one was folded,
// and a ".." at the root stays there); a failure leaves the empty text.
//
// Input: a buffer size (taken from the end), then the path.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/file/File.h"

namespace {

bool HasDotComponent(std::string_view path) {
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view name = path.substr(at, end - at);
        if (name == "." || name == "..")
            return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int bufferSize = in.ConsumeIntegralInRange<int>(0, 600);
    const std::string path = in.ConsumeRemainingBytesAsString();
    std::vector<char> terminated(path.begin(), path.end());
    terminated.push_back('\0');

    // A failed check traps: the fuzzer reports it as a crash and saves the input.
    std::vector<char> out(static_cast<size_t>(bufferSize), 'x');
    const bool ok =
        Corvanth::File::GetRealPath(terminated.data(), out.data(), static_cast<uint32_t>(bufferSize), false);
    if (bufferSize == 0)
        return 0;
    if (std::memchr(out.data(), 0, out.size()) == nullptr)
        __builtin_trap();
    const std::string_view result(out.data());
    if (!ok) {
        if (!result.empty())
            __builtin_trap();
        return 0;
    }
    if (result.empty() || (result[0] != '/' && result[0] != '\\') || HasDotComponent(result))
        __builtin_trap();
    return 0;
}
