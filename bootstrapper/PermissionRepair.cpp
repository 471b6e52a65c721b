/*
 * Checks and repairs access rights over one folder tree, on the calling thread. The root and each
 * listed entry pass through one dispatcher, which drops symbolic links and sends folders and files
 * to separate handlers; the folder handler lists its entries back into that dispatcher, so the
 * recursion runs through the directory callback. A single context carries the options, the
 * remaining depth and the result. A failed repair only clears the result flag, so the rest of the
 * tree is still walked.
 */
#include "bootstrapper/PermissionRepair.h"

#include <boost/algorithm/string/predicate.hpp>

#include "archive/StreamingSeam.h"
#include "core/file/File.h"
#include "core/file/Folders.h"
#include "core/file/Paths.h"
#include "core/log/Log.h"
#include "platform/FileSystem.h"
#include "streaming/Streaming.h"

namespace Bootstrapper {
namespace {

using zntv::log::kLevelError;
using zntv::log::kLevelInfo;
using zntv::log::MainSource;

constexpr int kPathBuffer = 1024;
constexpr int kFullAccess =
    Corvanth::File::kAccessRead | Corvanth::File::kAccessWrite | Corvanth::File::kAccessExecute;

// Shared by the whole recursion. depth is what remains below the folder in hand, -1 for no limit;
// allFixed starts true and is only ever cleared, so one failed repair anywhere decides the answer.
struct WalkContext {
    int depth;
    bool force;
    bool allFixed;
    SkipFileFunction skipFile;
};

bool HasFullAccess(const std::string& path) {
    return Corvanth::File::HasOwnerAccess(path.c_str(), kFullAccess);
}

// The entry alone, with the folder mode so that the owner also gets execute.
// What lies below a repaired folder is visited by the walk itself, so the
// skip function holds there too and each entry is repaired once.
bool Repair(const std::string& path) {
    // The outcome of this call is not used: the check afterwards decides, so success means that
    // the rights are really there.
    Corvanth::File::EnsureAccess(path.c_str(), 0777, kFullAccess);
    return HasFullAccess(path);
}

void Visit(const std::string& folder, const std::string& name, WalkContext& context, bool isDirectory);

bool OnEntry(const Corvanth::File::DirEntry* entry) {
    Visit(entry->directory, entry->name, *static_cast<WalkContext*>(entry->context), entry->isDirectory);
    return true;
}

void VisitFile(const std::string& path, const std::string& name, WalkContext& context) {
    // On disk, below streaming: a file only listed in a streaming manifest has
    // nothing to repair. Links never get here.
    if (context.skipFile(name) || !Corvanth::Streaming::IsFileOnDisk(path.c_str()))
        return;
    if (context.force || !HasFullAccess(path)) {
        if (Repair(path)) {
            ZNTV_LOG(MainSource, kLevelInfo)
                << "Successfully repaired the file permissions of '" << path << "'";
        } else {
            ZNTV_LOG(MainSource, kLevelError) << "Failed to fix the file permissions of '" << path << "'";
            context.allFixed = false;
        }
    }
    // Read-only is an attribute apart from the permission bits, so it is looked at even when the
    // rights were already complete.
    Corvanth::File::FileInfo info{};
    if (!Corvanth::File::GetPathInfo(path.c_str(), &info)) {
        ZNTV_LOG(MainSource, kLevelError) << "Failed to get the file info of '" << path << "'";
        return;
    }
    if ((info.attributes & Corvanth::File::Attribute::ReadOnly) != 0) {
        if (Corvanth::File::SetAttributes(path.c_str(), Corvanth::File::Attribute::Normal, true)) {
            ZNTV_LOG(MainSource, kLevelInfo) << "Successfully set the file attributes of '" << path << "'";
        } else {
            ZNTV_LOG(MainSource, kLevelError) << "Failed to set the file attributes of '" << path << "'";
            context.allFixed = false;
        }
    }
}

void VisitFolder(const std::string& path, WalkContext& context) {
    if (!Corvanth::Streaming::IsDirectoryOnDisk(path.c_str()))
        return;
    bool repaired = false;
    if (context.force || !HasFullAccess(path)) {
        if (Repair(path)) {
            ZNTV_LOG(MainSource, kLevelInfo)
                << "Successfully repaired the folder permissions of '" << path << "'";
            repaired = true;
        } else {
            ZNTV_LOG(MainSource, kLevelError) << "Failed to fix the folder permissions of '" << path << "'";
            context.allFixed = false;
        }
    }
    // At depth 0 the folder itself has been checked but its entries are not listed, unless it was
    // just repaired.
    if (!repaired && context.depth == 0)
        return;
    const int saved = context.depth;
    // Below a repaired folder the limit is lifted for the whole subtree. With depth 1, an intact
    // root passes 0 to its subfolders, which are checked but not listed, while a repaired root
    // passes -1 and everything beneath is visited. Under force each successful folder repair does
    // this, so the given depth then limits only folders whose repair failed.
    if (repaired)
        context.depth = -1;
    else if (context.depth != -1)
        context.depth = context.depth - 1;
    Corvanth::File::ProcessDirFast(path.c_str(), &context, OnEntry, true);
    // Siblings share the context, so the limit is put back before the parent's listing goes on.
    context.depth = saved;
}

void Visit(const std::string& folder, const std::string& name, WalkContext& context, bool isDirectory) {
    std::string path = folder;
    if (!name.empty()) {
        char joined[kPathBuffer];
        Corvanth::File::PathJoin(joined, sizeof joined, folder.c_str(), name.c_str());
        path = joined;
    }
    // With a trailing slash, path lookup would go through a link to its target and the link test
    // below would miss it. "/" alone is kept.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (zn::platform::IsSymbolicLink(path.c_str()))
        return;  // neither repaired nor entered
    // The root comes with an empty name, so a root that is a file hands its full path to the skip
    // function.
    if (isDirectory)
        VisitFolder(path, context);
    else
        VisitFile(path, name.empty() ? path : name, context);
}

}  // namespace

// Only the last path component counts, so a dot in a folder name is no extension. ".DS_Store"
// matches because the text after its dot is "DS_Store"; "Setup.LOG" matches too, "readme" does
// not.
bool SkipDefaultFiles(const std::string& name) {
    const size_t slash = name.find_last_of('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    const size_t dot = last.rfind('.');
    if (dot == std::string::npos)
        return false;
    const std::string extension = last.substr(dot + 1);
    return boost::algorithm::iequals(extension, "DS_Store") || boost::algorithm::iequals(extension, "log") ||
           (Corvanth::Dunvex::IsStreamingInitialized() && boost::algorithm::iequals(extension, "lock"));
}

bool RepairPermissions(const std::string& root, int depth, bool force, const SkipFileFunction& skip) {
    WalkContext context{depth, force, true, skip ? skip : SkipFileFunction(SkipDefaultFiles)};
    // Type 2 is a directory. Anything else, a missing root included, takes the file branch, where
    // a path that is not on disk ends the visit with allFixed still true.
    Visit(root, "", context, Corvanth::File::GetPathType(root.c_str()) == 2);
    return context.allFixed;
}

}  // namespace Bootstrapper
