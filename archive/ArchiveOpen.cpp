/*
 * Opens archives from a path, an already open file, a directory, or as a view of a subdirectory of
 * another archive. A path open resolves the path, opens the file and passes it to the from-file
 * opener, which puts a new record in a handle slot and runs the header search. The search moves a
 * read window over the file, tests candidates and leaves the accepted header in the record; the
 * tables load afterwards if asked for. Some failure reasons come from the thread's error trace, so
 * its depth must be taken before the call being judged.
 */
#include "archive/ArchiveOpen.h"

#include <cstring>
#include <string>
#include <vector>

#include "archive/ArchiveGlobals.h"
#include "archive/CacheBackup.h"
#include "archive/HashTable.h"
#include "archive/Repair.h"
#include "archive/StreamingSeam.h"
#include "archive/TableLoading.h"
#include "core/debug/ThreadErrorState.h"
#include "core/file/File.h"
#include "core/file/Paths.h"
#include "core/util/MD5.h"
#include "core/util/StringUtil.h"

namespace Corvanth::Dunvex {
namespace {

constexpr std::uint32_t kWindowSize = 4096;
// Equal to the size of a version 1 header. With fewer bytes left the search ends, even for a
// version 0 header of 32 bytes.
constexpr std::uint32_t kMinimumCandidate = 44;
constexpr std::uint32_t kFullHeader = sizeof(DvxHeader);
// The digest covers the first 0xC0 bytes of the header and is stored right behind them.
constexpr std::uint32_t kHeaderHashed = 0xC0;
// Distance between candidate positions, unless a user data header or a remembered archive moves
// the search elsewhere.
constexpr std::uint32_t kSearchStep = 512;
// Sectors above 16 MiB: no writer makes them, and larger shifts overflow.
constexpr std::uint32_t kMaxSectorShift = 15;
constexpr std::int32_t kDownloadFailedSeverity = 21;
constexpr std::int32_t kFileLockCode = 4;
constexpr std::int32_t kFileLockSeverity = 1;
constexpr int kHeaderRereads = 3;
constexpr int kNameChars = 1022;
constexpr int kPrefixChars = 1023;

// Both strings are passed for every format; one with a single %s leaves the second unused.
void Post(std::uint32_t code, const char* format, const char* a = "", const char* b = "") {
    char message[2200];
    Util::StrPrintf(message, sizeof message, format, a, b);
    Debug::PostError(static_cast<std::int32_t>(code), message, kPostSeverity);
}

// For failures that end the open. CandidateValid uses Post alone, since the search may still
// succeed after it.
void Fail(std::uint32_t code, const char* format, const char* a = "", const char* b = "") {
    SFileSetLastError(code);
    Post(code, format, a, b);
}

// The depth the next posted entry of this thread's trace will have.
std::int32_t NextTraceDepth() {
    // An empty trace gives 0, so every entry posted later counts as new.
    const Debug::ErrorTraceEntry* trace = Debug::GetErrorTrace();
    return trace != nullptr ? trace->depth + 1 : 0;
}

// Whether an entry posted since the trace had `depth` matches: an older failure
// of the same thread says nothing about the call just made.
template <typename Match>
bool PostedSince(std::int32_t depth, Match match) {
    // The trace runs from newest to oldest, so the walk stops at the first older entry. If the
    // trace stood at depth 4 before a call, the caller passes 5; entries 6 and 5 are tested and 4
    // ends the loop.
    for (const Debug::ErrorTraceEntry* e = Debug::GetErrorTrace(); e != nullptr && e->depth >= depth;
         e = e->next)
        if (match(*e))
            return true;
    return false;
}

// Copies the bytes because a candidate may lie at any alignment in the window; the value is taken
// in the machine's byte order.
std::uint32_t Word32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint16_t Word16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

bool HeaderHashMatches(const std::uint8_t* candidate) {
    const Util::MD5Digest digest = Util::MD5::Digest(candidate, kHeaderHashed);
    return std::memcmp(digest.data(), candidate + kHeaderHashed, digest.size()) == 0;
}

// "\\"-separated copy of `source` with a trailing "\\" unless empty.
std::string BackslashPrefix(const char* source) {
    std::string prefix(source != nullptr ? source : "");
    // Cutting to 1022 characters leaves room for the added separator within kPrefixChars. As an
    // example, data/maps becomes data\maps\.
    if (prefix.size() > kPrefixChars - 1)
        prefix.resize(kPrefixChars - 1);
    for (char& c : prefix)
        if (c == '/')
            c = '\\';
    if (!prefix.empty() && prefix.back() != '\\')
        prefix += '\\';
    return prefix;
}

// Keeps at most 1022 characters plus the terminator; a null name becomes an empty one.
void CopyName(DvxArchive* archive, const char* name) {
    Util::StrCopy(archive->name, name != nullptr ? name : "", kNameChars + 1);
}

// Completes the version-3 fields of an older header and checks the copy; false
// for an invalid candidate.
bool CheckHeader(DvxHeader* h, std::uint64_t size) {
    // The mask matches the one OpenArchive uses for its shift. A shift of 15 gives sectors of 512
    // << 15 bytes, 16 MiB, and passes; 16 is refused.
    if ((h->sectorShift & 31) > kMaxSectorShift)
        return false;
    std::uint32_t keep = 0;
    switch (h->version) {
        case 0:
            if (h->headerSize != 32)
                return false;
            keep = 32;
            break;
        case 1:
            if (h->headerSize != 44)
                return false;
            keep = 44;
            break;
        case 2:
            if (h->headerSize != 44 && h->headerSize != 68)
                return false;
            keep = 44;  // read as version 1: its extended-table fields are not used
            h->version = 1;
            break;
        // Version 3 and anything above it. A longer header is accepted, but just the known part is
        // kept.
        default:
            if (h->headerSize < kFullHeader)
                return false;
            keep = kFullHeader;
            break;
    }
    auto* bytes = reinterpret_cast<std::uint8_t*>(h);
    // The copy took a full header's length, so for an older version the bytes past its own header
    // are other file data and must not be read as fields.
    std::memset(bytes + keep, 0, kFullHeader - keep);
    const std::uint64_t hashPos = std::uint64_t{h->hashTablePosHigh} << 32 | h->hashTablePosLow;
    const std::uint64_t blockPos = std::uint64_t{h->blockTablePosHigh} << 32 | h->blockTablePosLow;
    const std::uint64_t blocks = h->blockEntryCount;
    // Older headers store no table sizes, so they come from the distances between tables. With the
    // hash table at 1000, the block table at 2024, 10 blocks and no high table, the hash table
    // takes 1024 bytes and the block table 160, ending at 2184. A 32-bit archive size of 3000 is
    // then lowered to 2184, while one of 2100 stays.
    if (h->version < 3) {
        h->hashTableStoredSize = blockPos - hashPos;
        if (h->hiBlockTablePos != 0) {
            h->blockTableStoredSize = h->hiBlockTablePos - blockPos;
            h->hiBlockTableStoredSize = 2 * blocks;
            h->archiveSize64 = h->hiBlockTablePos + 2 * blocks;
        } else {
            h->blockTableStoredSize = 16 * blocks;
            const std::uint64_t end = blockPos + 16 * blocks;
            h->archiveSize64 =
                end < (std::uint64_t{1} << 32) && end < h->archiveSize32 ? end : h->archiveSize32;
        }
        // Zero marks an archive without chunk checksums; ArchiveOpen then does not choose repair
        // on demand.
        h->md5ChunkSize = 0;
    }
    const std::uint64_t hi = h->hiBlockTablePos;
    if (hashPos == 0 || hashPos > size)
        return false;
    // The block table may start no later than the unpacked hash table would end, at 16 bytes an
    // entry. With the hash table at 1000 and 64 entries, positions 1000 to 2024 pass; a packed
    // table gives a smaller distance.
    if (blockPos < hashPos || blockPos > size || blockPos > hashPos + 16 * std::uint64_t{h->hashEntryCount})
        return false;
    // A high table position of 0 means there is none and skips the order test. Otherwise it must
    // lie between the block table's start and its unpacked end, and its 2 bytes a block must fit
    // in the file.
    if (hi > size || (hi != 0 && hi < blockPos) || hi > blockPos + 16 * blocks || hi + 2 * blocks > size)
        return false;
    // The archive size is held against the file size from version 3 on; for older versions it is
    // not a reason to refuse.
    return h->version < 3 || h->archiveSize64 <= size;
}

// The header search's read window over the archive file.
struct Window {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kWindowSize);
    std::uint64_t start = 0;
    std::uint32_t length = 0;
    bool valid = false;

