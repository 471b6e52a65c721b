/*
 * Checks that one storage file can be shared between threads. In the first test four threads take
 * and drop guards on two ids, and neither id may stay registered afterwards. In the second, two
 * readers fetch from one open file; once the queued writes are done, the partial file is compared
 * with the published data.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "streaming/tests/StorageTestSupport.h"

namespace Corvanth::Storage::test {
namespace {

class StorageFileThreads : public StorageTest {};

TEST_F(StorageFileThreads, ConcurrentAcquiresAndReleasesLeaveNoFileBehind) {
    Publish("a.bin", std::string(3 * kChunk, 'a'), Layout::kPlain);
    Publish("b.bin", std::string(3 * kChunk, 'b'), Layout::kPlain);
    const StorageId ids[] = {IdOf("a.bin"), IdOf("b.bin")};
    std::atomic<int> shared{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Odd and even threads start on different ids and swap each round: t = 0 takes a,
                // b, a while t = 1 takes b, a, b.
                const StorageId id = ids[(i + t) % 2];
                StorageGuard maker(id, false);
                StorageGuard lookup(id, true);
                if (lookup.file == maker.file)
                    shared.fetch_add(1, std::memory_order_relaxed);
                StorageGuard copy(lookup);
                copy = maker;
                lookup.Reset();
                copy.Reset();
                maker.Reset();
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(shared.load(), 4 * 2000) << "a lookup finds the file a guard of the same id holds";
    for (StorageId id : ids)
        EXPECT_FALSE(IsStorageFileRegistered(id));
}

TEST_F(StorageFileThreads, ReadersAndTheStorageThreadShareAFileSafely) {
    const std::string data = zn::test::RandomBytes(64 * kChunk, 5);
    Publish("r.bin", data, Layout::kPlain);
    StorageGuard guard;
    StorageFile* file = Open(guard, "r.bin");
    ASSERT_NE(file, nullptr);
    // Two readers fetch overlapping pieces, aligned and not, while the
    // storage thread writes what they queue.
    std::atomic<int> wrong{0};
    auto reader = [&](int64_t from) {
        std::string buffer(4 * kChunk, '\0');
        // Offsets run to chunk 56 from 0 and to chunk 58 from 2, so the furthest small read, 7
        // bytes into chunk 63, still lies within the 64 chunks of data.
        for (int64_t offset = from; offset < 60 * kChunk; offset += 4 * kChunk) {
            if (!FetchAligned(file, buffer.data(), offset, 4 * kChunk) ||
                buffer != data.substr(static_cast<size_t>(offset), 4 * kChunk))
                wrong.fetch_add(1);
            char piece[100];
            if (!FetchUnaligned(file, piece, offset + 5 * kChunk + 7, 100) ||
                std::string(piece, 100) != data.substr(static_cast<size_t>(offset + 5 * kChunk + 7), 100))
                wrong.fetch_add(1);
        }
    };
    std::thread a(reader, 0);
    std::thread b(reader, 2 * kChunk);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_TRUE(WaitUntilWritten(file));
    std::string back(64 * kChunk, '\0');
    const int64_t local = file->partialFile->GetLocalBytes();
    // The reader that starts at 0 covers chunks 0 to 59 whole, so 60 chunks is the minimum to
    // expect.
    EXPECT_GE(local, 60 * kChunk);
    EXPECT_TRUE(file->partialFile->Read(back.data(), 0, 60 * kChunk));
    EXPECT_EQ(back.substr(0, 60 * kChunk), data.substr(0, 60 * kChunk));
    // Checked while guard still holds the file, so closing it cannot be what brings the count to
    // zero.
    EXPECT_EQ(InUse(), 0u);
    guard.Reset();
}

}  // namespace
}  // namespace Corvanth::Storage::test
