/*
 * Sends asynchronous range requests through the streaming queue against a test content server and
 * checks how each one ends. A request reaches the queue through MakeRangeLocalAsync or Push, the
 * worker offers it, and a callback reports success or failure into an Outcomes object. Tests pause
 * or stop the queue to hold requests still, and compare the global offer count before and after a
 * step. The streaming queue is a shared setting, so the fixture starts it after the storage and
 * takes it away before the storage goes. The last test uses a queue of its own that has no worker.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/thread/Thread.h"
#include "streaming/tests/StorageTestSupport.h"

namespace Corvanth::Storage::test {
namespace {

using Streaming::BasicQueue;
using Streaming::MakeRangeLocalAsync;
using Streaming::Request;

constexpr int64_t kSize = 8 * 1048576;
// Published files are cut from the start of this buffer, so bytes read back at an offset can be
// compared with the same offset here.
const std::string kData = zn::test::RandomBytes(kSize, 31);

// A failed read is recorded but does not stop the test; the caller still gets a buffer of the full
// length.
std::string ReadBack(PartialFileBase* partial, int64_t offset, int64_t length) {
    std::string bytes(static_cast<size_t>(length), '\0');
    EXPECT_TRUE(partial->Read(bytes.data(), offset, length));
    return bytes;
}

// Counts what was sent, not what was distinct: a range fetched twice adds its bytes twice.
uint64_t BytesServed(const zn::test::ContentServer& server) {
    uint64_t bytes = 0;
    for (const zn::test::RequestRecord& r : server.Log())
        bytes += r.bytesSent;
    return bytes;
}

// Bounded: a worker that never gets there fails the test instead of hanging it.
template <typename Predicate>
bool Eventually(Predicate done) {
    // 60000 rounds with a sleep of 1 ms each give up after about a minute, plus the time spent in
    // the predicate.
    for (int i = 0; i < 60000; ++i) {
        if (done())
            return true;
        usleep(1000);
    }
    return false;
}

class RequestQueueTest : public StorageTest {
  protected:
    void SetUp() override {
        StorageTest::SetUp();
        queue_ = Streaming::StartDefaultQueue();
    }
    void TearDown() override {
        // Order matters: first no new request can find the queue, then Stop ends the ones still
        // queued, and only then does the storage beneath them go away.
        Streaming::SetStreamingQueue(nullptr);
        queue_->Stop();
        StorageTest::TearDown();
    }

    // A streamed handle over the storage file of `name`.
    std::unique_ptr<StreamedHandle> Handle(const std::string& name) {
        auto handle = std::make_unique<StreamedHandle>(IdOf(name));
        handle->data.guard.Assign(IdOf(name), true);
        return handle;
    }

  public:
    // Public because the rows of QueueBehaviours reach it through a QueueTest reference, which
    // protected access from the derived test class would not allow.
    BasicQueue* queue_ = nullptr;
};

struct FillCase {
    const char* name;
    Layout layout;
    // Must divide kSize evenly, or the last request of the fill loop would reach past the end of
    // the file.
    int64_t requestBytes;
};

// gtest finds this by overload and prints the case name instead of the raw bytes of the struct.
void PrintTo(const FillCase& c, std::ostream* os) {
    *os << c.name;
}

class FillTest : public RequestQueueTest, public ::testing::WithParamInterface<FillCase> {};

TEST_P(FillTest, EveryRequestEndsOnceWithTheFileByteExact) {
    const FillCase& c = GetParam();
    Publish("big.bin", kData, c.layout);
    StorageGuard guard;
    StorageFile* file = Open(guard, "big.bin");
    ASSERT_NE(file, nullptr);
    auto handle = Handle("big.bin");

    Outcomes outcomes;
    int requests = 0;
    // Back-to-back requests cover the whole file: 512 of them at 16 KiB each, or a single one when
    // requestBytes is kSize.
    for (int64_t offset = 0; offset < kSize; offset += c.requestBytes, ++requests) {
        ASSERT_TRUE(MakeRangeLocalAsync(handle->handle, static_cast<uint64_t>(offset),
                                        static_cast<uint64_t>(c.requestBytes),
                                        new CountingCallback(&outcomes), 0));
    }
    ASSERT_TRUE(outcomes.WaitFor(requests));
    // WaitFor has already seen enough callbacks; equality also catches a request that has reported
    // twice by now.
    EXPECT_EQ(outcomes.Fired(), requests);
    EXPECT_EQ(outcomes.Succeeded(), requests);
    // The checks below look at the bitfield and the stored bytes, so pending chunk writes have to
    // finish first.
    ASSERT_TRUE(WaitUntilWritten(file));

    PartialFileBase* partial = file->partialFile;
    EXPECT_TRUE(partial->IsRangeLocal(0, kSize));
    const ChunkBitfield* bits = partial->Bitfield();
    ASSERT_NE(bits, nullptr);
    // Goes chunk by chunk so that a failure names the chunk, which the range check above cannot
    // do.
    for (uint32_t i = 0; i < bits->bitCount; ++i)
        ASSERT_TRUE(partial->IsChunkLocal(i)) << "chunk " << i;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 8 MiB strings on a mismatch.
    EXPECT_TRUE(ReadBack(partial, 0, kSize) == kData);
    // Pieces handed out but not yet written look remote and may be fetched
    // twice: counted, not failed.
    const uint64_t served = BytesServed(*server_);
    RecordProperty("bytes_served", std::to_string(served));
    std::printf("[ %s ] %llu bytes served for %lld\n", c.name, static_cast<unsigned long long>(served),
                static_cast<long long>(kSize));
    EXPECT_GE(served, static_cast<uint64_t>(kSize));
    EXPECT_EQ(InUse(), 0u);
    handle.reset();
    guard.Reset();
}

// Each layout runs once with many small requests and once with a single request for the whole
// file.
INSTANTIATE_TEST_SUITE_P(Fill, FillTest,
                         ::testing::Values(FillCase{"plain_16KiB", Layout::kPlain, kChunk},
                                           FillCase{"plain_whole", Layout::kPlain, kSize},
                                           FillCase{"md5_16KiB", Layout::kMd5, kChunk},
                                           FillCase{"md5_whole", Layout::kMd5, kSize}),
                         [](const auto& info) { return std::string(info.param.name); });

class QueueTest : public RequestQueueTest {
  protected:
    void SetUp() override {
        RequestQueueTest::SetUp();
        Publish("q.bin", kData.substr(0, 1048576), Layout::kPlain);
        file_ = Open(guard_, "q.bin");
        // If this fails, gtest skips the test body but still runs TearDown, where resetting the
        // empty handle does no harm.
        ASSERT_NE(file_, nullptr);
        handle_ = Handle("q.bin");
    }
    void TearDown() override {
        // Fixture members outlive TearDown, so the handle and the guard are let go by hand before
        // the base class stops the queue and the storage.
        handle_.reset();
        guard_.Reset();
        RequestQueueTest::TearDown();
    }

  public:
    StorageGuard guard_;
    StorageFile* file_ = nullptr;
    std::unique_ptr<StreamedHandle> handle_;
};

// The rows run in order on one fixture and one file, so what a row makes local stays local for the
// next. Each row that needs a remote range therefore uses chunks of its own: 1, then 4 to 6, 8, 9
// and 10. A new row has to pick an unused one, or its request would be answered at once without
// the queue.
TEST_F(QueueTest, QueueBehaviours) {
    struct Row {
        const char* name;
        // A plain function pointer, so a row cannot capture anything and gets the fixture as its
        // argument.
        void (*run)(QueueTest& t);
    };
    const Row rows[] = {
        {"an already local range never enters the queue and its callback fires before the call returns",
         [](QueueTest& t) {
             // Chunk 0 is written directly, without the server. The last row also relies on it
             // being local.
             ASSERT_TRUE(t.file_->partialFile->WriteChunks(kData.data(), 0, kChunk));
             const uint64_t offers = Streaming::internal::QueueOfferCount();
             Outcomes outcomes;
             EXPECT_TRUE(
                 MakeRangeLocalAsync(t.handle_->handle, 0, kChunk, new CountingCallback(&outcomes), 0));
             EXPECT_EQ(outcomes.Fired(), 1);
             EXPECT_EQ(outcomes.Succeeded(), 1);
             EXPECT_EQ(Streaming::internal::QueueOfferCount(), offers);
         }},
        {"a request pushed while paused waits for the resume",
         [](QueueTest& t) {
             t.queue_->Pause();
             const uint64_t offers = Streaming::internal::QueueOfferCount();
             Outcomes outcomes;
             EXPECT_TRUE(
                 MakeRangeLocalAsync(t.handle_->handle, kChunk, kChunk, new CountingCallback(&outcomes), 0));
             EXPECT_EQ(outcomes.Fired(), 0);
             EXPECT_EQ(Streaming::internal::QueueOfferCount(), offers);
             t.queue_->Resume();
             ASSERT_TRUE(outcomes.WaitFor(1));
             EXPECT_EQ(outcomes.Succeeded(), 1);
         }},
        {"stop drops the queued requests and their callbacks learn they failed",
         [](QueueTest& t) {
             // Pausing first keeps all three requests in the queue until Stop finds them.
             t.queue_->Pause();
             Outcomes outcomes;
             for (int i = 0; i < 3; ++i) {
                 EXPECT_TRUE(MakeRangeLocalAsync(t.handle_->handle, static_cast<uint64_t>(4 + i) * kChunk,
                                                 kChunk, new CountingCallback(&outcomes), 0));
             }
             t.queue_->Stop();
             // There is no wait here: Stop must have fired the callbacks before it returns.
             EXPECT_EQ(outcomes.Fired(), 3);
             EXPECT_EQ(outcomes.Succeeded(), 0);
             // The following rows need a running worker again.
             ASSERT_TRUE(t.queue_->Start(false));
         }},
        {"a cancelled head request is dropped without an offer",
         [](QueueTest& t) {
             // While paused, the worker cannot take the request before it has been cancelled.
             t.queue_->Pause();
             const size_t asked = t.server_->Log().size();
             const uint64_t offers = Streaming::internal::QueueOfferCount();
             Outcomes outcomes;
             StorageGuard guard;
             AcquireStorageFile(guard, t.handle_->handle);
             Request* request = Request::Create(guard, 8 * kChunk, kChunk);
             request->SetCallback(new CountingCallback(&outcomes));
             t.queue_->Push(request);
             Streaming::CancelRequest(request);
             // The reference from Create kept the request valid through Push and CancelRequest;
             // after this call the row must not touch it again.
             request->Release();
             guard.Reset();
             t.queue_->Resume();
             ASSERT_TRUE(outcomes.WaitFor(1));
             EXPECT_EQ(outcomes.Succeeded(), 0);
             EXPECT_EQ(Streaming::internal::QueueOfferCount(), offers);
             // An unchanged log length shows that the server was never asked for the cancelled
             // range.
             EXPECT_EQ(t.server_->Log().size(), asked);
         }},
        {"start after stop runs a new worker thread",
         [](QueueTest& t) {
             Thread::ThreadRecord* before = t.queue_->WorkerThread();
             ASSERT_NE(before, nullptr);
             EXPECT_STREQ(Thread::GetName(before), "StreamingProcessThread");
             t.queue_->Stop();
             // A stopped queue has no worker record, so the pointer taken before Stop must not be
             // used any more.
             EXPECT_EQ(t.queue_->WorkerThread(), nullptr);
             ASSERT_TRUE(t.queue_->Start(false));
             Thread::ThreadRecord* after = t.queue_->WorkerThread();
             ASSERT_NE(after, nullptr);
             EXPECT_TRUE(Thread::IsRunning(after));
             EXPECT_STREQ(Thread::GetName(after), "StreamingProcessThread");
             Outcomes outcomes;
             EXPECT_TRUE(MakeRangeLocalAsync(t.handle_->handle, 9 * kChunk, kChunk,
                                             new CountingCallback(&outcomes), 0));
             ASSERT_TRUE(outcomes.WaitFor(1));
             EXPECT_EQ(outcomes.Succeeded(), 1);
         }},
        {"without a queue the call fails and so does its callback",
         [](QueueTest& t) {
             // Only the registration is removed; the queue object keeps its worker and is put back
             // at the end for the rows that follow.
             Streaming::SetStreamingQueue(nullptr);
             Outcomes outcomes;
             EXPECT_FALSE(MakeRangeLocalAsync(t.handle_->handle, 10 * kChunk, kChunk,
                                              new CountingCallback(&outcomes), 0));
             EXPECT_EQ(outcomes.Fired(), 1);
             EXPECT_EQ(outcomes.Succeeded(), 0);
             Streaming::SetStreamingQueue(t.queue_);
         }},
        {"a handle that is not streamed answers true and its callback learns it failed",
         [](QueueTest&) {
             File::FileHandle plain{};
             Outcomes outcomes;
             // A true result does not mean that the bytes are local. Only the callback tells how
             // the request ended.
             EXPECT_TRUE(MakeRangeLocalAsync(&plain, 0, kChunk, new CountingCallback(&outcomes), 0));
             EXPECT_EQ(outcomes.Fired(), 1);
             EXPECT_EQ(outcomes.Succeeded(), 0);
         }},
        {"a replaced callback learns it failed",
         [](QueueTest& t) {
             Outcomes first;
             Outcomes second;
             // This request is never pushed, so its callbacks can only fire through SetCallback
             // and Release.
             Request* request = Request::Create(t.guard_, 0, kChunk);
             request->SetCallback(new CountingCallback(&first));
             request->SetCallback(new CountingCallback(&second));
             EXPECT_EQ(first.Fired(), 1);
             EXPECT_EQ(first.Succeeded(), 0);
             // Dropping the last reference fires the callback still attached, and it reports
             // success because chunk 0 is already there.
             request->Release();
             EXPECT_EQ(second.Fired(), 1);
             EXPECT_EQ(second.Succeeded(), 1) << "the range is local";
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A failed ASSERT inside a row returns from that row's function only, and the loop goes on
        // to the next row.
        row.run(*this);
        // Writes left over from one row must settle before the usage check, and before the next
        // row takes its counts.
        ASSERT_TRUE(WaitUntilWritten(file_));
        EXPECT_EQ(InUse(), 0u);
    }
}

TEST_F(QueueTest, AFullPoolHoldsTheRequestBackWithoutOfferingItAgain) {
    // Together these take 128 slots and leave none for the request; a descriptor of 0 would mean
    // that nothing was acquired.
    const SlotDescriptor most = ChunkBufferPool::AcquireExact(127);
    const SlotDescriptor last = ChunkBufferPool::AcquireExact(1);
    ASSERT_NE(most, 0u);
    ASSERT_NE(last, 0u);
    const uint64_t offers = Streaming::internal::QueueOfferCount();
    Outcomes outcomes;
    ASSERT_TRUE(MakeRangeLocalAsync(handle_->handle, 0, 1048576, new CountingCallback(&outcomes), 0));
    // Waits for the worker's first offer, so that the wake-ups below reach a request that is
    // already held back.
    ASSERT_TRUE(Eventually([&] { return Streaming::internal::QueueOfferCount() > offers; }));
    // Wake-ups without a release do not make the worker ask again.
    for (int i = 0; i < 20; ++i) {
        ChunkBufferPool::WakeReleaseWaiters();
        usleep(1000);
    }
    // Exactly one offer despite 20 wake-ups: the worker goes by released slots, not by being
    // woken.
    EXPECT_EQ(Streaming::internal::QueueOfferCount(), offers + 1);
    EXPECT_EQ(outcomes.Fired(), 0);
    EXPECT_TRUE(QueuePauses().empty()) << "a full pool is no refusal";

    // Real releases, unlike the bare wake-ups, let the held request go on and finish.
    ChunkBufferPool::Release(last);
    ChunkBufferPool::Release(most);
    ASSERT_TRUE(outcomes.WaitFor(1));
    EXPECT_EQ(outcomes.Succeeded(), 1);
    EXPECT_TRUE(file_->partialFile->IsRangeLocal(0, 1048576));
}

TEST_F(QueueTest, AServerThatAlwaysFailsEndsTheRequestAfterTheBoundedRefusals) {
    zn::test::Fault fault;
    fault.kind = zn::test::FaultKind::kStatus;
    // The fault stays in force for every fetch, so no retry can succeed.
    fault.repeat = true;
    fault.status = 500;
    server_->AddFault(fault);
    // Paused so that the worker leaves the request for the Drain call below.
    queue_->Pause();
    Outcomes outcomes;
    ASSERT_TRUE(MakeRangeLocalAsync(handle_->handle, 0, 1048576, new CountingCallback(&outcomes), 0));
    // The caller's thread works the queue off; it returns once the request is out.
    queue_->Drain();
    ASSERT_TRUE(outcomes.WaitFor(1));
    EXPECT_EQ(outcomes.Succeeded(), 0);
    std::lock_guard lock(QueuePauseMutex());
    // Each pause doubles the one before, from 10 to 640. Seven pauses mean eight offers, the first
    // without a wait, and the refusal of the eighth ends the request as failed.
    EXPECT_EQ(QueuePauses(), (std::vector<uint32_t>{10, 20, 40, 80, 160, 320, 640}))
        << "a back-off before every offer after a refusal";
    // Shows that the refusals came from the server and not from a failure before any fetch.
    EXPECT_FALSE(server_->Log().empty());
    EXPECT_EQ(InUse(), 0u);
}

// A partial file on a disk that takes nothing: every chunk write fails.
class RefusingPartialFile final : public PartialFileBase {
  public:
    explicit RefusingPartialFile(int64_t size) : PartialFileBase(size, 0) {}
    bool Read(void*, int64_t, int64_t) override { return false; }
    bool WriteChunks(const void*, int64_t, int32_t) override {
        // Counted atomically because the test reads the total from its own thread. No chunk is
        // marked local here, so the range stays remote.
        writes.fetch_add(1);
        return false;
    }
    bool Flush() override { return true; }
    void Close() override {}
    bool Write(const void*, int64_t, int32_t) override { return false; }
    bool Matches(const char*, int64_t, int32_t) const override { return false; }
    bool HasVersion(int32_t) const override { return false; }

    std::atomic<int> writes{0};
};

TEST_F(RequestQueueTest, APieceThatCannotBeWrittenEndsTheRequestFailed) {
    // Larger than the pool: the failed chunks would be fetched again and again.
    constexpr int64_t kBytes = 4 * 1048576;
    Publish("w.bin", kData.substr(0, kBytes), Layout::kPlain);
    StorageGuard guard;
    auto* partial = new RefusingPartialFile(kBytes);
    StorageFile* file = Open(guard, "w.bin", partial);
    ASSERT_NE(file, nullptr);
    auto handle = Handle("w.bin");
    Outcomes outcomes;
    ASSERT_TRUE(MakeRangeLocalAsync(handle->handle, 0, kBytes, new CountingCallback(&outcomes), 0));
    ASSERT_TRUE(outcomes.WaitFor(1));
    EXPECT_EQ(outcomes.Succeeded(), 0);
    ASSERT_TRUE(WaitUntilWritten(file));
    // How many pieces get as far as a write before the request fails is not fixed, so one is
    // enough. The object is read while the guard still holds the storage file.
    EXPECT_GE(partial->writes.load(), 1);
    EXPECT_EQ(InUse(), 0u);
    handle.reset();
    guard.Reset();
}

TEST(QueueWithoutWorker, PushMarksTheRequestUnavailableAndKeepsNothing) {
    BasicQueue queue;  // never started
    // There is no fixture here, so the test starts and stops the storage thread itself.
    ASSERT_TRUE(StartStorageThread());
    Outcomes outcomes;
    StorageGuard empty;
    Request* request = Request::Create(empty, 0, 1);
    request->SetCallback(new CountingCallback(&outcomes));
    queue.Push(request);
    EXPECT_EQ(request->state.load(), Streaming::REQUEST_UNAVAILABLE);
    // Only the reference from Create is left: Push took none, as there is no worker to hand the
    // request to.
    EXPECT_EQ(request->references.load(), 1);
    // Without a worker these three calls must simply return, with nothing to wait for.
    queue.Pause();
    queue.Resume();
    queue.Drain();
    request->Release();
    // Checked after the last reference is gone, so it covers the whole life of the request: one
    // callback in total, and a failed one.
    EXPECT_EQ(outcomes.Fired(), 1);
    EXPECT_EQ(outcomes.Succeeded(), 0);
    StopStorageThread();
}

}  // namespace
}  // namespace Corvanth::Storage::test