    // Whether a candidate at `pos` can be read from the window as it is: inside
    // it, with a whole header's room unless the window already reaches the end.
    bool Holds(std::uint64_t pos) const {
        if (!valid || pos < start || pos >= start + length)
            return false;
        // A window shorter than kWindowSize cannot be extended by reading again, so a partial
        // header in it is taken as it is. In a full window a header cut off by the end causes a
        // refill that starts at the candidate.
        return pos + kFullHeader <= start + length || length < kWindowSize;
    }
    // Requires a position within the window, which FillWindow ensures when it returns kContinue;
    // otherwise the subtraction would wrap.
    std::uint32_t Available(std::uint64_t pos) const {
        return static_cast<std::uint32_t>(start + length - pos);
    }
};

enum class Step { kContinue, kEnd, kFailed };

class HeaderSearch {
  public:
    // A size that is zero or negative is treated as an empty file, so Run ends with the
    // not-archive error. Repair is ruled out for locality-checked opens and while it is disabled.
    HeaderSearch(DvxArchive* archive, std::uint32_t flags)
        : archive_(archive), flags_(flags), file_(static_cast<HSFILE>(archive->file)) {
        const std::int64_t size = GetHSFileSize(file_);
        size_ = size > 0 ? static_cast<std::uint64_t>(size) : 0;
        repairAllowed_ = !(flags & kOpenCheckLocality) && !IsRepairDisabled();
    }

