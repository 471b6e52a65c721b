// Downloads that end early and start again in a new process: a clean close
// halfway, a changed manifest, and a kill in the middle. The second run asks
// the server only for what the first did not leave on disk, and the file ends
// byte for byte the source.
#include <cstdio>
#include <optional>
#include <set>

#include "streaming/PartialFile.h"
#include "streaming/tests/HelperProcess.h"
#include "streaming/tests/StreamingTestSupport.h"

namespace Corvanth::Streaming::test {
namespace {

inline constexpr int kChunks = 64;

using zn::test::partial::HelperProcess;

class ResumeTest : public StreamingTest {
  protected:
    void SetUp() override {
        StreamingTest::SetUp();
        source_ = zn::test::RandomBytes(kChunks * kChunk, 41);
    }

    std::vector<std::string> Arguments(const std::string& manifest, const std::vector<std::string>& extra) {
        std::vector<std::string> arguments{manifest, root_.path(), Local("setup.bin")};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

    // The chunks the server was asked for from request `from` on.
    std::set<int> ChunksAsked(size_t from) const {
        std::set<int> chunks;
        const std::vector<zn::test::RequestRecord> log = server_->Log();
        for (size_t i = from; i < log.size(); ++i) {
            unsigned long long first = 0;
            unsigned long long last = 0;
            if (std::sscanf(log[i].range.c_str(), "bytes=%llu-%llu", &first, &last) != 2)
                continue;
            for (unsigned long long c = first / kChunk; c <= last / kChunk; ++c)
                chunks.insert(static_cast<int>(c));
        }
        return chunks;
    }

    // Runs the driver to its end; answers its exit code.
    int RunToEnd(const std::string& manifest, const std::vector<std::string>& extra = {}) {
        HelperProcess driver(ZN_STREAMING_DRIVER, Arguments(manifest, extra));
        while (!driver.ReadLine().empty()) {
        }
        const zn::test::ChildStatus status = driver.Wait();
        return status.exited ? status.code : -1;
    }

    void ExpectContentExact() {
        const std::string onDisk = zn::test::ReadFile(Local("setup.bin"));
        ASSERT_GE(onDisk.size(), source_.size());
        EXPECT_TRUE(onDisk.compare(0, source_.size(), source_) == 0);
    }

    std::string source_;
};

TEST_F(ResumeTest, ACleanCloseHalfwayResumesFetchingOnlyTheMissingChunks) {
    Publish("setup.bin", source_, Layout::kPlain);
    const std::string manifest = WriteManifest();
    ASSERT_EQ(RunToEnd(manifest, {"--stop-after", "20"}), 0);
    const size_t firstRun = server_->Log().size();
    std::set<int> expected;
    for (int c = 20; c < kChunks; ++c)
        expected.insert(c);
    ASSERT_EQ(RunToEnd(manifest), 0);
    EXPECT_EQ(ChunksAsked(firstRun), expected);
    ExpectContentExact();

    // Another file version: the partial file is rebuilt and everything fetched again.
    files_.clear();
    Publish("setup.bin", source_, Layout::kPlain, 7);
    const std::string changed = WriteManifest();
    const size_t secondRun = server_->Log().size();
    ASSERT_EQ(RunToEnd(changed), 0);
    EXPECT_EQ(ChunksAsked(secondRun).size(), static_cast<size_t>(kChunks));
    ExpectContentExact();
}

struct KillCase {
    const char* name;
    bool split;
    const char* flushIntervalMs;  // null keeps the default
};

class KillTest : public ResumeTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KillTest, AKilledDownloadResumesWithoutLosingAVerifiedChunk) {
    const KillCase& c = GetParam();
    std::optional<zn::test::ScopedEnv> flush;
    if (c.flushIntervalMs)
        flush.emplace("ZENTROVE_STREAMING_FLUSH_INTERVAL_MS", std::string(c.flushIntervalMs));
    Publish("setup.bin", source_, Layout::kPlain);
    const std::string manifest = WriteManifest();
    const std::vector<std::string> extra =
        c.split ? std::vector<std::string>{"--split"} : std::vector<std::string>{};

    std::set<int> announced;
    {
        HelperProcess driver(ZN_STREAMING_DRIVER, Arguments(manifest, extra));
        while (announced.size() < 30) {
            const std::string line = driver.ReadLine();
            ASSERT_EQ(line.rfind("chunk ", 0), 0u) << line;
            announced.insert(std::stoi(line.substr(6)));
        }
        ASSERT_TRUE(driver.Kill().signaled);
    }
    std::set<int> localOnDisk;
    if (!c.split) {
        // Every chunk the bitfield on disk marks local holds the right bytes.
        const std::string onDisk = zn::test::ReadFile(Local("setup.bin"));
        const size_t byteCount = (kChunks + 7) / 8;
        ASSERT_EQ(onDisk.size(), source_.size() + byteCount + Storage::kTrailerBytes);
        for (int i = 0; i < kChunks; ++i) {
            if ((static_cast<uint8_t>(onDisk[source_.size() + i / 8]) >> (i % 8)) & 1) {
                localOnDisk.insert(i);
                EXPECT_TRUE(onDisk.compare(i * kChunk, kChunk, source_, i * kChunk, kChunk) == 0) << i;
            }
        }
        EXPECT_FALSE(localOnDisk.empty());
    }
    const size_t firstRun = server_->Log().size();
    // The dead process's lock does not hold up the new one.
    ASSERT_EQ(RunToEnd(manifest, extra), 0);
    const std::set<int> asked = ChunksAsked(firstRun);
    for (int chunk : localOnDisk)
        EXPECT_EQ(asked.count(chunk), 0u) << "chunk " << chunk << " was local on disk";
    if (c.split) {
        for (int chunk : announced)
            EXPECT_EQ(asked.count(chunk), 0u) << "chunk " << chunk << " was fetched again";
    }
    ExpectContentExact();
}

INSTANTIATE_TEST_SUITE_P(Layouts, KillTest,
                         ::testing::Values(KillCase{"SingleFileShortFlush", false, "0"},
                                           KillCase{"Split", true, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Corvanth::Streaming::test
