/*
 * Turns manifest text into the context's tables, links their entries by name and writes them out
 * again. The reader offers each key and value to the item opened last; a key that item refuses is
 * taken as the tag of a new one. Links are resolved in a separate pass, because a line may name an
 * entry that appears later or in another included manifest. Local paths for file items are worked
 * out and checked when the item is made, before it enters the table.
 */
#include "streaming/ManifestInfo.h"

#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/debug/ThreadErrorState.h"
#include "core/file/File.h"
#include "core/file/Paths.h"
#include "core/util/MD5.h"
#include "core/util/StringUtil.h"
#include "streaming/ManifestLoader.h"
#include "streaming/StorageId.h"

namespace Corvanth::Streaming {
namespace {

using namespace Manifests;

constexpr int32_t kSeverityFailure = 20;
constexpr int kItemBuffer = 1024;
constexpr int kJoinBuffer = 1025;
constexpr int kPathBuffer = 1024;
// read, write, create always (an existing file is emptied)
constexpr uint32_t kWriteFlags = File::OpenFlag::Read | File::OpenFlag::Write | File::OpenFlag::CreateAlways;
static_assert(kWriteFlags == 0x403);

void PostFailure(const char* message) {
    Debug::PostError(0, message, kSeverityFailure);
}

// A name that, joined to the root, names a place below it: not empty, not
// absolute, no ".." component.
bool IsNameBelowRoot(const std::string& itemName) {
    const std::string name = File::NormalizedPath(itemName.c_str());
    if (name.empty() || name.front() == '/')
        return false;
    size_t start = 0;
    for (;;) {
        const size_t slash = name.find('/', start);
        const size_t end = slash == std::string::npos ? name.size() : slash;
        // Compares whole components: "data/../x" fails at its second one, while "a..b" passes as
        // an ordinary name.
        if (name.compare(start, end - start, "..") == 0)
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

// The canonical root with one trailing '/', "" when it cannot be made.
std::string CanonicalRootFolder(const std::string& rootPath) {
    char root[kPathBuffer];
    if (!File::GetRealPath(rootPath.empty() ? "." : rootPath.c_str(), root, sizeof root, false))
        return {};
    std::string folder = File::NormalizedPath(root);
    // The closing '/' makes the prefix test in CreateFileItem end at a folder boundary; without it
    // the root /srv/game would also accept /srv/game2/x.
    if (folder.back() != '/')
        folder += '/';
    return folder;
}

// The canonical local path of a file item, "" when it cannot be made.
std::string LocalPathOf(const std::string& rootPath, const std::string& itemName) {
    char joined[kJoinBuffer];
    File::PathJoin(joined, sizeof joined, rootPath.c_str(), itemName.c_str());
    // The 1025 bytes hold 1024 characters and the NUL. A join that fills them all is refused,
    // whether or not anything was lost.
    if (std::strlen(joined) + 1 == sizeof joined)
        return {};  // cut to fit: it would name another place
    char canonical[kPathBuffer];
    if (!File::GetRealPath(joined, canonical, sizeof canonical, false))
        return {};
    return File::NormalizedPath(canonical);
}

FileItem* CreateFileItem(StreamingContext* context, const std::string& itemName) {
    // A manifest from the servers decides which local paths streaming takes
    // over: none may lie outside the root.
    if (!IsNameBelowRoot(itemName))
        return nullptr;
    const std::string localPath = LocalPathOf(context->rootPath, itemName);
    const std::string root = CanonicalRootFolder(context->rootPath);
    // This second check uses canonical paths, since the text of a name does not show where the
    // joined path really ends. A path no longer than the root, such as the root itself, is refused
    // too.
    if (localPath.empty() || root.empty() || localPath.size() <= root.size() ||
        localPath.compare(0, root.size(), root) != 0)
        return nullptr;

    const Storage::StorageId id = Storage::GetStorageId(itemName.c_str());
    FileItem& file = context->fileItems[id] = FileItem(itemName);
    file.localPath = localPath;
    file.flags = 0;
    file.active = true;
    return &file;
}

template <typename Item>
Item* Fresh(std::map<std::string, Item>& table, const std::string& name) {
    // An existing entry is overwritten in place: pointers to it stay valid, but everything read
    // for that name before is dropped.
    return &(table[name] = Item(name));
}

// The value of an include line, read at the next depth unless the bound is reached.
template <typename Read>
bool ReadInclude(StreamingContext* context, const char* value, Read read) {
    // Stops a manifest that includes itself. With the first text at depth 0, includes are read at
    // depths 1 to 16, and an include line met at depth 16 fails. The counter goes back down after
    // a failed read as well, so it keeps matching the nesting.
    if (context->includeDepth >= kMaxManifestIncludeDepth)
        return false;
    ++context->includeDepth;
    const bool ok = read(context, value);
    --context->includeDepth;
    return ok;
}

bool WriteText(File::FileHandle* handle, const char* text) {
    uint32_t count = static_cast<uint32_t>(Util::StrLen(text));
    return count == 0 || File::Write(handle, text, &count);
}

template <typename Table>
bool WriteItems(File::FileHandle* handle, const Table& table) {
    for (const auto& [key, item] : table) {
        char text[kItemBuffer];
        item.Write(text, sizeof text);
        if (!WriteText(handle, text))
            return false;
    }
    return true;
}

}  // namespace

ManifestItem* CreateManifestItem(StreamingContext* context, const char* tag, const char* value) {
    if (!tag)
        return nullptr;
    // A missing value counts as an empty name: a file is then refused, while the other kinds are
    // stored under "".
    const std::string name = value ? value : "";
    if (strcasecmp(tag, "file") == 0)
        return CreateFileItem(context, name);
    if (strcasecmp(tag, "server") == 0)
        return Fresh(context->serverItems, name);
    if (strcasecmp(tag, "serverpath") == 0)
        return Fresh(context->serverPathItems, name);
    if (strcasecmp(tag, "timeslot") == 0)
        return Fresh(context->timeslotItems, name);
    if (strcasecmp(tag, "transport") == 0)
        return Fresh(context->transportItems, name);
    if (strcasecmp(tag, "parameter") == 0)
        return Fresh(context->parameterItems, name);
    return nullptr;
}

namespace ManifestInfo {

bool ReadDirectFileFromBuffer(StreamingContext* context, char* text, int length) {
    // Taken before the first GetItemTag, which changes the text in place. An empty text still adds
    // the digest of zero bytes.
    context->manifestDigests.push_back(Util::MD5::Digest(text, length > 0 ? static_cast<size_t>(length) : 0));
    if (length < 1 || text[0] == '\0')
        return true;

    const char* const end = text + length;
    char* position = text;
    // The item now open for attribute lines. It is local to this text and stays open across an
    // include line, so attributes after the include still go to it.
    ManifestItem* current = nullptr;
    do {
        char* key = nullptr;
        char* value = nullptr;
        int consumed = 0;
        if (!GetItemTag(position, &value, &key, &consumed)) {
            PostFailure("ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed");
            return false;
        }
        position += consumed;
        if (!key)
            continue;  // a blank line

        if (strcasecmp(key, "version") == 0) {
            context->manifestVersion = std::atoi(value);
            // Version 1 ends the reading as a failure, without a posted message.
            if (context->manifestVersion == 1)
                return false;
        } else if (strcasecmp(key, "manifest") == 0) {
            if (!ReadInclude(context, value, ReadManifest)) {
                PostFailure("ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed");
                return false;
            }
        } else if (strcasecmp(key, "manifest_partial") == 0) {
            if (!ReadInclude(context, value, ReadPartialManifest)) {
                PostFailure("ManifestInfo::ReadDirectFileFromBuffer - manifest_partial tag failed");
                return false;
            }
        } else if (!current || !current->Parse(key, value)) {
            // When no item can be made, `current` becomes null. Attribute lines that belonged to a
            // refused item then find nothing to take them, and each one that is not an item tag
            // itself is posted and skipped.
            current = CreateManifestItem(context, key, value);
            if (!current)
                PostFailure("ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed");
        }
    } while (position < end && *position != '\0');
    return true;
}

}  // namespace ManifestInfo

bool ResolveManifest(StreamingContext* context) {
    bool ok = true;
    AddManifestServers(context);

    for (auto& [id, file] : context->fileItems) {
        if (file.size == 0)
            continue;
        if (!file.path.empty()) {
            // `path` holds a server-path name before this step and the path itself afterwards. A
            // second run would look up that path as if it were a name, so resolve once per
            // reading.
            auto found = context->serverPathItems.find(file.path);
            if (found == context->serverPathItems.end())
                ok = false;
            else
                file.path = found->second.path;
        }
        if (file.transportItem.empty()) {
            file.transport = nullptr;
        } else {
            auto found = context->transportItems.find(file.transportItem);
            if (found != context->transportItems.end()) {
                // Points into the transport table, so the entry must stay there for as long as the
                // file item uses it.
                file.transport = &found->second;
            } else {
                file.transport = nullptr;
                // Below version 2 an unknown transport is tolerated and the file goes without one;
                // from version 2 on it makes the result false.
                if (context->manifestVersion >= 2)
                    ok = false;
            }
        }
    }

    for (auto& [name, server] : context->serverItems) {
        for (const std::string& slotName : server.timeslotIds) {
            auto found = context->timeslotItems.find(slotName);
            if (found == context->timeslotItems.end())
                ok = false;
            else
                MergeTimeslot(server, found->second);
        }
    }
    return ok;
}

bool WriteManifest(StreamingContext* context, const char* path) {
    File::FileHandle* handle = nullptr;
    if (!File::Open(path, kWriteFlags, &handle))
        return false;
    char version[kItemBuffer];
    Util::StrPrintf(version, sizeof version, "version=%d\r\n", context->manifestVersion);
    // The chain stops at the first failed write, and the handle is closed either way. Opening has
    // already emptied the file, so a failure here leaves it incomplete with its earlier content
    // gone.
    const bool ok = WriteText(handle, version) && WriteItems(handle, context->transportItems) &&
                    WriteItems(handle, context->serverItems) &&
                    WriteItems(handle, context->serverPathItems) && WriteItems(handle, context->fileItems);
    File::Close(handle);
    return ok;
}

}  // namespace Corvanth::Streaming
