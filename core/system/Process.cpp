/*
 * Answers questions about the program's own bundle and arguments and about other processes, on top
 * of the platform layer's lookups. Text results are checked for a usable buffer first and then
 * pass through one bounded copy. The two searches walk the platform's list of running programs and
 * compare bundle paths or file names without regard to case. The argument list is built once, in
 * its constructor, and afterwards only read through pointers into its own buffer.
 */
#include "core/system/Process.h"

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string_view>

#include "core/base/Time.h"
#include "core/file/Paths.h"
#include "core/system/internal/LaunchServices.h"
#include "platform/Bundle.h"
#include "platform/ProcessTable.h"
#include "platform/Spawn.h"

namespace Corvanth::Process {

namespace {

// Bounded copy: at most size - 1 characters and a terminator.
void CopyBounded(char* out, int size, std::string_view text) {
    // Needs size >= 1: the callers refuse smaller sizes first, since size - 1 would turn into a
    // huge size_t at 0. With size 4, "abcdef" becomes "abc" and a terminator.
    size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    memcpy(out, text.data(), n);
    out[n] = '\0';
}

std::string_view FileNameOf(std::string_view path) {
    size_t at = path.find_last_of("/\\");
    return at == std::string_view::npos ? path : path.substr(at + 1);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (prefix.size() > text.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        // tolower is undefined for negative values other than EOF, so bytes above 0x7F must go
        // through unsigned char.
        if (tolower(static_cast<unsigned char>(text[i])) != tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

}  // namespace

bool GetBundlePath(char* buffer, int size) {
    if (!buffer || size <= 0)
        return false;
    std::string path = zn::platform::MainBundlePath();
    if (path.empty())
        return false;
    CopyBounded(buffer, size, path);
    return true;
}

bool GetBundleDirectory(char* buffer, int size) {
    if (!buffer || size <= 0)
        return false;
    // The full path goes into a scratch buffer, so the caller's buffer stays untouched when the
    // lookup fails.
    std::vector<char> work(static_cast<size_t>(size));
    if (!GetBundlePath(work.data(), size))
        return false;
    // The directory part, up to and including the last separator.
    std::string_view path(work.data());
    size_t at = path.find_last_of("/\\");
    // "/Apps/X.app" gives "/Apps/". A path without a separator gives an empty text and still true,
    // so callers that need a folder must test for the empty text too.
    CopyBounded(buffer, size, at == std::string_view::npos ? std::string_view() : path.substr(0, at + 1));
    return true;
}

pid_t GetCurrentProcessId() {
    return getpid();
}

bool ProcessExists(pid_t pid) {
    return zn::platform::ProcessAlive(pid);
}

bool GetProcessName(pid_t pid, char* buffer, int size) {
    zn::platform::ProcessStat st;
    if (!buffer || size <= 0 || !zn::platform::ReadProcessStat(pid, &st))
        return false;
    CopyBounded(buffer, size, st.command);
    return true;
}

int64_t GetProcessStartTime(pid_t pid) {
    int64_t seconds = zn::platform::ProcessStartUnixSeconds(pid);
    if (seconds <= 0)
        return 0;
    return Corvanth::Time::FromUnixTime(seconds);
}

bool IsProcessRunning(const char* pathOrName, bool byName) {
    if (!pathOrName)
        return false;
    std::vector<char> normalized(strlen(pathOrName) + 1);
    Corvanth::File::NormalizePath(pathOrName, normalized.data(), static_cast<int>(normalized.size()));
    const std::string given(normalized.data());
    for (const auto& p : zn::platform::ListRunningProcesses()) {
        const std::string& bundle = p.bundleLocation;
        // The bundle's name has to begin with the given text: "edit" finds "/Apps/Editor.app".
        if (byName && StartsWithNoCase(FileNameOf(bundle), given))
            return true;
        // The given path is the bundle or lies inside it.
        if (StartsWithNoCase(given, bundle) && (given.size() == bundle.size() || given[bundle.size()] == '/'))
            return true;
    }
    return false;
}

bool EnumerateProcessesByBundle(const char* bundleName, BundleCallback callback, void* data) {
    // The comparison runs opposite to the by-name search above: "Editor.app" matches a process
    // whose bundle file is "Editor", but "Edit" does not match "Editor.app".
    std::string_view name = bundleName ? bundleName : "";
    for (const auto& p : zn::platform::ListRunningProcesses()) {
        // As the system has always compared: the given name begins with the
        // process's bundle file name.
        if (!StartsWithNoCase(name, FileNameOf(p.bundleLocation)))
            continue;
        // A matching entry without a usable id ends the walk; callbacks already made for earlier
        // entries stand.
        if (p.pid <= 0)
            return false;
        if (callback)
            callback(p.bundleLocation.c_str(), p.pid, data);
    }
    return true;
}

ArgumentList::ArgumentList() {
    // Offsets are kept instead of pointers because buffer_ may reallocate while it grows.
    std::vector<size_t> offsets;
    auto append = [&](std::string_view arg) {
        offsets.push_back(buffer_.size());
        buffer_.insert(buffer_.end(), arg.begin(), arg.end());
        buffer_.push_back('\0');
    };
    for (const auto& arg : zn::platform::ProcessCommandLine(getpid())) {
        if (arg.starts_with("-psn_"))
            continue;
        append(arg);
    }
    if (!internal::LaunchServicesAvailable()) {
        std::string extra = ReadLaunchArguments();
        size_t start = 0;
        while (start <= extra.size()) {
            size_t end = extra.find('\n', start);
            if (end == std::string::npos)
                end = extra.size();
            // Empty lines add no argument: "a\n\nb" appends "a" and "b".
            if (end > start)
                append(std::string_view(extra).substr(start, end - start));
            start = end + 1;
        }
    }
    // Pointers are taken only now that buffer_ has its final size. For "app" and "x" the offsets
    // are 0 and 4, and with the closing null Count() is 2.
    for (size_t off : offsets)
        pointers_.push_back(buffer_.data() + off);
    pointers_.push_back(nullptr);
}

}  // namespace Corvanth::Process
