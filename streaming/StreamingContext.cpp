/*
 * Answers which files a manifest streams, where each one comes from and how often a server may be
 * tried, all from the tables of one process-wide context. GetStreamingContext builds that context
 * on demand, and the overloads without a context argument go through it. A fetch asks GetFileURL,
 * which lets ChooseServer make a weighted draw among the servers; the URL it gets back can later
 * be handed to GetServerMaxRetry and DeactivateServersFor, which find the server again by its
 * location prefix. The mutex covers only making and freeing the context, so the table functions
 * rely on their callers for ordering.
 */
#include "streaming/StreamingContext.h"

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/file/File.h"
#include "core/file/Paths.h"
#include "core/thread/Lock.h"
#include "core/util/NumberText.h"
#include "core/util/StringUtil.h"
#include "streaming/StreamingSettings.h"
#include "streaming/internal/ManifestClock.h"

namespace Corvanth::Streaming {
namespace {

using Manifests::FileItem;
using Manifests::ServerItem;
using Manifests::TransportItem;

constexpr int kPathBuffer = 1024;
constexpr int32_t kDefaultMaxRetry = 10;
// The choice draws from at most this many servers.
constexpr int kChoiceEntries = 5;

// Both are constant-initialised, so GetStreamingContext works even when it is called from another
// unit's static initialiser.
constinit Lock::LazyMutex g_contextMutex;
constinit std::atomic<StreamingContext*> g_context{nullptr};

// Compares only as many characters as the prefix has. An empty prefix would leave nothing to
// compare, so both callers rule out empty locations first.
bool BeginsNoCase(const std::string& prefix, const char* text) {
    return Util::StrEqualNoCaseN(prefix.c_str(), text, static_cast<int>(prefix.size()));
}

// A file item that exists and is active, or null.
FileItem* ActiveFile(StreamingContext* context, Storage::StorageId id) {
    auto it = context->fileItems.find(id);
    if (it == context->fileItems.end() || !it->second.active)
        return nullptr;
    return &it->second;
}

// The folder made canonical with a trailing '/'.
std::string CanonicalFolder(const char* directory) {
    char canonical[kPathBuffer];
    if (!File::GetRealPath(directory, canonical, sizeof canonical, false))
        canonical[0] = '\0';
    // The separator keeps a prefix test on whole folder names: "/data/" does not match
    // "/database/x.bin", while "/data" would. It also gives the folder the same form as the part
    // SplitPath cuts off.
    File::AddTrailingSeparator(canonical, sizeof canonical, 0);
    return File::NormalizedPath(canonical);
}

// StreamedFileInfo carries raw pointers, so the joined remote path is stored in the item; a local
// string would be gone when the function returns. Each call rewrites `remotePath`, which means
// that the enumerations using it modify the item and invalidate the text pointer of an earlier
// result.
StreamedFileInfo InfoOf(FileItem& file) {
    file.remotePath = file.path + file.name;
    return {file.localPath.c_str(), file.remotePath.c_str(), file.flags, file.size};
}

}  // namespace

int ManifestRandomNumberGenerator::Next(int n) {
    return std::rand() % n;
}

StreamingContext::StreamingContext() {
    servers = new URL::ServerList;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    random = new ManifestRandomNumberGenerator;
    manifestDownload = new System_Streaming::HttpCallback;
    servers->AddRef();
}

StreamingContext::~StreamingContext() {
    delete random;
    delete manifestDownload;
    // The list is reference counted, so the context gives back its one reference instead of
    // deleting an object that others may still hold.
    servers->Release();
}

// The acquire load pairs with the release store below, so a thread that sees the pointer also sees
// the finished object without taking the lock.
StreamingContext* GetStreamingContext() {
    if (StreamingContext* context = g_context.load(std::memory_order_acquire))
        return context;
    Lock::ScopedLock lock(Lock::GetLazyMutex(&g_contextMutex));
    // Another thread may have made the context between the first check and the lock, hence the
    // second look. Relaxed order is enough here because the mutex already orders the two threads.
    StreamingContext* context = g_context.load(std::memory_order_relaxed);
    if (!context) {
        context = new StreamingContext;
        g_context.store(context, std::memory_order_release);
    }
    return context;
}

// Pointers handed out earlier dangle after this call, including those to items inside the tables,
// so no other thread may still be using the context.
void DestroyStreamingContext() {
    Lock::ScopedLock lock(Lock::GetLazyMutex(&g_contextMutex));
    delete g_context.exchange(nullptr, std::memory_order_acq_rel);
}

bool IsUsingFallbackManifest() {
    return GetStreamingContext()->fallbackManifestUsed;
}

void CancelManifestDownload(StreamingContext* context) {
    context->manifestDownload->cancelled.store(true);
}

// `cancelled` is left alone, so a reset does not revive a download that was cancelled.
void ResetManifestDownload(System_Streaming::HttpCallback* callback) {
    ClearManifestDownloadText(callback);
    callback->result = 0;
    callback->SetTimeoutMs(System_Streaming::HttpCallback::kDefaultTimeoutMs);
}

void ClearManifestDownloadText(System_Streaming::HttpCallback* callback) {
    callback->text.clear();
    callback->received = 0;
}

void ResetManifest(StreamingContext* context) {
    context->fileItems.clear();
    ResetManifestDownload(context->manifestDownload);
    context->parameterItems.clear();
    context->serverItems.clear();
    context->serverPathItems.clear();
    context->timeslotItems.clear();
    context->transportItems.clear();
    context->manifestVersion = 0;
    context->manifestDigests.clear();
    // The cached text must go together with the digests, because GetManifestDigests returns it
    // unchecked whenever it is not empty.
    context->manifestDigestText.clear();
}

void AddManifestServers(StreamingContext* context) {
    for (const auto& [name, server] : context->serverItems) {
        // A server without a location has nothing to add.
        if (!server.location.empty())
            context->servers->Add(server.location.c_str());
    }
}

// ---- Questions of the storage side ------------------------------------------------

std::string GetFileURL(StreamingContext* context, Storage::StorageId id) {
    FileItem* file = ActiveFile(context, id);
    if (!file)
        return {};
    // When no server can be drawn, ChooseServer adds nothing and the result is the path and name
    // alone, not an empty string.
    return ChooseServer(context, file->validServers) + file->path + file->name;
}

std::string ChooseServer(StreamingContext* context, const std::vector<std::string>& names) {
    // The time is read once, so that every candidate is weighed at the same moment.
    const int64_t now = internal::ManifestTimeOfDay();
    struct Entry {
        ServerItem* server;
        int64_t total;
    };
    // Each entry holds the running sum up to and including its server. Usages 30, 0 and 70 give
    // two entries with the totals 30 and 100, since a server without usage takes up no place.
    Entry table[kChoiceEntries];
    int entries = 0;
    int64_t total = 0;
    auto consider = [&](ServerItem& server) {
        if (entries == kChoiceEntries)
            return;  // later candidates are skipped
        const int32_t usage = Manifests::GetServerUsage(server, now);
        if (usage <= 0)
            return;
        total += usage;
        table[entries++] = {&server, total};
    };
    if (names.empty()) {
        for (auto& [name, server] : context->serverItems)
            consider(server);
    } else {
        // Unknown names are passed over. A name listed twice enters twice and so doubles its share
        // of the draw.
        for (const std::string& name : names) {
            auto it = context->serverItems.find(name);
            if (it != context->serverItems.end())
                consider(it->second);
        }
    }
    // Next divides by its argument, so a sum of 0 must not reach it.
    if (total == 0)
        return {};
    const int64_t r = context->random->Next(static_cast<int>(total));
    for (int i = 0; i < entries; ++i) {
        // The first total above the draw wins. With the totals 30 and 100, draws 0 to 29 pick the
        // first server and 30 to 99 the second, which matches their usages of 30 and 70.
        if (table[i].total > r) {
            // Counts draws, not finished downloads; GetServerStatusText reports this number.
            table[i].server->chosenCount.fetch_add(1);
            return table[i].server->location;
        }
    }
    return {};
}

int32_t GetServerMaxRetry(StreamingContext* context, const char* url, Storage::StorageId id) {
    if (!ActiveFile(context, id))
        return kDefaultMaxRetry;
    for (const auto& [name, server] : context->serverItems) {
        if (!server.location.empty() && BeginsNoCase(server.location, url))
            return server.maxRetry;
    }
    return kDefaultMaxRetry;
}

void DeactivateServersFor(StreamingContext* context, const char* url, Storage::StorageId id) {
    if (!ActiveFile(context, id))
        return;
    // There is no early exit: several items may share a location prefix, and each one that permits
    // it is switched off.
    for (auto& [name, server] : context->serverItems) {
        if (server.canDeactivate > 0 && !server.location.empty() && BeginsNoCase(server.location, url))
            server.active = false;
    }
}

// ---- Enumerations ------------------------------------------------------------------

bool ForEachStreamedFile(StreamingContext* context, StreamedFileCallback callback, void* userValue) {
    for (auto& [id, file] : context->fileItems) {
        if (file.size == 0 || !file.active)
            continue;
        const StreamedFileInfo info = InfoOf(file);
        // `info` lives only for this call, while its texts belong to the item. The callback must
        // not remove the current file, as that would invalidate the loop's iterator.
        if (!callback(userValue, &info))
            return false;
    }
    return true;
}

std::vector<StreamedFileInfo> ListStreamedFiles(StreamingContext* context) {
    std::vector<StreamedFileInfo> list;
    for (auto& [id, file] : context->fileItems) {
        if (file.size != 0 && file.active)
            list.push_back(InfoOf(file));
    }
    return list;
}

std::vector<std::string> ListStreamedPaths(StreamingContext* context) {
    std::vector<std::string> list;
    for (const auto& [id, file] : context->fileItems) {
        // Unlike the test in ListStreamedFiles, this one also drops negative sizes.
        if (file.size > 0 && file.active)
            list.push_back(file.localPath);
    }
    return list;
}

std::vector<std::string> ListDirectoryFiles(StreamingContext* context, const char* directory) {
    const std::string folder = CanonicalFolder(directory);
    std::vector<std::string> list;
    for (const auto& [id, file] : context->fileItems) {
        if (file.size <= 0 || !file.active)
            continue;
        char part[kPathBuffer];
        char name[kPathBuffer];
        File::SplitPath(file.localPath.c_str(), part, sizeof part, name, sizeof name);
        if (strcasecmp(part, folder.c_str()) == 0)
            list.emplace_back(name);
    }
    return list;
}

std::vector<std::string> ListSubdirectories(StreamingContext* context, const char* directory) {
    const std::string folder = CanonicalFolder(directory);
    const int n = static_cast<int>(folder.size());
    std::vector<std::string> list;
    for (const auto& [id, file] : context->fileItems) {
        if (file.size == 0 || !file.active)
            continue;
        if (!Util::StrEqualNoCaseN(file.localPath.c_str(), folder.c_str(), n))
            continue;
        char part[kPathBuffer];
        // Splits what follows the folder: for "/data/", the file "/data/a/c/x.bin" yields "a/c/".
        // A file directly in the folder yields an empty part and is skipped. "a/" is listed only
        // if some file lies directly in it. Duplicates are compared with case, although the folder
        // prefix is not.
        File::SplitPath(file.localPath.c_str() + n, part, sizeof part, nullptr, 0);
        if (part[0] != '\0' && std::find(list.begin(), list.end(), part) == list.end())
            list.emplace_back(part);
    }
    return list;
}

bool ForEachStreamedFile(StreamedFileCallback callback, void* userValue) {
    return ForEachStreamedFile(GetStreamingContext(), callback, userValue);
}
std::vector<StreamedFileInfo> ListStreamedFiles() {
    return ListStreamedFiles(GetStreamingContext());
}
std::vector<std::string> ListStreamedPaths() {
    return ListStreamedPaths(GetStreamingContext());
}
std::vector<std::string> ListDirectoryFiles(const char* directory) {
    return ListDirectoryFiles(GetStreamingContext(), directory);
}
std::vector<std::string> ListSubdirectories(const char* directory) {
    return ListSubdirectories(GetStreamingContext(), directory);
}

// ---- The rest of the tables' surface ------------------------------------------------

std::string GetManifestDigests(StreamingContext* context) {
    if (!context->manifestDigestText.empty())
        return context->manifestDigestText;
    std::string text;
    for (const Util::MD5Digest& digest : context->manifestDigests) {
        // Room for 32 hex digits and the terminating null.
        char hex[33];
        if (Util::DigestToHex(digest.data(), hex, sizeof hex)) {
            text += hex;
            text += ';';
        }
    }
    // Every digest appends a ';', so the last one is taken off: two digests give 32 + 1 + 32 = 65
    // characters. An empty text does not count as cached and is built again on the next call.
    if (!text.empty())
        text.pop_back();
    context->manifestDigestText = text;
    return text;
}

std::string GetServerStatusText(StreamingContext* context) {
    char piece[1024];
    Util::SNPrintf(piece, "b,%d", static_cast<int>(GetDownloadRate(GetDownloadStatistics())));
    std::string text = piece;
    for (const auto& [name, server] : context->serverItems) {
        // Read once, so that the number tested is also the number printed even while fetching
        // threads raise it.
        const int32_t chosen = server.chosenCount;
        if (chosen <= 0)
            continue;
        Util::SNPrintf(piece, ",%s,%d,%d", server.itemName.c_str(), chosen, server.active ? 1 : 0);
        text += piece;
    }
    return text;
}

// An unknown name and a parameter with an empty value both give "", so callers cannot tell them
// apart.
std::string GetParameter(StreamingContext* context, const char* name) {
    auto it = context->parameterItems.find(name ? name : "");
    return it == context->parameterItems.end() ? std::string() : it->second.value;
}

void SetParameter(StreamingContext* context, const char* name, const char* value) {
    Manifests::ParameterItem item(name ? name : "");
    item.value = value ? value : "";
    context->parameterItems[item.itemName] = item;
}

void SetParameterInt(StreamingContext* context, const char* name, int value) {
    // The longest int, "-2147483648", needs 12 bytes with its null.
    char text[16];
    Util::StrPrintf(text, sizeof text, "%d", value);
    SetParameter(context, name, text);
}

void SetServerPath(StreamingContext* context, const char* name, const char* path) {
    Manifests::ServerPathItem item(name ? name : "");
    item.path = path ? path : "";
    context->serverPathItems[item.itemName] = item;
}

void SetTransport(StreamingContext* context, const char* name, const TransportItem& item) {
    // Only the item name and the two sizes are carried over; other fields keep what the
    // constructor gives them. The table key is `name`, which may differ from the item's own name.
    TransportItem copy(item.itemName);
    copy.md5Size = item.md5Size;
    copy.splitSize = item.splitSize;
    context->transportItems[name ? name : ""] = copy;
}

void SetServer(StreamingContext* context, const char* name, const ServerItem& item) {
    context->serverItems[name ? name : ""] = item;
    // Replacing a server adds the new location, but the old one is not taken out of `servers`
    // here.
    if (!item.location.empty())
        context->servers->Add(item.location.c_str());
}

void SetFileItem(StreamingContext* context, Storage::StorageId id, const FileItem& item) {
    // `file` refers to the stored copy, so the adjustments below leave the caller's item
    // untouched. They set names only: the `transport` pointer that GetFileTransport returns stays
    // as copied.
    FileItem& file = context->fileItems[id] = item;
    if (context->transportItems.count(file.itemName))
        file.transportItem = file.itemName;
    if (context->serverPathItems.count(file.itemName)) {
        file.path = file.itemName;
        file.pathItemName = file.itemName;
    }
}

// An unknown path changes nothing. GetFileTransport keeps returning the earlier pointer, since
// only the name is replaced.
void SetFileTransport(StreamingContext* context, const char* path, const char* transportName) {
    auto it = context->fileItems.find(Storage::GetStorageId(path));
    if (it != context->fileItems.end())
        it->second.transportItem = transportName ? transportName : "";
}

void SetFilePath(StreamingContext* context, const char* path, const char* serverPathName) {
    auto it = context->fileItems.find(Storage::GetStorageId(path));
    if (it != context->fileItems.end()) {
        it->second.path = serverPathName ? serverPathName : "";
        it->second.pathItemName = it->second.path;
    }
}

void RemoveFile(StreamingContext* context, Storage::StorageId id) {
    context->fileItems.erase(id);
}

FileItem* FindFileByKey(StreamingContext* context, const char* text) {
    for (auto& [id, file] : context->fileItems) {
        // The search ends at the first match even if that file is inactive, so a later active file
        // with the same key is not found.
        if (strcasecmp(file.itemName.c_str(), text ? text : "") == 0)
            return file.active ? &file : nullptr;
    }
    return nullptr;
}

// The flag lasts only until the next ApplyTagFilter, which sets it from the tags alone.
void SetFileActive(StreamingContext* context, Storage::StorageId id, bool active) {
    auto it = context->fileItems.find(id);
    if (it != context->fileItems.end())
        it->second.active = active;
}

FileItem* GetInactiveFileItem(StreamingContext* context, Storage::StorageId id) {
    auto it = context->fileItems.find(id);
    return it != context->fileItems.end() && !it->second.active ? &it->second : nullptr;
}

// Works for inactive files too. Null means either an unknown file or an item whose transport
// pointer is not set.
const TransportItem* GetFileTransport(StreamingContext* context, Storage::StorageId id) {
    auto it = context->fileItems.find(id);
    return it == context->fileItems.end() ? nullptr : it->second.transport;
}

TransportItem* FindTransport(StreamingContext* context, const char* name) {
    auto it = context->transportItems.find(name ? name : "");
    return it == context->transportItems.end() ? nullptr : &it->second;
}

// A file tagged "en" and "hd" is inactive for the list {"en"} and active for {"en", "hd", "fr"}.
// With an empty list, only untagged files are active.
void ApplyTagFilter(FileItem& file, const std::vector<std::string>& tags) {
    bool active = true;
    for (const std::string& tag : file.tags) {
        if (std::find(tags.begin(), tags.end(), tag) == tags.end()) {
            active = false;
            break;
        }
    }
    file.active = active;
}

void ApplyTagFilterToAll(StreamingContext* context, const std::vector<std::string>& tags) {
    for (auto& [id, file] : context->fileItems)
        ApplyTagFilter(file, tags);
}

}  // namespace Corvanth::Streaming