    // The accepted header's position; false after the error was reported.
    bool Run(std::uint64_t* accepted) {
        std::uint64_t pos = archive_->archiveOffset;
        for (;;) {
            // The window may be reloaded here, so candidate pointers are computed afresh on every
            // round.
            const Step fill = FillWindow(pos);
            if (fill == Step::kFailed)
                return false;
            if (fill == Step::kEnd || window_.Available(pos) < kMinimumCandidate ||
                pos + kMinimumCandidate > size_) {
                // The last-archive mode has reached the end and returns to the last valid header.
                // It must be read again because later candidates may have overwritten
                // archive_->header. The rereading_ flag makes that header accepted now and stops a
                // second return.
                if ((flags_ & kOpenLastArchive) && remembered_ && !rereading_) {
                    pos = rememberedPos_;
                    rereading_ = true;
                    window_.valid = false;
                    continue;
                }
                Fail(kErrorNotArchive, "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - %s", archive_->name);
                return false;
            }
            const std::uint8_t* candidate = window_.bytes.data() + (pos - window_.start);
            const std::uint32_t magic = Word32(candidate);
            // A user data header points forward to the archive header. One at 0 with a stored
            // offset of 1024 sends the search to 1024. The offset is not zero here, so the
            // position grows and the search cannot loop.
            if (magic == kUserDataMagic && Word32(candidate + 8) != 0) {
                // An offset of 0 would point back at this header: such a candidate is invalid.
                archive_->userDataPosition = pos + 12;
                archive_->userDataSize = Word32(candidate + 4);
                pos += Word32(candidate + 8);
                continue;
            }
            if (magic == kHeaderMagic && CandidateValid(pos)) {
                if (!(flags_ & kOpenLastArchive) || rereading_) {
                    *accepted = pos;
                    return true;
                }
                remembered_ = true;
                rememberedPos_ = pos;
                // Rounds the end of the archive up to the next step: a header at 1024 with 5000
                // bytes ends at 6024, so the search resumes at 6144.
                const std::uint64_t next =
                    (archive_->archiveEnd + kSearchStep - 1) / kSearchStep * kSearchStep;
                pos = next > pos ? next : pos + kSearchStep;  // a size of 0 must not stall the search
                continue;
            }
            if (!(flags_ & kOpenNoSearch)) {
                pos += kSearchStep;
                continue;
            }
            // Reached in no-search mode when the single position holds no valid header. One chunk
            // repair is allowed; dropping the window then forces a fresh read of the same
            // position, and the flag keeps a failing repair from repeating for ever.
            if (!headerRepairTried_ && repairAllowed_) {
                headerRepairTried_ = true;
                if (HandleHeaderError(file_, window_.start, window_.length)) {
                    window_.valid = false;
                    continue;
                }
            }
            Fail(kErrorNotArchive, "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - %s", archive_->name);
            return false;
        }
    }

