/*
 * Hands out the names below a prefix one per call, from folders on disk, from an archive's file
 * list, or from that list ordered by block index. SFileOpenArchiveEnumerator climbs from a view to
 * its parent, joining prefixes on the way, then picks the source and calls Begin before the
 * enumerator is handed out. The two archive sources share one Next, which reaches entries only
 * through the virtual Current, Advance and ToEnd. It derives folders from the entry names and
 * remembers the reported ones.
 */
#include "archive/Enumerator.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "archive/ArchiveGlobals.h"
#include "archive/FileLookup.h"
#include "archive/FileOpen.h"
#include "archive/ListfileNames.h"
#include "core/debug/ThreadErrorState.h"
#include "core/file/File.h"
#include "core/file/Paths.h"
#include "core/util/StringUtil.h"

namespace Corvanth::Dunvex {
namespace {

// Copies `name` bounded by `size`; true when it fitted whole.
bool WriteName(const char* name, std::size_t length, char* buffer, int size) {
    // The length excludes the NUL, so a name of 10 characters needs a size of 11. A name that does
    // not fit is still copied in part, but the result is false.
    if (size <= 0 || length >= static_cast<std::size_t>(size)) {
        if (buffer != nullptr && size > 0)
            Util::StrCopy(buffer, name, size);
        return false;
    }
    if (buffer != nullptr)
        std::memcpy(buffer, name, length + 1);
    return true;
}

}  // namespace

// archive_ is null when the handle yields no archive, which is why the destructors and the archive
// walks test it.
Enumerator::Enumerator(ArchiveHandle handle, std::uint32_t flags, const char* prefix)
    : flags_(flags), archive_(GetArchivePtr(handle, true)) {
    SetPrefix(prefix);
}

// Runs after the derived destructor, so the archive is still referenced while DVXEnumerator locks
// its mutex and gives the file list back.
Enumerator::~Enumerator() {
    if (archive_ != nullptr)
        ReleaseArchivePtr(archive_);
}

// This default makes a change of directory fail for enumerators that do not override it, such as
// the one for folders on disk.
bool Enumerator::RestartDirectories(const char*) {
    return false;
}

// The closing separator lets Next cut the prefix off by length alone: "data/maps" becomes
// "data\maps\", 10 characters, and "data\maps\a.txt" is then handed out as "a.txt". An empty
// prefix stays empty and cuts nothing.
void Enumerator::SetPrefix(const char* text) {
    char buffer[kEnumPrefixSize];
    Util::StrCopy(buffer, text != nullptr ? text : "", sizeof buffer);
    for (char* c = buffer; *c != '\0'; ++c)
        if (*c == '/')
            *c = '\\';
    if (buffer[0] != '\0')
        File::AddTrailingSeparator(buffer, sizeof buffer, '\\');
    prefix_ = buffer;
}

// --- directory archives ---

bool OnDiskEnumerator::Begin() {
    Clear();
    if (File::GetPathType(prefix_.c_str()) != File::PathKind::Directory)
        return false;
    return Scan(prefix_);
}

void OnDiskEnumerator::Clear() {
    files_.clear();
    directories_.clear();
}

// Appends to both queues without clearing them. The directory must end with its separator, because
// entry names are joined straight onto it. The callback has no captures, so it finds this object
// and the directory through the context.
bool OnDiskEnumerator::Scan(const std::string& directory) {
    struct Context {
        OnDiskEnumerator* self;
        const std::string* directory;
    } context{this, &directory};
    return File::ProcessDirFast(
        directory.c_str(), &context,
        [](const File::DirEntry* entry) {
            auto* c = static_cast<Context*>(entry->context);
            std::string path = *c->directory + entry->name;
            if (entry->isDirectory)
                c->self->directories_.push_back(std::move(path));
            else
                c->self->files_.push_back(std::move(path));
            return true;
        },
        true);
}

// Drains the queued files before taking the next folder. A folder's contents are queued before the
// folder itself is reported, so its files follow it in later calls.
int OnDiskEnumerator::Next(char* buffer, int size) {
    const std::size_t skip = prefix_.size();
    for (;;) {
        while (!files_.empty()) {
            const std::string& path = files_.front();
            if (flags_ & kEnumFiles) {
                if (!WriteName(path.c_str() + skip, path.size() - skip, buffer, size)) {
                    // Emptying both queues ends the walk: after a name that is too long, the next
                    // call returns kEnumEnd.
                    Clear();
                    return kEnumNameTooLong;
                }
                files_.pop_front();
                return kEnumFile;
            }
            files_.pop_front();
        }
        if (directories_.empty())
            return kEnumEnd;
        // A copy, because pop_front destroys the element.
        const std::string directory = directories_.front();
        directories_.pop_front();
        const std::size_t before = directories_.size();
        // Below the prefix every separator is '\\', as in archive names.
        if (flags_ & kEnumRecursive)
            Scan(directory + '\\');
        // Sorting puts new subfolders ahead of later siblings: if "a" was taken, "b" is waiting
        // and "a\x" was just found, "a\x" comes next.
        if (directories_.size() != before)
            std::sort(directories_.begin(), directories_.end());
        if (flags_ & kEnumDirectories) {
            if (!WriteName(directory.c_str() + skip, directory.size() - skip, buffer, size)) {
                Clear();
                return kEnumNameTooLong;
            }
            return kEnumDirectory;
        }
    }
}

// --- archives ---

DVXEnumerator::DVXEnumerator(ArchiveHandle handle, std::uint32_t flags, const char* prefix)
    : Enumerator(handle, flags, prefix) {
    // Marks the prefix's own folder as reported, without its separator, so that only folders below
    // it are handed out. With no prefix, the empty string stands for the root.
    reported_.insert(prefix_.empty() ? std::string() : prefix_.substr(0, prefix_.size() - 1));
}

DVXEnumerator::~DVXEnumerator() {
    if (archive_ == nullptr)
        return;
    Lock::ScopedLock lock(archive_->mutex);
    // Every Begin acquired the list once; all of them are given back.
    for (; acquisitions_ > 0; --acquisitions_)
        ReleaseFileList(archive_);
}

bool DVXEnumerator::AcquireList() {
    if (archive_ == nullptr)
        return false;
    // Counted before the result is known, so the destructor gives back an acquisition even when
    // the list came out incomplete.
    ++acquisitions_;
    complete_ = AcquireFileList(archive_);
    return complete_;
}

bool DVXEnumerator::Begin() {
    if (archive_ == nullptr)
        return false;
    Lock::ScopedLock lock(archive_->mutex);
    AcquireList();
    cursor_ = 0;
    return complete_;
}

bool DVXEnumerator::Current(FileListEntry* entry) const {
    if (archive_ == nullptr || cursor_ >= archive_->fileList.size())
        return false;
    *entry = archive_->fileList[cursor_];
    return true;
}

void DVXEnumerator::Advance() {
    ++cursor_;
}

void DVXEnumerator::ToEnd() {
    cursor_ = archive_ != nullptr ? archive_->fileList.size() : 0;
}

std::uint32_t DVXEnumerator::DeleteMarkerLookupFlags() const {
    return kLookupIgnoreCounts;
}

bool DVXEnumerator::RestartDirectories(const char* directory) {
    reported_.clear();
    cursor_ = 0;
    std::string text(directory != nullptr ? directory : "");
    if (!text.empty())
        text.pop_back();
    reported_.insert(std::move(text));
    return true;
}

// Climbs from the entry's folder until the parent is already reported or is the prefix folder, so
// a parent comes before its children. For "a\b\c.txt" with no prefix, the first call gives "a",
// the second "a\b", and the third returns false, which lets the file itself through.
bool DVXEnumerator::NewDirectory(const char* name, std::string* directory) {
    const char* last = std::strrchr(name, '\\');
    if (last == nullptr)
        return false;
    std::string candidate(name, static_cast<std::size_t>(last - name));
    // The prefix's own folder counts as reported even when its case differs from the name's.
    const std::size_t floor = prefix_.empty() ? 0 : prefix_.size() - 1;
    for (;;) {
        if (candidate.size() <= floor || reported_.count(candidate) != 0)
            return false;
        const std::size_t cut = candidate.rfind('\\');
        std::string parent = cut == std::string::npos ? std::string() : candidate.substr(0, cut);
        if (parent.size() <= floor || reported_.count(parent) != 0) {
            reported_.insert(candidate);
            *directory = std::move(candidate);
            return true;
        }
        candidate = std::move(parent);
    }
}

int DVXEnumerator::Next(char* buffer, int size) {
    const std::size_t skip = prefix_.size();
    FileListEntry entry{};
    while (Current(&entry)) {
        const char* name = entry.name != nullptr ? entry.name : "";
        // Skips entries without a block index and names outside the prefix, ignoring case. A match
        // also proves that the name has at least skip characters, so name + skip stays inside the
        // string.
        if (entry.blockIndex == -1 || (skip != 0 && strncasecmp(name, prefix_.c_str(), skip) != 0)) {
            Advance();
            continue;
        }
        if (flags_ & kEnumDirectories) {
            std::string directory;
            if (NewDirectory(name, &directory)) {
                const char* below = directory.c_str() + skip;
                // A separator below the prefix means the folder is not a direct child. The entry
                // lies in or under that folder, so it is passed over as well.
                if (!(flags_ & kEnumRecursive) && std::strchr(below, '\\') != nullptr) {
                    Advance();
                    continue;
                }
                if (!WriteName(below, directory.size() - skip, buffer, size)) {
                    // Ends the walk, so later calls return an end code and do not retry the name
                    // with a larger buffer.
                    ToEnd();
                    return kEnumNameTooLong;
                }
                // The cursor stays: the next call reports the entry itself.
                return kEnumDirectory;
            }
        }
        if (!(flags_ & (kEnumFiles | kEnumDeleteMarkers))) {
            Advance();
            continue;
        }
        // Without the recursive flag, only files directly in the prefix folder are reported.
        if (!(flags_ & kEnumRecursive) && std::strchr(name + skip, '\\') != nullptr) {
            Advance();
            continue;
        }
        const std::uint8_t zero[16] = {};
        const int found = FindFileEntryKind(name, zero);
        int code;
        if (found != kLookupDeleted)
            code = kEnumFile;
        else if (flags_ & kEnumDeleteMarkers)
            code = kEnumDeleteMarker;
        else {
            Advance();
            continue;
        }
        if (!WriteName(name + skip, std::strlen(name) - skip, buffer, size)) {
            ToEnd();
            return kEnumNameTooLong;
        }
        // Moves on only after the name has been written; the pointer and length used above belong
        // to the current entry.
        Advance();
        return code;
    }
    return complete_ ? kEnumEnd : kEnumEndIncomplete;
}

int DVXEnumerator::FindFileEntryKind(const char* name, const std::uint8_t* zeroMd5) const {
    return GetFileBlockEntry(archive_->handle, name, zeroMd5, DeleteMarkerLookupFlags(), nullptr, nullptr,
                             nullptr, nullptr, -1);
}

bool DVXEnumeratorBlockOrder::Begin() {
    if (archive_ == nullptr)
        return false;
    Lock::ScopedLock lock(archive_->mutex);
    AcquireList();
    // Begin may run again, so the old pairs go first. The pairs hold the list's name pointers, not
    // copies, and so rely on the list staying acquired until the destructor.
    byBlock_.clear();
    for (const FileListEntry& e : archive_->fileList)
        if (e.blockIndex != -1)
            byBlock_.emplace_back(static_cast<std::uint32_t>(e.blockIndex), e.name);
    // Only the index is compared and the sort is not stable, so names that share a block index
    // come in no fixed order.
    std::sort(byBlock_.begin(), byBlock_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    blockCursor_ = 0;
    // Succeeds even with an incomplete list, unlike the name-order Begin; the caller learns of it
    // when Next ends with kEnumEndIncomplete.
    return true;
}

bool DVXEnumeratorBlockOrder::Current(FileListEntry* entry) const {
    if (blockCursor_ >= byBlock_.size())
        return false;
    *entry = {byBlock_[blockCursor_].second, static_cast<std::int32_t>(byBlock_[blockCursor_].first)};
    return true;
}

void DVXEnumeratorBlockOrder::Advance() {
    ++blockCursor_;
}

void DVXEnumeratorBlockOrder::ToEnd() {
    blockCursor_ = byBlock_.size();
}

std::uint32_t DVXEnumeratorBlockOrder::DeleteMarkerLookupFlags() const {
    return 0;
}

// --- entry points ---

bool SFileOpenArchiveEnumerator(ArchiveHandle handle, const char* pattern, std::uint32_t flags,
                                Enumerator** out) {
    // Cleared first, so every failure below leaves the caller with null.
    if (out != nullptr)
        *out = nullptr;
    DvxArchive* archive = GetArchivePtr(handle, true);
    if (archive == nullptr)
        return false;
    char joined[kEnumPrefixSize];
    File::PathJoin(joined, sizeof joined, archive->prefix.c_str(), pattern != nullptr ? pattern : "");
    if (archive->parent != 0) {
        // Read before the release, after which the archive must not be touched. The joined prefix
        // becomes the parent's pattern, so the parent's own prefix is put in front of it in turn.
        const ArchiveHandle parent = archive->parent;
        ReleaseArchivePtr(archive);
        return SFileOpenArchiveEnumerator(parent, joined, flags, out);
    }
    // Delete markers alone are not enough: a call must ask for files or folders. Views have
    // already been passed on to their parent, so this runs once, on the outermost archive.
    if (!(flags & (kEnumFiles | kEnumDirectories))) {
        ReleaseArchivePtr(archive);
        SFileSetLastError(kErrorInvalidParameter);
        Debug::PostError(static_cast<std::int32_t>(kErrorInvalidParameter),
                         "SFileOpenArchiveEnumerator- SFILE_ERROR_INVALID_PARAMETER", kPostSeverity);
        return false;
    }
    Enumerator* enumerator;
    if (archive->file == nullptr)
        enumerator = new OnDiskEnumerator(handle, flags, joined);
    else if (flags & kEnumBlockOrder)
        enumerator = new DVXEnumeratorBlockOrder(handle, flags, joined);
    else
        enumerator = new DVXEnumerator(handle, flags, joined);
    // The enumerator took its own reference in its constructor, so this one is no longer needed.
    ReleaseArchivePtr(archive);
    if (!enumerator->Begin()) {
        delete enumerator;
        return false;
    }
    // With a null out the call only tests whether an enumeration can start, and the enumerator is
    // deleted again.
    if (out != nullptr)
        *out = enumerator;
    else
        delete enumerator;
    return true;
}

int SFileEnumeratorNext(Enumerator* enumerator, char* buffer, int size) {
    return enumerator != nullptr ? enumerator->Next(buffer, size) : kEnumEnd;
}

bool SFileEnumeratorChangeDirectory(Enumerator* enumerator, const char* directory) {
    // A refusal comes before the prefix is changed, so the enumerator carries on as it was.
    if (enumerator == nullptr || !enumerator->RestartDirectories(directory))
        return false;
    enumerator->SetPrefix(directory);
    return true;
}

bool SFileCloseEnumerator(Enumerator* enumerator) {
    // Gives back the archive reference and any list acquisitions through the virtual destructor;
    // null is allowed and also returns true.
    delete enumerator;
    return true;
}

}  // namespace Corvanth::Dunvex
