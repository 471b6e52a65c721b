/*
 * Serves files under a local root as streamed content, with one bit per chunk of each file and a
 * source root to fill absent chunks from. The layer on the file stack ties each opened handle to
 * the chunk map of its path, drops the tie on close, and fetches what a positioned read touches
 * before passing the read down. The seam callbacks find the same maps by handle or storage id, so
 * the archive library sees the state that reads change. All of them work on one global state,
 * which must exist before the layer and seam go in.
 */
#include "tools/streaming-standin/StreamingStandin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "archive/ArchiveGlobals.h"
#include "archive/StreamingSeam.h"
#include "core/debug/ThreadErrorState.h"
#include "core/file/File.h"
#include "core/file/FileHandle.h"
#include "core/file/FileStack.h"

namespace zn::test {
namespace {

using Corvanth::Dunvex::StorageId;
using Corvanth::Dunvex::StoragePartialFile;

// The partial file of one streamed path: a bit per chunk over the local copy.
class ChunkMap final : public StoragePartialFile {
  public:
    ChunkMap(StorageId id, std::string local, std::string source, std::uint32_t chunk)
        : id_(id), local_(std::move(local)), source_(std::move(source)), chunk_(chunk) {
        struct stat st {};
        const std::uint64_t size =
            ::stat(local_.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        // The size rounds up to whole chunks: 10000 bytes in chunks of 4096 are (10000 + 4095) /
        // 4096 = 3 chunks, the last one partly filled. A missing local file gives no chunks, and
        // the chunk size must not be 0.
        present_.assign((size + chunk_ - 1) / chunk_, true);
    }

    bool IsRangeLocal(std::uint64_t position, std::uint64_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::uint64_t i = First(position); i < End(position, length); ++i)
            if (!present_[i])
                return false;
        return true;
    }

    // Clears the bits and leaves the bytes in the local copy, so the next positioned read of the
    // range fetches again.
    bool ResetRange(std::uint64_t offset, std::uint64_t length) override {
        Set(offset, length, false);
        return true;
    }

    void Set(std::uint64_t offset, std::uint64_t length, bool local) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::uint64_t i = First(offset); i < End(offset, length); ++i)
            present_[i] = local;
    }

    // Makes the range local by copying absent chunks from the source; false
    // (posted at the download severity) when downloads fail.
    bool Fetch(std::uint64_t offset, std::uint64_t length, bool failing, std::atomic<int>* downloads) {
        // The lock stays held during the copying, so of two threads that need the same chunk the
        // second finds its bit set and doesn't download it again.
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::uint64_t i = First(offset); i < End(offset, length); ++i) {
            if (present_[i])
                continue;
            if (failing || !CopyChunk(i)) {
                char message[600];
                std::snprintf(message, sizeof message, "%s - %s (%d)", "StreamingStandin::Download",
                              "chunk download failed", static_cast<int>(i));
                Corvanth::Debug::PostError(503, message, kDownloadFailureSeverity);
                return false;
            }
            // Set only after a successful copy. Chunks fetched before a later one fails stay
            // present and counted.
            present_[i] = true;
            downloads->fetch_add(1);
        }
        return true;
    }

    StorageId id() const { return id_; }
    const std::string& path() const { return local_; }
    std::atomic<int> references{0};

  private:
    std::uint64_t First(std::uint64_t offset) const { return offset / chunk_; }
    // One past the last chunk touched, kept within the map so that a range beyond the file indexes
    // nothing. With chunks of 4096, offset 4000 and length 200 give First 0 and End (4200 + 4095)
    // / 4096 = 2, so chunks 0 and 1.
    std::uint64_t End(std::uint64_t offset, std::uint64_t length) const {
        const std::uint64_t end = length == 0 ? offset : (offset + length + chunk_ - 1) / chunk_;
        return end < present_.size() ? end : present_.size();
    }

    bool CopyChunk(std::uint64_t i) {
        std::vector<char> bytes(chunk_);
        const int in = ::open(source_.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(local_.c_str(), O_WRONLY | O_CLOEXEC);
        bool ok = in >= 0 && out >= 0;
        if (ok) {
            // Only the n bytes read are written, so a short last chunk doesn't pad the local copy.
            // Chunk 2 of a 10000-byte source starts at 8192 and gives 1808 bytes.
            const ssize_t n = ::pread(in, bytes.data(), chunk_, static_cast<off_t>(i * chunk_));
            ok = n >= 0 &&
                 ::pwrite(out, bytes.data(), static_cast<size_t>(n), static_cast<off_t>(i * chunk_)) == n;
        }
        if (in >= 0)
            ::close(in);
        if (out >= 0)
            ::close(out);
        return ok;
    }

    StorageId id_;
    std::string local_;
    std::string source_;
    std::uint32_t chunk_;
    std::mutex mutex_;
    std::vector<bool> present_;
};

