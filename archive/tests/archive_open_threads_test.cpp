// Opening and loading under concurrency: first lookups racing on one archive
// load its tables once, and the handle table runs out at 256 open archives.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "archive/IOStack.h"
#include "archive/tests/OpenFixtures.h"
#include "archive/tests/support/IOTestLayers.h"

namespace zn::archive_test {
namespace {

// LoadReads looks up the first of these by name, which is what forces the tables in; all three are
// built into the archive that both tests open.
const std::vector<std::string> kNames = {"readme.txt", "data\\words.txt", "data\\more.txt"};

// Returns an empty string when no archive could be built, so callers assert on the path before
// they open it.
std::string TemplateArchive() {
    const std::vector<std::string> built = CachedArchives(
        {"{\"version\":3,\"md5_chunk\":4096,\"hi_block\":true,\"files\":" + FilesJson(kNames) + "}"});
    return built.empty() ? "" : built[0];
}

// The reads a first lookup makes, counted below the archive.
int LoadReads(const std::string& path, int threads) {
    ScopedArchive archive;
    // Opening with no flags leaves the tables unread, so the layer attached below sees the whole
    // load.
    EXPECT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, archive.out()));
    ArchiveFileRecord* record = GetArchiveFileRecord(archive.get());
    CountingLayer counter(record->stack);
    // The real layer goes back before return: the counter is destroyed before the archive, which
    // would otherwise close through a dead layer.
    const System_Dunvex::IOLayer* real = record->stack;
    counter.Attach(record);
    std::atomic<int> ready{0};
    std::atomic<int> found{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&] {
            ready.fetch_add(1);
            // Spinning until every thread has started makes the lookups overlap; otherwise an
            // early thread could finish the load before the others begin.
            while (ready.load() < threads) {
            }
            if (Finds(archive.handle(), kNames[0]))
                found.fetch_add(1);
        });
    }
    for (std::thread& t : pool)
        t.join();
    EXPECT_EQ(found.load(), threads);
    record->stack = real;
    return counter.Count(System_Dunvex::IOOp::kRead);
}

TEST(ArchiveOpenThreads, RacingFirstLookupsLoadTheTablesOnce) {
    const std::string path = TemplateArchive();
    ASSERT_FALSE(path.empty());
    SFileEnableAttributes(false);
    EXPECT_EQ(LoadReads(path, 1), 3);  // hash, block and hi-block tables
    EXPECT_EQ(LoadReads(path, 16), 3);
    // With attributes on, the count depends on the archive, so a run with one thread gives the
    // number the 16 racing threads must match.
    SFileEnableAttributes(true);
    // "(attributes)" is read once too.
    const int alone = LoadReads(path, 1);
    EXPECT_GT(alone, 3);
    EXPECT_EQ(LoadReads(path, 16), alone);
}

TEST(ArchiveOpenThreads, TheHandleTableHoldsTwoHundredFiftySixArchives) {
    const std::string path = TemplateArchive();
    ASSERT_FALSE(path.empty());
    // Sized up front and never grown, so each thread can write its own elements without a lock.
    std::vector<ArchiveHandle> handles(256);
    std::atomic<int> opened{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t) {
        pool.emplace_back([&, t] {
            // Steps of 8 from t split the indexes without overlap: thread 3 takes 3, 11, and so on
            // up to 251.
            for (int i = t; i < 256; i += 8)
                if (SFileOpenArchive(path.c_str(), 0, kOpenLoadTables, &handles[i]))
                    opened.fetch_add(1);
        });
    }
    for (std::thread& t : pool)
        t.join();
    ASSERT_EQ(opened.load(), 256);
    ArchiveHandle extra = 0;
    const std::int32_t depth = TraceDepth();
    EXPECT_FALSE(SFileOpenArchive(path.c_str(), 0, 0, &extra));
    EXPECT_EQ(extra, 0u);
    EXPECT_EQ(Corvanth::Debug::GetLastError(), static_cast<std::int32_t>(kErrorOutOfHandles));
    EXPECT_TRUE(Contains(PostedSince(depth), "2201 SFileOpenArchive - Out of Archive Handles - " + path));
    // One closed archive must free exactly the room the next open needs. The new handle returns to
    // index 100, so the closing threads below find 256 open handles.
    ASSERT_TRUE(SFileCloseArchive(handles[100]));
    EXPECT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &handles[100]));
    // Clearing is allowed because every thread was joined; destroying a joinable thread ends the
    // process.
    pool.clear();
    for (int t = 0; t < 8; ++t) {
        pool.emplace_back([&, t] {
            for (int i = t; i < 256; i += 8)
                EXPECT_TRUE(SFileCloseArchive(handles[i]));
        });
    }
    for (std::thread& t : pool)
        t.join();
}

}  // namespace
}  // namespace zn::archive_test