  private:
    // Loads the window so that it starts at the wanted position, unless the current one already
    // serves. Returns kEnd past the end of the file and kFailed once an error has been reported.
    Step FillWindow(std::uint64_t pos) {
        if (window_.Holds(pos))
            return Step::kContinue;
        if (pos >= size_)
            return Step::kEnd;
        // Tests locality before reading, over a whole window's length even when less of the file
        // is left. Any answer other than 1 stops the open.
        if ((flags_ & kOpenCheckLocality) &&
            IsRangeLocal(GetArchiveFileHandle(archive_), pos, kWindowSize) != 1) {
            Fail(kErrorNotLocal, "OpenArchive - not local");
            return Step::kFailed;
        }
        // Taken before the read, so that an older download failure on this thread is not blamed on
        // it.
        const std::int32_t depth = NextTraceDepth();
        std::uint32_t read = 0;
        const std::uint64_t left = size_ - pos;
        const std::uint32_t want = left < kWindowSize ? static_cast<std::uint32_t>(left) : kWindowSize;
        if (!ReadArchiveFileAt(file_, window_.bytes.data(), pos, want, &read)) {
            // A failed download ends the open with the not-local error, since it says nothing
            // about the file's contents. Other read failures become an empty window, which Run
            // treats as the end of the file.
            if (PostedSince(depth, [](const Debug::ErrorTraceEntry& e) {
                    return e.severity == kDownloadFailedSeverity;
                })) {
                Fail(kErrorNotLocal, "OpenArchive - HTTP error - %s", archive_->name);
                return Step::kFailed;
            }
            read = 0;
        }
        window_.start = pos;
        window_.length = read;
        window_.valid = true;
        return Step::kContinue;
    }

    // Tests the candidate in the window and fills archive_->header from it. A rejected candidate
    // may leave its fields there, so the header counts only after this returns true.
    bool CandidateValid(std::uint64_t pos) {
        std::uint8_t* candidate = window_.bytes.data() + (pos - window_.start);
        const std::uint32_t available = window_.Available(pos);
        const std::uint16_t version = Word16(candidate + 0x0C);
        // A version 3 header with too small a size field skips the hash test, but CheckHeader
        // refuses it below.
        if (version >= 3 && Word32(candidate + 4) >= kFullHeader) {
            if (available < kFullHeader)
                return false;
            if (!HeaderHashMatches(candidate)) {
                Post(kErrorNotArchive, "%s - Failed to validate archive header hash - %s", "s_OpenArchive",
                     archive_->name);
                // The repair reads the window again into the same buffer, so the candidate pointer
                // stays valid and the copy below picks up the repaired bytes.
                if (!repairAllowed_ ||
                    !HandleDVXHeaderV3Error(file_, window_.bytes.data(), window_.start, window_.length,
                                            static_cast<std::uint32_t>(pos - window_.start)))
                    return false;
            }
        }
        DvxHeader& h = archive_->header;
        // Near the end of the file a candidate may have between 44 bytes and a full header;
        // clearing first makes the missing part read as zeros.
        std::memset(&h, 0, sizeof h);
        std::memcpy(&h, candidate, available < kFullHeader ? available : kFullHeader);
        if (!CheckHeader(&h, size_))
            return false;
        archive_->archiveEnd = pos + h.archiveSize64;
        return true;
    }

    DvxArchive* archive_;
    std::uint32_t flags_;
    HSFILE file_;
    std::uint64_t size_ = 0;
    bool repairAllowed_ = false;
    Window window_;
    bool headerRepairTried_ = false;
    // Set once the last-archive mode has found a valid header; rememberedPos_ has no meaning
    // before that.
    bool remembered_ = false;
    bool rereading_ = false;
    std::uint64_t rememberedPos_ = 0;
};

// A record that got no slot has no handle or open reference, so it is freed directly. Once this
// succeeds, the record must be discarded through ReleaseArchivePtr instead.
DvxArchive* NewArchiveInSlot(std::uint32_t priority, const char* format, const char* a, const char* b) {
    DvxArchive* archive = NewArchive(priority);
    if (AllocateArchiveHandle(GetArchiveGlobals(), archive))
        return archive;
    FreeArchive(archive);
    Debug::SetLastError(static_cast<std::int32_t>(kErrorOutOfHandles));
    Post(kErrorOutOfHandles, format, a, b);
    return nullptr;
}

bool ResolveWithBasePath(const char* relative, char* out, int size) {
    char joined[1024];
    {
        ArchiveGlobals* globals = GetArchiveGlobals();
        // The lock covers just the join, which copies the base path; resolving the path touches
        // the file system and runs without holding it.
        Lock::ScopedLock lock(&globals->settingsMutex);
        File::PathJoin(joined, sizeof joined, globals->settings.basePath, relative);
    }
    return File::GetRealPath(joined, out, static_cast<std::uint32_t>(size), false);
}

}  // namespace

