// The process-wide streaming context: the tables of the loaded manifest, the
// download servers, the random generator of the server choice and the callback
// that downloads manifests; and the questions the rest of streaming asks of the
// tables (which server a file comes from, how often a server may be retried,
// which files lie in a folder).
//
// Ownership: GetStreamingContext makes the one context on first use and
// DestroyStreamingContext frees it; the context owns its items, its random
// generator and its callback, and holds one reference on `servers`. Pointers
// into the tables (file items, transports, StreamedFileInfo texts) stay valid
// while the item exists and is not replaced.
//
// Threads: the tables carry no lock. They are filled on one thread before the
// streaming threads start; afterwards the fetching threads only read them and
// change a server's `chosenCount` and `active` (relaxed atomics). Setters and
// resets must not run while other threads read. `manifestDownload->cancelled`
// may be set from any thread (CancelManifestDownload). rand() is process-wide:
// the context seeds it with srand(time(NULL)) when it is made.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/net/ServerList.h"
#include "core/util/MD5.h"
#include "streaming/HttpCallback.h"
#include "streaming/ManifestItem.h"
#include "streaming/StorageId.h"

namespace Corvanth::Streaming {

// Draws for the server choice from the process-wide rand().
class ManifestRandomNumberGenerator {
  public:
    virtual ~ManifestRandomNumberGenerator() = default;
    // rand() % n; n must be above 0.
    virtual int Next(int n);
};

struct StreamingContext {
    StreamingContext();
    ~StreamingContext();
    StreamingContext(const StreamingContext&) = delete;
    StreamingContext& operator=(const StreamingContext&) = delete;

