/*
 * Walks folders by handing ProcessDirFast a callback and a context object that lives on the
 * caller's stack and carries the results back. Removal calls the walk again from inside its own
 * callback, so a folder's contents go before the folder does. Listing passes files on at once but
 * keeps folder names for a second pass after the walk has returned.
 */
#include "core/file/DirectoryWalk.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/file/File.h"
#include "core/file/Paths.h"

namespace Corvanth::File {
namespace {

// One record serves every level of the recursion. allRemoved starts true and is only ever lowered,
// so a single failure deep down keeps the top folder.
struct RemoveContext {
    bool allRemoved;
    bool clearReadOnly;
};

// Answers true even after a failure, because false would end the walk and leave the remaining
// siblings untried.
bool RemoveEntry(const DirEntry* entry) {
    auto* ctx = static_cast<RemoveContext*>(entry->context);
    char path[1024];
    // A path cut to fit would name another entry: such entries are left alone.
    int needed = std::snprintf(path, sizeof path, entry->isDirectory ? "%s%s/" : "%s%s", entry->directory,
                               entry->name);
    // snprintf returns the length without the NUL: 1023 still fits the 1024 bytes, 1024 does not.
    if (needed < 0 || needed >= static_cast<int>(sizeof path)) {
        ctx->allRemoved = false;
        return true;
    }
    if (entry->isDirectory) {
        // The inner walk's answer does not matter: the removal tells.
        ProcessDirFast(path, ctx, RemoveEntry, true);
        if (!RemoveDirectory(path)) {
            ctx->allRemoved = false;
        }
    } else {
        if (ctx->clearReadOnly) {
            // A link is deleted as a link: what it leads to keeps its mode.
            SetAttributes(path, Attribute::Normal, true);
        }
        if (!Delete(path)) {
            ctx->allRemoved = false;
        }
    }
    return true;
}

struct EnumerateContext {
    void* userData;
    DirCallback callback;
    std::vector<std::string> folders;
    bool stopped;
};

bool EnumerateEntry(const DirEntry* entry) {
    auto* ctx = static_cast<EnumerateContext*>(entry->context);
    if (entry->isDirectory) {
        ctx->folders.emplace_back(entry->name);
        return true;
    }
    // The walk's context is the EnumerateContext, so the caller's callback gets a fresh entry
    // carrying its own userData.
    DirEntry mine{entry->directory, entry->name, ctx->userData, false};
    if (ctx->callback != nullptr && !ctx->callback(&mine)) {
        ctx->stopped = true;
        return false;
    }
    return true;
}

// Stops at the first entry. IsDirectoryEmpty then answers false whatever the interrupted walk
// returns, since found is set.
bool FoundOne(const DirEntry* entry) {
    *static_cast<bool*>(entry->context) = true;
    return false;
}

}  // namespace

bool RemoveDirectoryTree(const char* path, bool clearReadOnly) {
    if (GetPathType(path) != PathKind::Directory) {
        return false;
    }
    char top[1024];
    NormalizePath(path, top, sizeof top);
    AddTrailingSeparator(top, sizeof top, 0);
    RemoveContext ctx{true, clearReadOnly};
    bool walked = ProcessDirFast(top, &ctx, RemoveEntry, true);
    if (walked && ctx.allRemoved) {
        return RemoveDirectory(top);
    }
    return false;
}

bool EnumerateDirectory(const char* path, void* userData, DirCallback callback, bool doNotFollowLinks) {
    EnumerateContext ctx{userData, callback, {}, false};
    if (!ProcessDirFast(path, &ctx, EnumerateEntry, doNotFollowLinks)) {
        return false;
    }
    // The walk's stream is closed now.
    std::string directory = NormalizedPath(path);
    // Both strings belong to this call, so the callback must copy a name it wants to keep.
    for (const std::string& name : ctx.folders) {
        DirEntry entry{directory.c_str(), name.c_str(), userData, true};
        if (callback != nullptr && !callback(&entry)) {
            return false;
        }
    }
    return true;
}

bool IsDirectoryEmpty(const char* path) {
    bool found = false;
    bool walked = ProcessDirFast(path, &found, FoundOne, true);
    return walked && !found;
}

}  // namespace Corvanth::File