// Repairs the file's chunk under the window, then reads the window again in place until the
// header's hash matches. Returns true with the verified bytes in the caller's window. On false the
// window may hold the bytes of a failed attempt.
bool HandleDVXHeaderV3Error(HSFILE file, std::uint8_t* window, std::uint64_t windowPosition,
                            std::uint32_t windowLength, std::uint32_t candidateOffset) {
    ArchiveFileRecord* record = file != nullptr ? file->record : nullptr;
    StorageGuard storage = AcquireStorageFile(record != nullptr ? record->fileHandle : nullptr);
    const char* path = storage.path();
    const auto at = static_cast<long long>(windowPosition);
    const auto length = static_cast<int>(windowLength);
    RepairLog("Detected Dunvex v3 header error: file = %s, offset = %lld, length = %d\n", path, at, length);
    // The whole candidate header must lie in the window, or the hash test would read past its end.
    // This is tested before a repair is started.
    if (windowLength < kFullHeader || std::uint64_t{candidateOffset} + kFullHeader > windowLength ||
        !RepairChunkIfRepairable(windowPosition, file, windowLength))
        return false;
    const std::uint8_t* candidate = window + candidateOffset;
    // The candidate pointer leads into the window, so each read renews what it shows. A short read
    // counts as a failed attempt.
    for (int attempt = 0; attempt < kHeaderRereads; ++attempt) {
        std::uint32_t read = 0;
        const bool ok =
            ReadArchiveFileAt(file, window, windowPosition, windowLength, &read) && read == windowLength;
        if (ok && (Word16(candidate + 0x0C) < 2 || Word32(candidate + 4) < kFullHeader))
            continue;
        if (ok && HeaderHashMatches(candidate)) {
            RepairLog(
                "Successfully re-read and verify the bad dvx header: file = %s, offset = %lld, length = %d\n",
                path, at, length);
            return true;
        }
        char message[2200];
        Util::StrPrintf(
            message, sizeof message,
            "%s - Failed to re-read and verify the bad dvx header: file = %s, offset = %lld, length = %d",
            "HandleDVXHeaderV3Error", path, at, length);
        Debug::PostError(static_cast<std::int32_t>(kErrorRepairVerify), message, kPostSeverity);
        RepairLog("Failed to re-read and verify the bad dvx header: file = %s, offset = %lld, length = %d\n",
                  path, at, length);
    }
    return false;
}

// Returns true when the repair went through, and the caller must then read the window again
// itself. A window below 32 bytes, the smallest header size, is not worth a repair.
bool HandleHeaderError(HSFILE file, std::uint64_t windowPosition, std::uint32_t windowLength) {
    ArchiveFileRecord* record = file != nullptr ? file->record : nullptr;
    StorageGuard storage = AcquireStorageFile(record != nullptr ? record->fileHandle : nullptr);
    RepairLog("Detected Dunvex header error: file = %s, offset = %lld, length = %d\n", storage.path(),
              static_cast<long long>(windowPosition), static_cast<int>(windowLength));
    return windowLength >= 32 && RepairChunkIfRepairable(windowPosition, file, windowLength);
}

