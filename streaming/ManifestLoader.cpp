/*
 * Brings a manifest's text from disk or from a server into the context's tables, with a local copy
 * to fall back on. LoadManifest drives LoadManifestInto, where ReadManifest picks the local or the
 * download path; both end in ManifestInfo::ReadDirectFileFromBuffer, and ResolveManifest runs once
 * reading has succeeded. The downloads of a context share its one callback, which holds the text,
 * the result and the cancel flag, so it must be reset before use and its text copied before
 * parsing.
 */
#include "streaming/ManifestLoader.h"

#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/debug/ThreadErrorState.h"
#include "core/file/File.h"
#include "core/util/MD5.h"
#include "core/util/NumberText.h"
#include "core/util/StringUtil.h"
#include "streaming/HttpCallback.h"
#include "streaming/ManifestInfo.h"
#include "streaming/StreamingSettings.h"
#include "streaming/internal/ManifestClock.h"

namespace Corvanth::Streaming {
namespace {

constexpr int32_t kSeverityFailure = 20;
constexpr int32_t kSeverityDownload = 21;
constexpr int kAttempts = 10;
// Doubled after each failed attempt: 100, 200, 400 and so on up to 51200 ms after the tenth,
// 102300 ms in all.
constexpr uint32_t kFirstPauseMs = 100;
constexpr int kDigestDigits = 32;
constexpr const char kHttpScheme[] = "http://";

void Post(int32_t code, int32_t severity, const char* format, auto... args) {
    char message[1024];
    Util::SNPrintf(message, format, args...);
    Debug::PostError(code, message, severity);
}

bool IsHttpUrl(const char* text) {
    return text && strncasecmp(text, kHttpScheme, sizeof kHttpScheme - 1) == 0;
}

// The lock covers only this look, so the answer can be out of date once another thread changes the
// list.
bool HasServers(URL::ServerList* list) {
    list->Lock();
    const bool any = !list->Servers().empty();
    list->Unlock();
    return any;
}

}  // namespace

bool LoadManifest(const char* manifest, const char* root, const char* fallback) {
    StreamingContext* context = GetStreamingContext();
    if (!manifest)
        return true;
    bool ok = LoadManifestInto(context, manifest, root, false);
    if (!ok) {
        // A failed load may have filled part of the tables; without the reset those items would
        // mix with the fallback's.
        ResetManifest(context);
        if (fallback)
            ok = LoadManifestInto(context, fallback, root, true);
    } else if (fallback) {
        WriteManifest(context, fallback);  // a cache: the load stands without it
    }
    return ok;
}

bool LoadManifestInto(StreamingContext* context, const char* manifest, const char* root, bool isFallback) {
    if (!manifest)
        return true;
    if (root)
        context->rootPath = root;
    // Resolving is skipped after a failed read, so it does not work on half-filled tables.
    const bool ok = ReadManifest(context, manifest) && ResolveManifest(context);
    if (ok && isFallback)
        context->fallbackManifestUsed = true;
    return ok;
}

bool ReadManifest(StreamingContext* context, const char* pathOrUrl) {
    if (IsHttpUrl(pathOrUrl))
        return ReadRemoteManifest(context, pathOrUrl);
    return Manifests::ReadDirectFile(context, pathOrUrl);
}

bool ReadRemoteManifest(StreamingContext* context, const char* url) {
    URL::RemoteFile remote(url);
    return FileManifest::ReadIndirectFile(context, remote.servers, remote.path.c_str());
}

bool ReadPartialManifest(StreamingContext* context, const char* value) {
    // The list is looked at again after AddManifestServers. If it is still empty the value is
    // tried as a URL, and should that fail it is still asked for by name below.
    if (!HasServers(context->servers)) {
        AddManifestServers(context);
        if (!HasServers(context->servers) && ReadRemoteManifest(context, value))
            return true;
    }
    return FileManifest::ReadIndirectFile(context, context->servers, value);
}

bool ValidateMD5(const char* name, const char* data, size_t length) {
    const char* text = name ? name : "";
    const char* fileName = text;
    // Finds the part after the last slash of either kind, so a dash in a folder name is not taken
    // for the start of the digits: "a-b/list.txt" is searched as "list.txt".
    for (const char* c = text; *c; ++c) {
        if (*c == '/' || *c == '\\')
            fileName = c + 1;
    }
    const char* dash = std::strrchr(fileName, '-');
    // At least 32 characters, not exactly, because an extension may follow; the first 32 are the
    // ones compared.
    if (dash && std::strlen(dash + 1) >= kDigestDigits) {
        // Digits that are not hex count as 0, so a name of 32 other characters fails.
        uint8_t expected[16];
        Util::HexToDigest(expected, dash + 1);
        const Util::MD5Digest actual = Util::MD5::Digest(data, length);
        return std::memcmp(expected, actual.data(), sizeof expected) == 0;
    }
    Post(0, kSeverityFailure, "%s - Warning, failed to find MD5 from %s", "ValidateMD5", text);
    return true;
}

namespace Manifests {

bool ReadDirectFile(StreamingContext* context, const char* path) {
    File::FileHandle* handle = nullptr;
    if (!File::Open(path, File::OpenFlag::ReadExisting, &handle)) {
        Post(0, kSeverityFailure, "Manifests::ReadDirectFile - LoadFile failed");
        return false;
    }
    char* buffer = nullptr;
    uint32_t length = 0;
    const bool read = File::ReadWholeFile(handle, &buffer, &length);
    // Closed before the result is looked at, so a failed read does not leave the handle open.
    File::Close(handle);
    if (!read) {
        Post(0, kSeverityFailure, "Manifests::ReadDirectFile - LoadFile failed");
        return false;
    }
    const bool ok = ManifestInfo::ReadDirectFileFromBuffer(context, buffer, static_cast<int>(length));
    // The buffer belongs to this function and goes away here, so nothing in the tables may point
    // into it.
    std::free(buffer);
    if (!ok)
        Post(0, kSeverityFailure, "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed");
    return ok;
}

}  // namespace Manifests

namespace FileManifest {

bool ReadIndirectFile(StreamingContext* context, URL::ServerList* servers, const char* name) {
    System_Streaming::HttpCallback* callback = context->manifestDownload;
    if (callback->cancelled.load())
        return false;
    ResetManifestDownload(callback);

    uint32_t pauseMs = kFirstPauseMs;
    bool downloaded = false;
    for (int attempt = 0; attempt < kAttempts && !downloaded; ++attempt) {
        if (System_Streaming::DownloadFromServers(servers, name, callback, GetServerWaitMs())) {
            // A cancel during the download ends the whole loop, with no pause and no further
            // attempt.
            if (callback->cancelled.load()) {
                Post(0, kSeverityFailure, "FileManifest::ReadIndirectFile - DownloadURL canceled");
                return false;
            }
            if (callback->result != 0) {
                Post(callback->result, kSeverityDownload, "%s - HTTP Download failed for %s. Error Code: %d",
                     "ReadIndirectFile", name, callback->result);
            } else if (ValidateMD5(name, callback->text.data(), callback->text.size())) {
                downloaded = true;
                break;
            } else {
                Post(0, kSeverityFailure, "%s - MD5 validation failed for %s", "ReadIndirectFile", name);
            }
        }
        // Drops the rejected or partial text, so that the next attempt starts from an empty one.
        ClearManifestDownloadText(callback);
        // A slow server gets more time on each try: three timeouts in a row make the limit eight
        // times as long.
        if (callback->result == URL::DOWNLOAD_TIMEOUT)
            callback->SetTimeoutMs(callback->TimeoutMs() * 2);
        internal::ManifestPause(pauseMs);
        pauseMs *= 2;
    }

    if (!downloaded) {
        if (callback->result != 0)
            Post(callback->result, kSeverityFailure,
                 "FileManifest::ReadIndirectFile - DownloadURL failed - %s", name);
        else
            Post(0, kSeverityFailure, "FileManifest::ReadIndirectFile - DownloadURL failed with no error");
        return false;
    }
    // Includes in the text download through the same callback: read a copy.
    std::vector<char> text(callback->text.begin(), callback->text.end());
    // The line reader works on NUL-terminated text. The NUL is not counted in the length passed
    // on.
    text.push_back('\0');
    return ManifestInfo::ReadDirectFileFromBuffer(context, text.data(), static_cast<int>(text.size() - 1));
}

}  // namespace FileManifest

}  // namespace Corvanth::Streaming