    int32_t manifestVersion = 0;  // of the last "version" line read
    std::map<std::string, Manifests::ServerItem> serverItems;
    std::map<std::string, Manifests::TimeslotItem> timeslotItems;
    std::map<std::string, Manifests::ServerPathItem> serverPathItems;
    std::map<std::string, Manifests::ParameterItem> parameterItems;
    std::map<std::string, Manifests::TransportItem> transportItems;
    std::map<Storage::StorageId, Manifests::FileItem> fileItems;
    std::vector<Util::MD5Digest> manifestDigests;  // one per text read, in reading order
    std::string manifestDigestText;                // GetManifestDigests' cache
    bool fallbackManifestUsed = false;
    URL::ServerList* servers = nullptr;  // one reference held
    std::string rootPath;                // file items join their names to it
    ManifestRandomNumberGenerator* random = nullptr;
    System_Streaming::HttpCallback* manifestDownload = nullptr;
    int includeDepth = 0;  // included manifests being read at the moment
};

// The context, made on first use (never null).
StreamingContext* GetStreamingContext();
// Frees the context when there is one; the next GetStreamingContext makes a new one.
void DestroyStreamingContext();
// Whether the manifest failed and the fallback copy was loaded instead.
bool IsUsingFallbackManifest();
// Sets the manifest download's `cancelled`: a running download ends, and every
// later one fails until the context is made anew.
void CancelManifestDownload(StreamingContext* context);

// Empties the tables, the digests and the version and resets the manifest
// download; `rootPath`, `servers`, `random` and `fallbackManifestUsed` stay.
void ResetManifest(StreamingContext* context);
// Text, received and result back to empty and 0, the timeout to 60000 ms.
void ResetManifestDownload(System_Streaming::HttpCallback* callback);
// Only the text and `received`: what a failed attempt resets.
void ClearManifestDownloadText(System_Streaming::HttpCallback* callback);
// Every server item's location into `servers`, in name order.
void AddManifestServers(StreamingContext* context);

// ---- Questions of the storage side ------------------------------------------------

// The server chosen for the file followed by its `path` and `name`; "" when the
// file is unknown or inactive.
std::string GetFileURL(StreamingContext* context, Storage::StorageId id);
// The location of a server drawn by its usage at the current time of day, from
// the named servers in their order (every server in name order when `names` is
// empty); only the first five with usage above 0 take part. "" when none has any.
std::string ChooseServer(StreamingContext* context, const std::vector<std::string>& names);
// The attempts per split part allowed by the first server (name order) whose
// location begins `url` (any case); 10 when none does or the file is unknown or inactive.
int32_t GetServerMaxRetry(StreamingContext* context, const char* url, Storage::StorageId id);
// Switches off every server whose location begins `url` and that may be switched
// off; nothing for an unknown or inactive file.
void DeactivateServersFor(StreamingContext* context, const char* url, Storage::StorageId id);

// ---- Enumerations ------------------------------------------------------------------

struct StreamedFileInfo {
    const char* localPath;  // the file item's texts
    const char* remotePath;
    int32_t flags;
    int64_t size;
};
// Answers false to stop the walk.
using StreamedFileCallback = bool (*)(void* userValue, const StreamedFileInfo* info);

// Active files of size not 0 in StorageId order; false when the callback stopped it.
bool ForEachStreamedFile(StreamingContext* context, StreamedFileCallback callback, void* userValue);
std::vector<StreamedFileInfo> ListStreamedFiles(StreamingContext* context);
// Local paths of the active files of size above 0.
std::vector<std::string> ListStreamedPaths(StreamingContext* context);
// Names of the active files of size above 0 that lie directly in `directory`
// (compared without case).
std::vector<std::string> ListDirectoryFiles(StreamingContext* context, const char* directory);
// The distinct folder parts below `directory`, each with its trailing separator
// ("a/", "a/c/"), of the active files of size not 0.
std::vector<std::string> ListSubdirectories(StreamingContext* context, const char* directory);
// The same on the context of GetStreamingContext.
bool ForEachStreamedFile(StreamedFileCallback callback, void* userValue);
std::vector<StreamedFileInfo> ListStreamedFiles();
std::vector<std::string> ListStreamedPaths();
std::vector<std::string> ListDirectoryFiles(const char* directory);
std::vector<std::string> ListSubdirectories(const char* directory);

// ---- The rest of the tables' surface ------------------------------------------------

// The MD5s of the texts read, 32 upper-case hex digits each, joined by ";";
// built once and kept until ResetManifest.
std::string GetManifestDigests(StreamingContext* context);
// "b,<bytes per second>" then ",<name>,<times chosen>,<0|1 active>" per server chosen.
std::string GetServerStatusText(StreamingContext* context);
std::string GetParameter(StreamingContext* context, const char* name);
void SetParameter(StreamingContext* context, const char* name, const char* value);
void SetParameterInt(StreamingContext* context, const char* name, int value);
void SetServerPath(StreamingContext* context, const char* name, const char* path);
void SetTransport(StreamingContext* context, const char* name, const Manifests::TransportItem& item);
// Also adds the location to `servers`.
void SetServer(StreamingContext* context, const char* name, const Manifests::ServerItem& item);
// Stores a copy; a transport or server path named like the item's `itemName`
// becomes its `transportItem` or `path`.
void SetFileItem(StreamingContext* context, Storage::StorageId id, const Manifests::FileItem& item);
// Rename what a known file refers to; nothing is resolved again.
void SetFileTransport(StreamingContext* context, const char* path, const char* transportName);
void SetFilePath(StreamingContext* context, const char* path, const char* serverPathName);
void RemoveFile(StreamingContext* context, Storage::StorageId id);
// The first file (StorageId order) whose `itemName` equals `text` without
// regard to case; null when it is inactive or there is none.
Manifests::FileItem* FindFileByKey(StreamingContext* context, const char* text);
void SetFileActive(StreamingContext* context, Storage::StorageId id, bool active);
// The file item only when it exists and is inactive.
Manifests::FileItem* GetInactiveFileItem(StreamingContext* context, Storage::StorageId id);
const Manifests::TransportItem* GetFileTransport(StreamingContext* context, Storage::StorageId id);
Manifests::TransportItem* FindTransport(StreamingContext* context, const char* name);
// A file without tags becomes active; one with tags only when every tag is in
// `tags` (exact comparison).
void ApplyTagFilter(Manifests::FileItem& file, const std::vector<std::string>& tags);
void ApplyTagFilterToAll(StreamingContext* context, const std::vector<std::string>& tags);

}  // namespace Corvanth::Streaming