// Maps are added but not removed while the state lives, so the raw pointers in open, and those
// given to the archive library, stay valid until the state is deleted. The mutex covers maps and
// open; the chunk bits have their own lock in each ChunkMap.
struct State {
    std::string localRoot;
    std::string sourceRoot;
    std::uint32_t chunk = 4096;
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<ChunkMap>> maps;  // by relative path
    std::map<Corvanth::File::FileHandle*, ChunkMap*> open;
    std::atomic<bool> failing{false};
    std::atomic<int> downloads{0};
};

State* g_state = nullptr;

// The relative path of a path under the local root, or "" when it is not.
std::string RelativeOf(const State& s, const char* path) {
    const std::string p = path != nullptr ? path : "";
    // The character after the root must be a slash: with root /tmp/a, /tmp/a/x gives x, while
    // /tmp/ab/x isn't under it. The test is on the text alone, so the root has to come without a
    // slash at its end.
    if (p.size() <= s.localRoot.size() || p.compare(0, s.localRoot.size(), s.localRoot) != 0 ||
        p[s.localRoot.size()] != '/')
        return "";
    return p.substr(s.localRoot.size() + 1);
}

// The caller holds the state's mutex. The lookup has already inserted the entry when size() is
// read, so ids run 1, 2, 3, and 0 stays free for AcquireStorage to mean no storage.
ChunkMap* MapFor(State& s, const std::string& relative) {
    std::unique_ptr<ChunkMap>& map = s.maps[relative];
    if (map == nullptr)
        map = std::make_unique<ChunkMap>(static_cast<StorageId>(s.maps.size()), s.localRoot + "/" + relative,
                                         s.sourceRoot + "/" + relative, s.chunk);
    return map.get();
}

ChunkMap* OpenMap(Corvanth::File::FileHandle* handle) {
    std::lock_guard<std::mutex> lock(g_state->mutex);
    auto it = g_state->open.find(handle);
    return it != g_state->open.end() ? it->second : nullptr;
}

bool Forward(Corvanth::File::FileStackLayer** self, Corvanth::File::OpParams* params) {
    return Corvanth::File::DispatchFileStackOp(&(*self)->next, params);
}

bool StandinOpen(Corvanth::File::FileStackLayer** self, Corvanth::File::OpParams* params) {
    // The lower layers go first: a failed open leaves no entry, and the handle is read from params
    // only after they succeed.
    if (!Forward(self, params))
        return false;
    const std::string relative = RelativeOf(*g_state, params->path);
    if (!relative.empty()) {
        std::lock_guard<std::mutex> lock(g_state->mutex);
        g_state->open[params->handle] = MapFor(*g_state, relative);
    }
    return true;
}

bool StandinClose(Corvanth::File::FileStackLayer** self, Corvanth::File::OpParams* params) {
    {
        // The entry goes before the handle is closed, since a handle opened by another thread
        // could get the same address afterwards and lose its map.
        std::lock_guard<std::mutex> lock(g_state->mutex);
        g_state->open.erase(params->handle);
    }
    return Forward(self, params);
}

bool StandinReadAt(Corvanth::File::FileStackLayer** self, Corvanth::File::OpParams* params) {
    if (ChunkMap* map = OpenMap(params->handle)) {
        // A failed fetch ends the read here, so the caller doesn't get the old bytes of an absent
        // chunk.
        if (!map->Fetch(params->value, params->count, g_state->failing.load(), &g_state->downloads))
            return false;
    }
    return Forward(self, params);
}

constexpr Corvanth::File::FileStackTable kStandinTable = Corvanth::File::MakeFilledFileStackTable(
    Corvanth::File::ForwardToLowerLayer, {{Corvanth::File::Op::Open, StandinOpen},
                                          {Corvanth::File::Op::Close, StandinClose},
                                          {Corvanth::File::Op::ReadAt, StandinReadAt}});

// --- the seam ------------------------------------------------------------------------

StorageId AcquireStorage(Corvanth::File::FileHandle* handle, StoragePartialFile** partial) {
    ChunkMap* map = OpenMap(handle);
    if (map == nullptr)
        return 0;
    map->references.fetch_add(1);
    *partial = map;
    return map->id();
}

