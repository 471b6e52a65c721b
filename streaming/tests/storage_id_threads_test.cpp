// Storage ids asked for from many threads at once.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "streaming/StorageId.h"

namespace Corvanth::Storage {
namespace {

TEST(StorageIdThreads, EightThreadsAtOnceGetOneIdPerPath) {
    constexpr int kThreads = 8, kPaths = 64;
    // Indexed by thread, then by path. The rows are sized up front and each thread writes only to
    // its own, so no lock is needed.
    std::vector<std::vector<StorageId>> seen(kThreads, std::vector<StorageId>(kPaths));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &seen] {
            // 7 shares no factor with 64, so the 64 steps visit each path exactly once: thread 0
            // goes 0, 7, 14 while thread 1 goes 13, 20, 27.
            for (int i = 0; i < kPaths; ++i) {
                // Each thread walks the paths in its own order and spelling.
                const int p = (i * 7 + t * 13) % kPaths;
                std::string path = "/zn-threads/item-" + std::to_string(p) + ".bin";
                if (t % 2)
                    path = "\\ZN-THREADS\\ITEM-" + std::to_string(p) + ".BIN";
                seen[static_cast<size_t>(t)][static_cast<size_t>(p)] = GetStorageId(path.c_str());
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Threads would also agree if all paths shared one id; a set that ends with 64 entries rules
    // that out.
    std::set<StorageId> distinct;
    for (int p = 0; p < kPaths; ++p) {
        const StorageId id = seen[0][static_cast<size_t>(p)];
        EXPECT_NE(id, kNoStorageId);
        distinct.insert(id);
        for (int t = 1; t < kThreads; ++t)
            EXPECT_EQ(seen[static_cast<size_t>(t)][static_cast<size_t>(p)], id)
                << "path " << p << " thread " << t;
    }
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kPaths));
}

}  // namespace
}  // namespace Corvanth::Storage