// Completes a record that already has its slot, file and open flags. The record is not released on
// failure; that is left to the caller.
bool OpenArchive(DvxArchive* archive, std::uint32_t openFlags, ArchiveHandle* out) {
    HeaderSearch search(archive, openFlags);
    std::uint64_t pos = 0;
    if (!search.Run(&pos))
        return false;
    archive->archiveOffset = pos;
    // A shift of 3 gives sectors of 4096 bytes. CheckHeader has limited the shift, so the result
    // fits 32 bits.
    archive->sectorSize = 512u << (archive->header.sectorShift & 31);
    if (openFlags & kOpenNoSetSizeAtCommit)
        archive->create.setSizeAtCommit = 0;
    archive->checksumFlags = 5;
    archive->compressionTypes.push_back(2);
    archive->patchMetadataLoaded = false;
    GetArchiveFileRecord(archive)->startOffset = pos;
    // Tables load after the offset and sector size are set. Without kOpenLoadTables the open
    // succeeds with no tables read here.
    if ((openFlags & kOpenLoadTables) && !InitializeTables(archive)) {
        Fail(kErrorInitTables, "OpenArchive - INIT TABLE ERROR - %s", archive->name);
        return false;
    }
    *out = archive->handle;
    // The locality request is dropped from the record once the open has succeeded, so views, which
    // copy these flags, do not take it over.
    archive->openFlags &= ~kOpenCheckLocality;
    return true;
}

// Turns the archive file flags into a layer mask and an open mode, which are separate:
// kArchiveFileUncached changes both, while write access and no-cache change just the mode.
HSFILE OpenArchiveFile(const char* path, std::uint32_t fileFlags, const char* name) {
    std::uint32_t mask =
        (fileFlags & kArchiveFileUncached) ? 0xC1u : std::uint32_t{System_Dunvex::kLayerLocalFile};
    if (fileFlags & kArchiveFileWithMutex)
        mask |= System_Dunvex::kLayerMutex;
    if (fileFlags & kArchiveFileVerified)
        mask |= System_Dunvex::kLayerChunkVerify;
    std::uint32_t mode = (fileFlags & kArchiveFileWritable) ? 0x207 : File::OpenFlag::ReadExisting;
    if (fileFlags & kArchiveFileUncached)
        mode |= File::OpenFlag::Uncached;
    if (fileFlags & kArchiveFileNoCache)
        mode |= File::OpenFlag::NoCache;
    ArchiveFileRecord* record = AllocateBareFileRecord();
    if (record == nullptr)
        return nullptr;
    // With a differing name, the record is opened under that name and the real path goes along
    // separately; otherwise the path serves as both.
    const bool renamed = name != nullptr && std::strcmp(name, path) != 0;
    if (!OpenFileRecord(record, mask, renamed ? name : path, renamed ? path : nullptr, mode)) {
        FreeArchiveFileRecord(record);
        return nullptr;
    }
    return NewHSFile(record);
}

// The caller keeps its own file handle and still has to close it, as SFileOpenArchive does. The
// record works on a reference of its own.
bool SFileOpenArchiveFromFile(HSFILE file, const char* name, std::uint32_t priority, std::uint32_t openFlags,
                              ArchiveHandle* out) {
    *out = 0;
    DvxArchive* archive = NewArchiveInSlot(priority, "SFileOpenArchive - Out of Archive Handles - %s",
                                           name != nullptr ? name : "", "");
    if (archive == nullptr)
        return false;
    archive->openFlags = openFlags;
    CopyName(archive, name);
    archive->file = CopyFileRecordRef(file);
    archive->searchDisableCount.store(0);
    archive->archiveOffset = 0;
    archive->archiveEnd = 0;
    // Releasing drops the open reference that came with the slot, which tears the record down. The
    // handle is cleared as well, so a failed open never leaves one behind.
    if (file == nullptr || !OpenArchive(archive, openFlags, out)) {
        *out = 0;
        ReleaseArchivePtr(archive);
        return false;
    }
    // Counted as open just after success, so a failed record is never marked open.
    archive->openCount.fetch_add(1);
    return true;
}

// A directory archive has neither a file nor a parent, which is how SFileOpenArchiveView
// recognises it. Its prefix holds the directory's path.
bool OpenDirectoryArchive(const char* path, std::uint32_t priority, std::uint32_t openFlags,
                          ArchiveHandle* out) {
    *out = 0;
    DvxArchive* archive =
        NewArchiveInSlot(priority, "SFileOpenArchive - Out of Archive Handles - %s", path, "");
    if (archive == nullptr)
        return false;
    archive->openFlags = openFlags;
    char canonical[1024];
    // If the path cannot be resolved, it is used as given.
    if (!File::GetRealPath(path, canonical, sizeof canonical, false))
        Util::StrCopy(canonical, path, sizeof canonical);
    archive->prefix = BackslashPrefix(canonical);
    archive->openCount.store(1);
    *out = archive->handle;
    return true;
}