ChunkMap* MapById(StorageId id) {
    std::lock_guard<std::mutex> lock(g_state->mutex);
    for (auto& [relative, map] : g_state->maps)
        if (map->id() == id)
            return map.get();
    return nullptr;
}

void ReleaseStorage(StorageId id) {
    if (ChunkMap* map = MapById(id))
        map->references.fetch_sub(1);
}

const char* StoragePath(StorageId id) {
    ChunkMap* map = MapById(id);
    return map != nullptr ? map->path().c_str() : nullptr;
}

int ArchiveFileLocal(Corvanth::Dunvex::ArchiveHandle, const char*) {
    return 1;
}

std::uint64_t ToStorageOffset(Corvanth::Dunvex::ArchiveHandle handle, std::uint64_t value) {
    Corvanth::Dunvex::DvxArchive* archive = Corvanth::Dunvex::GetArchivePtr(handle, false);
    const std::uint64_t block = archive != nullptr ? archive->header.md5ChunkSize : 0;
    if (block == 0 || value == 0)
        return value;
    // Adds 16 bytes for each block begun up to the value. With blocks of 4096, 5000 reaches into
    // the second: (5000 + 4095) / 4096 = 2, so the result is 5032.
    return value + 16 * ((value + block - 1) / block);
}

// A logical range of an archive file: positions after its start offset.
bool LogicalLocal(Corvanth::Dunvex::HSFILE file, std::uint64_t offset, std::uint64_t length) {
    const Corvanth::Dunvex::ArchiveFileRecord* record = file != nullptr ? file->record : nullptr;
    if (record == nullptr)
        return true;
    Corvanth::Dunvex::StorageGuard storage = Corvanth::Dunvex::AcquireStorageFile(record->fileHandle);
    return storage.partial() == nullptr ||
           storage.partial()->IsRangeLocal(record->startOffset + offset, length);
}

constexpr Corvanth::Dunvex::StreamingSeam kSeam{AcquireStorage,   ReleaseStorage,  StoragePath,
                                                ArchiveFileLocal, ToStorageOffset, LogicalLocal};

}  // namespace

StreamingStandin::StreamingStandin(std::string localRoot, std::string sourceRoot, std::uint32_t chunkSize)
    : chunkSize_(chunkSize) {
    g_state = new State;
    g_state->localRoot = std::move(localRoot);
    g_state->sourceRoot = std::move(sourceRoot);
    g_state->chunk = chunkSize;
    // The first operation replaces the bootstrap stack: let it happen before the push.
    Corvanth::File::GetPathType("/");
    Corvanth::File::PushFileStackLayer(Corvanth::File::GetFileStack(), kStandinTable);
    Corvanth::Dunvex::SetStreamingSeam(&kSeam);
    Corvanth::Dunvex::SetStreamingInitialized(true);
}

StreamingStandin::~StreamingStandin() {
    // The state is deleted last, because the callbacks use it without a null check for as long as
    // they can be reached.
    Corvanth::Dunvex::SetStreamingInitialized(false);
    Corvanth::Dunvex::SetStreamingSeam(nullptr);
    Corvanth::File::PopFileStackLayer(Corvanth::File::GetFileStack(), kStandinTable);
    delete g_state;
    g_state = nullptr;
}

void StreamingStandin::SetRangeLocal(const std::string& relative, std::uint64_t offset, std::uint64_t length,
                                     bool local) {
    ChunkMap* map;
    {
        std::lock_guard<std::mutex> lock(g_state->mutex);
        // The first use of a path measures its local file, so the file must exist by then. The
        // state's lock is let go before the map's own is taken, so a long chunk copy holds up only
        // users of that map.
        map = MapFor(*g_state, relative);
    }
    map->Set(offset, length, local);
}

bool StreamingStandin::IsRangeLocal(const std::string& relative, std::uint64_t offset, std::uint64_t length) {
    ChunkMap* map;
    {
        std::lock_guard<std::mutex> lock(g_state->mutex);
        map = MapFor(*g_state, relative);
    }
    return map->IsRangeLocal(offset, length);
}

void StreamingStandin::FailDownloads(bool fail) {
    g_state->failing.store(fail);
}

int StreamingStandin::Downloads() const {
    return g_state->downloads.load();
}

int StreamingStandin::StorageReferences() const {
    std::lock_guard<std::mutex> lock(g_state->mutex);
    int total = 0;
    for (auto& [relative, map] : g_state->maps)
        total += map->references.load();
    return total;
}

}  // namespace zn::test
