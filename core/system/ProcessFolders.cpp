#include <sys/stat.h>

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base/Time.h"
#include "core/file/File.h"
#include "core/file/Paths.h"
#include "core/system/Process.h"
#include "core/system/internal/LaunchServices.h"
#include "core/thread/Lock.h"
#include "core/util/StringUtil.h"
#include "platform/Folders.h"

namespace Corvanth::Process {

void AppendAssertionLog(const char* line) {
    char path[512];
    if (line == nullptr || !GetBundleDirectory(path, sizeof path))
        return;
    Util::StrAppend(path, "Errors", sizeof path);
    File::CreateDirectory(path, true);
    Util::StrAppend(path, "/Assert.log", sizeof path);
    char logPath[sizeof path];
    File::NormalizePath(path, logPath, sizeof logPath);
    if (FILE* log = std::fopen(logPath, "a")) {
        std::fputs(line, log);
        std::fclose(log);
    }
}

namespace {

constexpr int kFolderBuffer = 1024;
constexpr int kTempFolderTries = 3;

bool CopyOut(const std::string& path, char* out, int size) {
    if (path.empty() || !out || size <= 0)
        return false;
    snprintf(out, static_cast<size_t>(size), "%s", path.c_str());
    return true;
}

// The temporary-name generator: one per process, seeded on first use with the
// millisecond tick. Callers on several threads share it, so it is locked.
constinit Corvanth::Lock::LazyMutex gNameMutex;
constinit uint32_t gNameState = 0;
constinit bool gNameSeeded = false;

uint32_t NextTempNumber() {
    Corvanth::Lock::ScopedLock lock(Corvanth::Lock::GetLazyMutex(&gNameMutex));
    if (!gNameSeeded) {
        gNameState = Corvanth::Time::MillisecondsSinceBoot();
        gNameSeeded = true;
    }
    uint32_t first = gNameState * 1103515245u + 12345u;
    uint32_t second = first * 1103515245u + 12345u;
    gNameState = second;
    return (first & 0xFFFF0000u) | (second >> 16);
}

}  // namespace

namespace internal {

void SeedTempNameGenerator(uint32_t seed) {
    Corvanth::Lock::ScopedLock lock(Corvanth::Lock::GetLazyMutex(&gNameMutex));
    gNameState = seed;
    gNameSeeded = true;
}

std::string LaunchArgumentsFolder() {
    return zn::platform::GetFolder(zn::platform::Folder::Temporary, true);
}

}  // namespace internal

bool GetSharedDataFolder(char* buffer, int size) {
    if (!buffer || size < kFolderBuffer)
        return false;
    std::string users = zn::platform::GetFolder(zn::platform::Folder::Users, false);
    return !users.empty() && CopyOut(users + "/Shared", buffer, size);
}

bool GetUserLibraryFolder(char* buffer) {
    return CopyOut(zn::platform::GetFolder(zn::platform::Folder::UserLibrary, false), buffer, kFolderBuffer);
}

bool GetChewableFolder(char* buffer, int size) {
    if (!buffer || size < kFolderBuffer)
        return false;
    return CopyOut(zn::platform::GetFolder(zn::platform::Folder::Scratch, true), buffer, size);
}

bool CreateTempFolder(const char* prefix, char* out, int size) {
    // The prefix is one plain name: with a separator it could lead out of the
    // scratch folder ("../x"), so it is refused, like ".." itself, before
    // anything is made.
    if (prefix && (std::strchr(prefix, '/') || std::strcmp(prefix, "..") == 0))
        return false;
    char base[kFolderBuffer];
    if (!GetChewableFolder(base, sizeof base))
        return false;
    const std::string parent = std::string(base) + "/Corvanth";
    Corvanth::File::CreateDirectory(parent.c_str(), true);
    for (int attempt = 0; attempt < kTempFolderTries; ++attempt) {
        char name[256];
        snprintf(name, sizeof name, "%s_%08X", prefix ? prefix : "Temp", NextTempNumber());
        const std::string path = parent + "/" + name;
        // The folder must be new: one that already exists (perhaps made in
        // advance under a name that can be guessed) is never taken over.
        if (mkdir(path.c_str(), 0700) == 0)
            return CopyOut(path, out, size);
    }
    return false;
}

bool CreateTempFile(const char* folder, const char* prefix, char* out) {
    if (!out)
        return false;
    std::string pattern = folder ? folder : "";
    if (pattern.empty() || pattern.back() != '/')
        pattern += '/';
    pattern += prefix ? prefix : "";
    pattern += "XXXXXXXX";
    snprintf(out, 1023, "%s", pattern.c_str());  // at most 1022 characters
    int fd = mkstemp(out);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

}  // namespace Corvanth::Process