bool SFileOpenArchive(const char* path, std::uint32_t priority, std::uint32_t openFlags, ArchiveHandle* out) {
    *out = 0;
    if (path == nullptr)
        return false;
    char resolved[1024];
    Util::StrCopy(resolved, path, sizeof resolved);
    std::uint32_t type = File::GetPathType(resolved);
    if (type == File::PathKind::Absent) {
        // The path is tried as given first; just a relative one gets a second try under the base
        // path. With the base /app, data/base is looked up as /app/data/base.
        if (File::IsAbsolutePath(path) || !ResolveWithBasePath(path, resolved, sizeof resolved)) {
            Fail(kErrorFileNotFound, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", path);
            return false;
        }
        type = File::GetPathType(resolved);
    }
    if (type == File::PathKind::Directory)
        return OpenDirectoryArchive(resolved, priority, openFlags, out);
    if (type != File::PathKind::File) {
        Fail(kErrorFileNotFound, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", resolved);
        return false;
    }
    // Opening for write and open flag 0x8000 each add one file flag to this base value.
    std::uint32_t fileFlags = 9;
    if (openFlags & kOpenWrite)
        fileFlags += kArchiveFileWritable;
    if (openFlags & 0x8000)
        fileFlags += kArchiveFileNoCache;
    // Taken before the open, so the test below sees entries of this call alone. An entry with the
    // lock code and severity turns the general not-found error into the locked one.
    const std::int32_t depth = NextTraceDepth();
    HSFILE file = OpenArchiveFile(resolved, fileFlags, resolved);
    if (file == nullptr) {
        if (PostedSince(depth, [](const Debug::ErrorTraceEntry& e) {
                return e.code == kFileLockCode && e.severity == kFileLockSeverity;
            }))
            Fail(kErrorArchiveLocked, "SFileOpenArchive - Open Failed - %s", resolved);
        else
            Fail(kErrorFileNotFound, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", resolved);
        return false;
    }
    ReplayCacheBackup(file);
    const bool opened = SFileOpenArchiveFromFile(file, resolved, priority, openFlags, out);
    // Closed whether or not the open succeeded, because the archive record holds its own
    // reference.
    CloseHSFile(file);
    return opened;
}

// Handles three cases: a directory archive, a view, and an archive with a file. The reference
// taken first keeps the source alive throughout and is dropped once at the end, so new branches
// must not return early.
bool SFileOpenArchiveView(ArchiveHandle handle, const char* subDirectory, std::uint32_t priority,
                          ArchiveHandle* out) {
    *out = 0;
    DvxArchive* archive = GetArchivePtr(handle, true);
    if (archive == nullptr)
        return false;
    const char* sub = subDirectory != nullptr ? subDirectory : "";
    bool opened = false;
    if (archive->file == nullptr && archive->parent == 0) {
        char joined[2048];
        File::PathJoin(joined, sizeof joined, archive->prefix.c_str(), sub);
        // Goes through the path open, so the joined path may name a directory or an archive file.
        opened = SFileOpenArchive(joined, priority, archive->openFlags, out);
    } else if (archive->parent != 0) {
        // Views never nest: a view of a view is a view of the parent with the joined prefix.
        const std::string joined = archive->prefix + sub;
        opened = SFileOpenArchiveView(archive->parent, joined.c_str(), priority, out);
    } else if (DvxArchive* view = NewArchiveInSlot(
                   priority, "SFileOpenArchiveView - Out of Archive Handles - %s / %s", archive->name, sub)) {
        view->openFlags = archive->openFlags;
        CopyName(view, archive->name);
        // This reference belongs to the view and keeps the parent alive as long as the view
        // exists; the view's teardown gives it back. It is separate from the temporary one
        // released below.
        AddArchiveRef(archive);
        view->file = CopyFileRecordRef(static_cast<HSFILE>(archive->file));
        view->parent = archive->handle;
        view->searchDisableCount.store(0);
        view->prefix = BackslashPrefix(sub);
        view->openCount.store(1);
        *out = view->handle;
        opened = true;
    }
    ReleaseArchivePtr(archive);
    return opened;
}

}  // namespace Corvanth::Dunvex
