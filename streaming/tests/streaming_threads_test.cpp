// A streamed file read by several threads while the update handler's loop
// downloads it: every read gives the source's bytes, and the file on disk ends
// complete in its single-file layout.
#include <atomic>
#include <random>
#include <thread>

#include "streaming/PartialFile.h"
#include "streaming/tests/StreamingTestSupport.h"

namespace Corvanth::Streaming::test {
namespace {

inline constexpr size_t kFileSize = 16 * 1024 * 1024;

class ReadWhileDownloadingTest : public StreamingTest, public ::testing::WithParamInterface<Layout> {};

// Seeded random reads of every kind: aligned, unaligned, across chunks, at
// the end, and far ahead of the loop.
void RandomReads(File::FileHandle* handle, const std::string& source, unsigned seed,
                 std::atomic<int>* wrong) {
    std::mt19937 random(seed);
    std::string buffer;
    for (int i = 0; i < 60; ++i) {
        uint64_t offset = 0;
        uint32_t length = 0;
        switch (i % 5) {
            case 0:  // whole chunks
                offset = random() % (source.size() / kChunk) * kChunk;
                length = kChunk * (1 + random() % 4);
                break;
            case 1:  // inside one chunk
                offset = random() % source.size();
                length = 1 + random() % 1000;
                break;
            case 2:  // across chunk boundaries
                offset = random() % (source.size() / kChunk - 2) * kChunk + kChunk - 100;
                length = kChunk + 200;
                break;
            case 3:  // at the end
                offset = source.size() - 1 - random() % 5000;
                length = 10000;
                break;
            default:  // ahead of the loop
                offset = source.size() / 2 + random() % (source.size() / 2 - kChunk);
                length = 3 * kChunk + 7;
                break;
        }
        buffer.assign(length, '\0');
        uint32_t count = length;
        const bool ok = File::ReadAt(handle, buffer.data(), offset, &count);
        const uint64_t expected = std::min<uint64_t>(length, source.size() - offset);
        if (!ok || count != expected || buffer.compare(0, count, source, offset, count) != 0)
            wrong->fetch_add(1);
    }
}

TEST_P(ReadWhileDownloadingTest, EveryReadEqualsTheSourceAndTheFileEndsComplete) {
    const std::string source = zn::test::RandomBytes(kFileSize, 31);
    if (GetParam() == Layout::kMd5) {
        // The split parts come over a slower link: a few milliseconds per answer.
        server_->Stop();
        zn::test::ContentServerOptions options;
        options.responseDelayMs = 2;
        server_ = std::make_unique<zn::test::ContentServer>(served_.path(), options);
    }
    Publish("pkg/setup.bin", source, GetParam());
    ASSERT_TRUE(Start());
    const std::string path = Local("pkg/setup.bin");
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), kUpdateOpenFlags, &handle));

    std::atomic<bool> loopOk{false};
    std::atomic<int> wrong{0};
    std::thread a([&] { loopOk = RunUpdateLoop(handle, source.size()); });
    std::thread b([&] { RandomReads(handle, source, 1, &wrong); });
    std::thread c([&] { RandomReads(handle, source, 2, &wrong); });
    a.join();
    b.join();
    c.join();
    EXPECT_TRUE(loopOk);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(IsStreamedRangeLocal(path.c_str(), 0, source.size()), 1);

    // Duplicate fetches happen when readers race the loop; they are counted, not failed.
    uint64_t fetched = 0;
    for (const zn::test::RequestRecord& r : server_->Log())
        fetched += r.bytesSent;
    RecordProperty("fetched_bytes", std::to_string(fetched));
    std::printf("fetched %llu bytes for a %zu-byte file\n", static_cast<unsigned long long>(fetched),
                source.size());

    File::Close(handle);
    ShutdownStreaming();

    const std::string onDisk = zn::test::ReadFile(path);
    const size_t byteCount = (source.size() / kChunk + 7) / 8;
    ASSERT_EQ(onDisk.size(), source.size() + byteCount + Storage::kTrailerBytes);
    EXPECT_TRUE(onDisk.compare(0, source.size(), source) == 0);
    for (size_t i = 0; i < byteCount; ++i)
        ASSERT_EQ(static_cast<uint8_t>(onDisk[source.size() + i]), 0xff) << "bitfield byte " << i;
    EXPECT_EQ(onDisk.substr(source.size() + byteCount, 4), "ptv3");
}

INSTANTIATE_TEST_SUITE_P(Layouts, ReadWhileDownloadingTest, ::testing::Values(Layout::kPlain, Layout::kMd5),
                         [](const auto& info) {
                             return info.param == Layout::kPlain ? "Plain" : "Md5Parts";
                         });

}  // namespace
}  // namespace Corvanth::Streaming::test
