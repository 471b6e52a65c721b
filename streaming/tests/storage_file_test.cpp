/*
 * Follows a file's bytes from the content server through reserved pool slots and the file's write
 * queue into its partial file, and checks who holds what on the way. Guards share a storage file
 * by reference count, and the last release destroys it along with its queue. Queued items are
 * written by the storage thread or by a direct DrainWrites; holding the storage mutex keeps that
 * thread out while a test builds a queue. Tests end by checking that no pool slot is still in use
 * where they reserved any. The last part starts this binary again as a child that cannot create
 * threads.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/thread/Lock.h"
#include "streaming/tests/StorageTestSupport.h"

// POSIX leaves this declaration to the program; the last test copies the environment from it for
// its child.
extern char** environ;

namespace Corvanth::Storage::test {
namespace {

using Streaming::Request;

// 2 MiB is 128 chunks of 16 KiB, as many as the pool has slots, so one file can fill the pool.
const std::string kData = zn::test::RandomBytes(2 * 1048576, 30);

// Fills a reservation with the file's bytes at `offset`.
void FillSlots(SlotDescriptor slot, int64_t offset, int64_t length) {
    // One copy may span several slots, because the slots of a reservation lie next to each other.
    std::memcpy(ChunkBufferPool::BufferOf(slot), kData.data() + offset, static_cast<size_t>(length));
}

// Queues the file's bytes at `offset` the way a fetch hands them over: in a
// reservation of their own, whose fetcher's use ends at once.
void QueueBytes(StorageFile* file, Request* request, int64_t offset, int64_t length) {
    // Rounded up to whole slots: 65536 bytes take four, and kChunk - 1 bytes still take one.
    const uint32_t slots = static_cast<uint32_t>((length + kChunk - 1) / kChunk);
    const SlotDescriptor slot = ChunkBufferPool::AcquireExact(slots);
    ASSERT_EQ(SlotCount(slot), slots);
    FillSlots(slot, offset, length);
    QueueWrite(file, request, offset, static_cast<uint32_t>(length), slot);
    // The queued item has its own use of the slots by now, so they stay reserved until it is
    // written or dropped. Releasing before QueueWrite would let the pool hand them out again too
    // early.
    ChunkBufferPool::Release(slot);
}

std::string ReadBack(PartialFileBase* partial, int64_t offset, int64_t length) {
    std::string bytes(static_cast<size_t>(length), '\0');
    // A failed read is recorded here and the zero-filled text is still returned, so the caller's
    // comparison runs as well.
    EXPECT_TRUE(partial->Read(bytes.data(), offset, length));
    return bytes;
}

class StorageFileTest : public StorageTest {
  protected:
    void SetUp() override {
        StorageTest::SetUp();
        Publish("f.bin", kData, Layout::kPlain);
    }
};

// The guard's second argument decides what happens when no storage file exists for the id: true
// only looks one up, false may make one. A guard that gets none has a null file and kNoStorageId.
// Here three guards hold one file, and each Reset takes one from the count until the last
// unregisters it.
TEST_F(StorageFileTest, TwoGuardsShareOneFileThatOutlivesTheFirstRelease) {
    const StorageId id = IdOf("f.bin");
    StorageGuard lookup(id, true);
    EXPECT_EQ(lookup.file, nullptr) << "a lookup never makes a storage file";
    EXPECT_EQ(lookup.id, kNoStorageId);

    StorageGuard first;
    StorageFile* file = Open(first, "f.bin");
    ASSERT_NE(file, nullptr);
    StorageGuard second(id, false);
    // Copying a guard takes a reference of its own, which makes three with first and second.
    StorageGuard copy(second);
    EXPECT_EQ(second.file, file);
    EXPECT_EQ(copy.file, file);
    EXPECT_EQ(file->references.load(), 3);

    first.Reset();
    EXPECT_TRUE(IsStorageFileRegistered(id));
    EXPECT_EQ(file->references.load(), 2);
    copy.Reset();
    second.Reset();
    EXPECT_FALSE(IsStorageFileRegistered(id)) << "the last release destroys it";
    EXPECT_EQ(StorageGuard(id, true).file, nullptr);

    StopStorageThread();
    StorageGuard whileStopped(id, false);
    EXPECT_EQ(whileStopped.file, nullptr) << "no storage file while the storage side is stopped";
    EXPECT_EQ(whileStopped.id, kNoStorageId);
}

// Plays the race in one thread: the count is lowered by hand, as a release would do just before
// taking the file out, and a new guard then arrives in the gap.
TEST_F(StorageFileTest, AReleaseThatLosesTheRaceToANewAcquireKeepsTheFile) {
    StorageGuard guard;
    StorageFile* file = Open(guard, "f.bin");
    ASSERT_NE(file, nullptr);
    {
        Lock::ScopedLock lock(StorageMutex());
        // The release's decrement has happened; an acquire comes in before removal.
        file->references.fetch_sub(1);
        // The count goes from 1 to 0 with the line above and back to 1 here.
        StorageGuard again(guard.id, true);
        EXPECT_EQ(again.file, file);
        // Removal looks at the count again under the mutex. It finds the new reference and
        // refuses, so the file stays valid for the guard that has just taken it.
        EXPECT_FALSE(RemoveStorageFile(file));
        EXPECT_TRUE(IsStorageFileRegistered(guard.id));
        again.Reset();
    }
    EXPECT_FALSE(IsStorageFileRegistered(guard.id)) << "the second release was the last";
    // Without this the guard's destructor would release a file that again.Reset() has already
    // destroyed.
    guard.file = nullptr;  // its reference went with the simulated release
}

TEST_F(StorageFileTest, DestroyingAFileWithQueuedWritesFreesTheirSlots) {
    StorageGuard guard;
    StorageFile* file = Open(guard, "f.bin");
    ASSERT_NE(file, nullptr);
    const uint32_t before = InUse();
    {
        // Held, so the storage thread writes nothing meanwhile.
        Lock::ScopedLock lock(StorageMutex());
        // Three items of two chunks each, at chunks 0, 2 and 4, make the six slots expected below.
        for (int i = 0; i < 3; ++i)
            QueueBytes(file, nullptr, i * 2 * kChunk, 2 * kChunk);
        EXPECT_EQ(InUse(), before + 6);
        // This was the sole reference, so the file goes while its queue is still full.
        guard.Reset();
        EXPECT_EQ(InUse(), before) << "the dropped items gave their slots back";
    }
    StorageGuard reopened;
    StorageFile* again = Open(reopened, "f.bin");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->partialFile->GetLocalBytes(), 0) << "the dropped chunks stay remote";
    reopened.Reset();
}

// The first read shows that the source works and leaves a request count to compare with. Once the
// item is inactive, both the plain read and the unaligned fetch must fail without adding to the
// server's log.
TEST_F(StorageFileTest, AnInactiveItemFailsWithoutAskingTheServer) {
    StorageGuard guard;
    StorageFile* file = Open(guard, "f.bin");
    ASSERT_NE(file, nullptr);
    std::string buffer(kChunk, '\0');
    ASSERT_TRUE(file->remoteSource->Read(buffer.data(), 0, kChunk));
    EXPECT_EQ(buffer, kData.substr(0, kChunk));
    const size_t asked = server_->Log().size();

    Streaming::SetFileActive(Streaming::GetStreamingContext(), guard.id, false);
    EXPECT_FALSE(file->remoteSource->Read(buffer.data(), 0, kChunk));
    EXPECT_FALSE(FetchUnaligned(file, buffer.data(), 10, 100));
    EXPECT_EQ(server_->Log().size(), asked);
    guard.Reset();
}

// Seventeen items make 1,114,112 bytes, the first total above 1 MiB, which sixteen items meet
// exactly. DrainWrites returns false while items are left and true once the queue is empty, so the
// second call ends the last three.
TEST_F(StorageFileTest, ATurnWritesSeventeenItemsOf64KiB) {
    StorageGuard guard;
    StorageFile* file = Open(guard, "f.bin");
    ASSERT_NE(file, nullptr);
    constexpr int64_t kItem = 65536;
    {
        // Held across queueing and draining, or the storage thread could take items and spoil the
        // counts.
        Lock::ScopedLock lock(StorageMutex());
        for (int i = 0; i < 20; ++i)
            QueueBytes(file, nullptr, i * kItem, kItem);
        EXPECT_FALSE(DrainWrites(file, kStorageTurnBytes));
        EXPECT_EQ(file->writeQueue.size(), 3u);
        EXPECT_EQ(file->partialFile->GetLocalBytes(), 17 * kItem);
        EXPECT_TRUE(DrainWrites(file, kStorageTurnBytes));
    }
    EXPECT_EQ(ReadBack(file->partialFile, 0, 20 * kItem), kData.substr(0, 20 * kItem));
    guard.Reset();
    EXPECT_EQ(InUse(), 0u);
}

// A failed piece marks the request failed at once, but the verdict is made when the last share
// completes: the range is then looked at again, and if another write has made it local the request
// ends as local.
TEST_F(StorageFileTest, AFailedWriteFailsTheRequestUnlessItsRangeTurnedOutLocal) {
    struct Case {
        const char* name;
        bool goodWriteToo;
        int32_t expected;
    };
    for (const Case& c : {Case{"only the failing piece", false, Streaming::REQUEST_FAILED},
                          Case{"the range local all the same", true, Streaming::REQUEST_LOCAL}}) {
        SCOPED_TRACE(c.name);
        StorageGuard guard;
        StorageFile* file = Open(guard, "f.bin");
        ASSERT_NE(file, nullptr);
        Request* request = Request::Create(guard, 0, kChunk);
        ASSERT_EQ(request->state.load(), Streaming::REQUEST_PENDING);
        {
            Lock::ScopedLock lock(StorageMutex());
            if (c.goodWriteToo)
                QueueBytes(file, nullptr, 0, kChunk);
            // Not at a chunk boundary: the partial file refuses the write.
            QueueBytes(file, request, 1, kChunk - 1);
            // One share comes from Create and one from the failing write; the good write carries
            // no request and adds none.
            EXPECT_EQ(request->pending.load(), 2);
        }
        ASSERT_TRUE(WaitUntilWritten(file));
        EXPECT_EQ(request->state.load(), Streaming::REQUEST_FAILED);
        // An extra reference, so that the state can still be read after the last share is given
        // up.
        request->AddRef();
        EXPECT_EQ(CompletePiece(request, false), 0) << "the queue's share was the last";
        EXPECT_EQ(request->state.load(), c.expected);
        request->Release();
        // Makes the chunk remote again, so that no case starts with bytes left by another.
        file->partialFile->MarkRangeRemote(0, kChunk);
        guard.Reset();
    }
    EXPECT_EQ(InUse(), 0u);
}

// The request wants 16 chunks and finds room for eight. The first pass fetches those and answers
// kProcessMore; when they are written their slots are free again and the second pass fetches the
// rest. The wait between the passes is needed for that, since the test keeps the other 120 slots
// throughout.
TEST_F(StorageFileTest, AFullPoolCutsAWholeRangeToTheFreeRunAndTheRestFollows) {
    StorageGuard guard;
    StorageFile* file = Open(guard, "f.bin");
    ASSERT_NE(file, nullptr);
    const int64_t size = static_cast<int64_t>(kData.size());
    // 120 of 128 slots held by the test: eight are left for the request.
    const SlotDescriptor held = ChunkBufferPool::AcquireExact(120);
    ASSERT_NE(held, 0u);
    Request* request = Request::Create(guard, 0, 16 * kChunk);
    EXPECT_EQ(ProcessRequest(file, request), kProcessMore) << "eight chunks now, the rest later";
    ASSERT_TRUE(WaitUntilWritten(file));
    EXPECT_EQ(file->partialFile->GetLocalBytesInRange(0, 16 * kChunk), 8 * kChunk);
    EXPECT_EQ(ProcessRequest(file, request), kProcessDone);
    ASSERT_TRUE(WaitUntilWritten(file));
    EXPECT_TRUE(file->partialFile->IsRangeLocal(0, 16 * kChunk));
    EXPECT_EQ(ProcessRequest(file, request), kProcessDone) << "a local range hands out nothing";

    // With every slot taken the answer is back-pressure, not a refusal.
    const SlotDescriptor rest = ChunkBufferPool::AcquireExact(7);
    const SlotDescriptor last = ChunkBufferPool::AcquireExact(1);
    ASSERT_NE(rest, 0u);
    ASSERT_NE(last, 0u);
    Request* more = Request::Create(guard, 16 * kChunk, 4 * kChunk);
    const size_t asked = server_->Log().size();
    EXPECT_EQ(ProcessRequest(file, more), kProcessNoBuffer);
    EXPECT_EQ(server_->Log().size(), asked) << "nothing is fetched without room for it";
    // Starts one chunk before the end and asks for two. It is refused although the pool is full,
    // so the answer does not depend on free slots: kProcessNoBuffer may be tried again, a refusal
    // may not help by waiting.
    Request* past = Request::Create(guard, static_cast<uint64_t>(size - kChunk), 2 * kChunk);
    EXPECT_EQ(ProcessRequest(file, past), kProcessRefused) << "a range past the size is refused";

    for (SlotDescriptor d : {held, rest, last})
        ChunkBufferPool::Release(d);
    EXPECT_EQ(ProcessRequest(file, more), kProcessDone);
    ASSERT_TRUE(WaitUntilWritten(file));
    EXPECT_EQ(ReadBack(file->partialFile, 0, 20 * kChunk), kData.substr(0, 20 * kChunk));
    // Processing hands out pieces and takes their shares back as they are written; the share from
    // Create is left, and the test drops each request itself.
    for (Request* r : {request, more, past}) {
        EXPECT_EQ(r->pending.load(), 1) << "the queue's share is still there";
        r->Release();
    }
    guard.Reset();
    EXPECT_EQ(InUse(), 0u);
}

// Two ways for the pool to be of no use: 128 chunks are too many for one queued item even with the
// pool empty, and with 126 slots held four chunks find just two. In both, FetchAligned must still
// fill the buffer and write the chunks itself before it returns.
TEST_F(StorageFileTest, AnAlignedReadWithoutRoomInThePoolIsWrittenOnTheReadingThread) {
    struct Case {
        const char* name;
        int64_t offset;
        int64_t chunks;
        uint32_t slotsHeld;
    };
    for (const Case& c : {Case{"more chunks than a queued item may hold", 0, 128, 0},
                          Case{"no free run for the piece", 1048576, 4, 126}}) {
        SCOPED_TRACE(c.name);
        StorageGuard guard;
        StorageFile* file = Open(guard, "f.bin");
        ASSERT_NE(file, nullptr);
        const SlotDescriptor held = c.slotsHeld ? ChunkBufferPool::AcquireExact(c.slotsHeld) : 0;
        const uint64_t downloaded = Streaming::GetDownloadStatistics().bytesDownloaded;
        std::string buffer(static_cast<size_t>(c.chunks * kChunk), '\0');
        ASSERT_TRUE(FetchAligned(file, buffer.data(), c.offset, c.chunks * kChunk));
        // Checked without waiting for the storage thread, since nothing was handed to it.
        EXPECT_TRUE(file->partialFile->IsRangeLocal(c.offset, c.chunks * kChunk))
            << "written before the answer";
        EXPECT_EQ(buffer, kData.substr(static_cast<size_t>(c.offset), buffer.size()));
        {
            Lock::ScopedLock lock(StorageMutex());
            EXPECT_TRUE(file->writeQueue.empty());
        }
        EXPECT_EQ(Streaming::GetDownloadStatistics().bytesDownloaded, downloaded)
            << "the aligned path's bytes are not counted";
        ChunkBufferPool::Release(held);
        // Makes the whole file remote again, so that the second case has to fetch and cannot read
        // what the first one wrote.
        file->partialFile->MarkRangeRemote(0, static_cast<int64_t>(kData.size()));
        guard.Reset();
    }

    // Through the pool, a reader's unaligned piece counts its chunk as downloaded.
    StorageGuard guard;
    StorageFile* file = Open(guard, "f.bin");
    ASSERT_NE(file, nullptr);
    const uint64_t downloaded = Streaming::GetDownloadStatistics().bytesDownloaded;
    char piece[10];
    ASSERT_TRUE(FetchUnaligned(file, piece, 5, sizeof piece));
    // Ten bytes were asked for, but the whole chunk around them is fetched and counted: 16,384
    // bytes.
    EXPECT_EQ(Streaming::GetDownloadStatistics().bytesDownloaded - downloaded, static_cast<uint64_t>(kChunk));
    ASSERT_TRUE(WaitUntilWritten(file));
    guard.Reset();
    EXPECT_EQ(InUse(), 0u);
}

// A partial file whose trailer records a chunk four times a pool slot.
PartialFileBase* MakeLargeChunkFile(const std::string& path, int64_t size) {
    // The layout is the data, one bit per chunk rounded up to bytes, then the trailer. For 300,000
    // bytes that is five chunks and one bitfield byte. The zero bits mark each chunk as remote.
    constexpr uint32_t kLarge = 65536;
    const uint32_t chunks = static_cast<uint32_t>((size + kLarge - 1) / kLarge);
    uint8_t trailer[kTrailerBytes];
    FormatTrailer(0, static_cast<uint64_t>(size), kLarge, trailer);
    std::string bytes(static_cast<size_t>(size) + (chunks + 7) / 8, '\0');
    bytes.append(reinterpret_cast<char*>(trailer), kTrailerBytes);
    EXPECT_TRUE(EnsureParentDirectory(path.c_str()));
    EXPECT_TRUE(zn::test::WriteFile(path, bytes));
    // No chunk size is passed in; it is read from the trailer, as the check below confirms.
    PartialFile* file = OpenPartialFile(nullptr, path.c_str(), size, 0, nullptr);
    EXPECT_NE(file, nullptr);
    if (file) {
        EXPECT_EQ(file->GetChunkSize(), kLarge);
    }
    return file;
}

// A chunk of 65,536 bytes needs four pool slots, so reservations must be counted in whole file
// chunks and not in slots. The fifth chunk holds 37,856 bytes.
TEST_F(StorageFileTest, ALargerChunkThanAPoolSlotFillsByteExactWithinItsReservation) {
    const int64_t size = 300000;  // four chunks of 65536 and a short fifth
    const std::string data = kData.substr(0, static_cast<size_t>(size));
    Publish("large.bin", data, Layout::kPlain);
    StorageGuard guard;
    StorageFile* file = Open(guard, "large.bin", MakeLargeChunkFile(LocalPath("large.bin"), size));
    ASSERT_NE(file, nullptr);

    // With only the pool's last slot free, the chunk does not fit: the fetch
    // fails rather than run past the pool's end.
    std::string piece(100, '\0');
    const SlotDescriptor most = ChunkBufferPool::AcquireExact(127);
    // The held run starts at slot 0, so the one free slot is the last. A fetch that reserved a
    // single slot for the chunk would write beyond the pool's memory.
    ASSERT_EQ(SlotFirst(most), 0u);
    EXPECT_FALSE(FetchUnaligned(file, piece.data(), 70000, 100));
    ChunkBufferPool::Release(most);

    // A reader's unaligned piece fetches the whole 64 KiB chunk around it,
    // into four slots.
    const uint64_t reserved = ChunkBufferPool::Statistics().totalReserved;
    // Byte 70,000 lies in the second chunk, which runs from 65,536 to 131,071. totalReserved keeps
    // growing, so the difference is what this fetch took.
    ASSERT_TRUE(FetchUnaligned(file, piece.data(), 70000, 100));
    EXPECT_EQ(ChunkBufferPool::Statistics().totalReserved - reserved, 4u);
    EXPECT_EQ(piece, data.substr(70000, 100));
    ASSERT_TRUE(WaitUntilWritten(file));
    EXPECT_TRUE(file->partialFile->IsRangeLocal(65536, 65536));

    // A request with few slots free gets whole large chunks only.
    const SlotDescriptor held = ChunkBufferPool::AcquireExact(122);  // six slots left
    ASSERT_NE(held, 0u);
    Request* request = Request::Create(guard, 0, static_cast<uint64_t>(size));
    int answer = kProcessMore;
    // Six slots hold one large chunk and leave two idle. The second chunk is local already, so
    // four are missing and ten rounds are ample; the wait in each round gives the slots back for
    // the next, and the bound keeps a wrong answer from looping forever.
    for (int i = 0; i < 10 && answer == kProcessMore; ++i) {
        answer = ProcessRequest(file, request);
        ASSERT_TRUE(WaitUntilWritten(file));
    }
    EXPECT_EQ(answer, kProcessDone);
    ChunkBufferPool::Release(held);
    EXPECT_EQ(ReadBack(file->partialFile, 0, size), data);
    request->Release();
    guard.Reset();
    EXPECT_EQ(InUse(), 0u);
}

// A partial file that notes which file each chunk write went to (the storage
// mutex serialises the writes, and so the notes).
class NotingPartialFile final : public PartialFileBase {
  public:
    // The file stores a pointer to the notes and does not own them, so the string must outlive it.
    NotingPartialFile(int64_t size, char name, std::string* notes)
        : PartialFileBase(size, 0), name_(name), notes_(notes) {}
    bool Read(void*, int64_t, int64_t) override { return false; }
    // Reports success without storing the bytes, so the queue goes on as after a real write; one
    // letter is noted for each call.
    bool WriteChunks(const void*, int64_t, int32_t) override {
        *notes_ += name_;
        return true;
    }
    bool Flush() override { return true; }
    void Close() override {}
    bool Write(const void*, int64_t, int32_t) override { return false; }
    bool Matches(const char*, int64_t, int32_t) const override { return false; }
    bool HasVersion(int32_t) const override { return false; }

  private:
    char name_;
    std::string* notes_;
};

TEST_F(StorageFileTest, TheLowerIdIsWrittenFirst) {
    Publish("g.bin", kData, Layout::kPlain);
    // Which name gets the lower id is not fixed here, so the test finds out and gives L to the
    // lower one.
    const bool fFirst = IdOf("f.bin") < IdOf("g.bin");
    // Declared before the guards, so it is destroyed after them and after the files that write
    // into it.
    std::string notes;
    StorageGuard low;
    StorageGuard high;
    StorageFile* lowFile =
        Open(low, fFirst ? "f.bin" : "g.bin", new NotingPartialFile(2 * 1048576, 'L', &notes));
    StorageFile* highFile =
        Open(high, fFirst ? "g.bin" : "f.bin", new NotingPartialFile(2 * 1048576, 'H', &notes));
    ASSERT_NE(lowFile, nullptr);
    ASSERT_NE(highFile, nullptr);
    // Sixteen chunks an item: the eight items take 128 slots, just the whole pool.
    constexpr int64_t kItem = 262144;
    {
        // Held until both queues are complete; otherwise the storage thread could write the higher
        // file before the lower one had anything queued.
        Lock::ScopedLock lock(StorageMutex());
        // The higher id queues first; arrival does not decide the order.
        for (int i = 0; i < 4; ++i)
            QueueBytes(highFile, nullptr, i * kItem, kItem);
        for (int i = 0; i < 4; ++i)
            QueueBytes(lowFile, nullptr, i * kItem, kItem);
    }
    ASSERT_TRUE(WaitUntilWritten(highFile));
    ASSERT_TRUE(WaitUntilWritten(lowFile));
    EXPECT_EQ(notes, "LLLLHHHH");

    low.Reset();
    high.Reset();
    EXPECT_EQ(InUse(), 0u);
}

// The child's part: a process dropped to 65534 that cannot make threads.
constexpr char kChildRole[] = "ZN_STORAGE_START_CHILD";

// Each step has an exit code of its own, so the parent's message tells which one failed: 10 for
// the limit, 11 and 12 for a start that claims success, 13 for a guard that got a file. 0 means
// the storage side stayed stopped.
int StartWithoutThreads() {
    if (!zn::test::DropToNobody())
        return 125;
    // An unprivileged process cannot pass this limit: thread creation fails.
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0)
        return 10;
    if (StartStorageThread())
        return 11;
    if (IsStorageStarted())
        return 12;
    // Must return although there is no thread to end; if it hangs, the parent's bounded wait
    // catches it.
    StopStorageThread();
    StorageGuard guard(1, false);
    return guard.file ? 13 : 0;
}

// Runs the child's part instead of the tests when this binary is started as
// that child: a fresh process, never a fork of one that has threads.
class ChildRole : public ::testing::Environment {
  public:
    // Environments are set up before the first test, so in the child no test runs. _exit leaves at
    // once without static destructors. In a normal run the variable is unset and nothing happens.
    void SetUp() override {
        if (std::getenv(kChildRole))
            _exit(StartWithoutThreads());
    }
};
// Initialised before main, so the environment is registered by the time the tests start;
// googletest takes ownership of it.
[[maybe_unused]] ::testing::Environment* const g_childRole =
    ::testing::AddGlobalTestEnvironment(new ChildRole);

// Waits for a child for a bounded time; a hang kills it and fails.
zn::test::ChildStatus WaitBounded(pid_t pid) {
    // 6,000 rounds of 10 ms make about a minute. WNOHANG returns 0 while the child is still
    // running.
    for (int i = 0; i < 6000; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return zn::test::DecodeWaitStatus(status);
        usleep(10000);
    }
    kill(pid, SIGKILL);
    int status = 0;
    // Collects the killed child, so that no zombie is left and the status is a real one.
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the child hung";
    return zn::test::DecodeWaitStatus(status);
}

TEST(StorageThreadStart, AThreadThatCannotStartLeavesTheSideStoppedAndStopReturns) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back(std::string(kChildRole) + "=1");
    // Filled after env is complete: adding a string can move the others and leave pointers to
    // their text dangling.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    // posix_spawn expects the list to end with a null pointer.
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    // Limits the child to this suite; it exits in ChildRole before the test could start a child of
    // its own.
    std::string filter = "--gtest_filter=StorageThreadStart.*";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    const zn::test::ChildStatus status = WaitBounded(pid);
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
}

}  // namespace
}  // namespace Corvanth::Storage::test
