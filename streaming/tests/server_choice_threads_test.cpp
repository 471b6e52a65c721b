// The fetching threads choose servers and switch failing ones off while they
// all read the same tables: no choice may be lost.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "streaming/ManifestInfo.h"
#include "streaming/StorageId.h"
#include "streaming/StreamingContext.h"
#include "streaming/tests/ManifestTestSupport.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Streaming {
namespace {

class ServerChoiceThreads : public test::ManifestTest {};

// Four threads make 2,000 choices each, so the counts must add up to 8,000; a count lost to two
// threads raising it at once would leave the sum short.
TEST_F(ServerChoiceThreads, ChoicesFromSeveralThreadsAreAllCountedWhileAServerIsSwitchedOff) {
    zn::test::TempDir root;
    Context()->rootPath = root.path();
    ASSERT_TRUE(
        Read("server=a\n\tlocation=http://a/\n"
             "server=b\n\tlocation=http://b/\n"
             "server=c\n\tlocation=http://c/\n\tcandeactivate=1\n"
             "file=f.bin\n\tsize=1\n\tname=f.bin\n"));
    ASSERT_TRUE(ResolveManifest(Context()));
    const Storage::StorageId id = Storage::GetStorageId("f.bin");

    constexpr int kThreads = 4;
    constexpr int kChoices = 2000;
    std::atomic<int> empty{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied, since the loop goes on changing it; the rest is captured by reference and
        // outlives the threads because they are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kChoices; ++i) {
                const std::string url = GetFileURL(Context(), id);
                if (url.empty())
                    empty.fetch_add(1);
                // One thread does this once, after 1,000 of its choices, while the others may be
                // choosing.
                if (t == 0 && i == kChoices / 2)
                    DeactivateServersFor(Context(), "http://c/f.bin", id);
                // The answer is not needed; the call adds a further reader of the tables.
                GetServerMaxRetry(Context(), url.c_str(), id);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(empty.load(), 0);
    int chosen = 0;
    // Read after the joins, so no thread is still counting.
    for (const auto& [name, server] : Context()->serverItems)
        chosen += server.chosenCount;
    EXPECT_EQ(chosen, kThreads * kChoices);
    EXPECT_FALSE(Context()->serverItems.at("c").active);
}

}  // namespace
}  // namespace Corvanth::Streaming
