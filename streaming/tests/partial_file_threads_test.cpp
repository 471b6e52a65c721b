/*
 * One thread writes 64 chunks of a partial file while three readers poll it, in both the single
 * and the split layout. A reader asks whether a chunk is local and, only if so, reads it and
 * compares it with the expected content. The readers take no lock, so the ordering must come from
 * the partial file itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "streaming/PartialFile.h"
#include "streaming/SplitPartialFile.h"
#include "streaming/tests/PartialFileFixture.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Storage {
namespace {

// The storage thread writes chunks under the storage mutex while readers test
// ranges on their own threads: no bit a reader sees is ahead of its bytes.
class PartialFileThreads : public ::testing::TestWithParam<bool> {};

TEST_P(PartialFileThreads, ReadersSeeChunksOnlyOnceTheirBytesAreThere) {
    zn::test::TempDir dir;
    const std::string path = dir / "threads.bin";
    constexpr int64_t kChunk = 16384;
    constexpr int kChunks = 64;
    PartialFileBase* file = GetParam() ? static_cast<PartialFileBase*>(OpenSplitPartialFile(
                                             nullptr, path.c_str(), kChunks * kChunk, 1, nullptr))
                                       : OpenPartialFile(nullptr, path.c_str(), kChunks * kChunk, 1, nullptr);
    ASSERT_NE(file, nullptr);
    std::mutex storageMutex;
    std::atomic<bool> done{false};
    std::atomic<int> wrongBytes{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            std::string out(kChunk, '\0');
            while (!done.load()) {
                // The readers share out the chunks by remainder, so reader 1 takes 1, 4, 7 and so
                // on up to 61.
                for (int i = r; i < kChunks; i += 3) {
                    // A chunk that is not local yet is skipped; one reported local counts as wrong
                    // if it fails to read or differs.
                    if (file->IsRangeLocal(i * kChunk, kChunk) &&
                        (!file->Read(out.data(), i * kChunk, kChunk) ||
                         out != zn::test::partial::Content(i * kChunk, kChunk)))
                        wrongBytes.fetch_add(1);
                }
                file->GetLocalBytes();
            }
        });
    }
    for (int k = 0; k < kChunks; ++k) {
        // 37 and 64 share no factor, so each chunk is written exactly once, in the order 0, 37,
        // 10, 47 and so on.
        const int i = (k * 37) % kChunks;  // out of order, as downloads finish
        std::string bytes = zn::test::partial::Content(i * kChunk, kChunk);
        std::lock_guard<std::mutex> lock(storageMutex);
        ASSERT_TRUE(file->WriteChunks(bytes.data(), i * kChunk, static_cast<int32_t>(kChunk)));
    }
    done.store(true);
    // The readers must be gone before the counter is judged and the file deleted.
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(wrongBytes.load(), 0);
    EXPECT_TRUE(file->IsRangeLocal(0, kChunks * kChunk));
    delete file;
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, PartialFileThreads, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Split" : "Single";
                         });

}  // namespace
}  // namespace Corvanth::Storage
