// Partial files between processes: the other process is partial-file-helper,
// started as a real child (HelperProcess.h).
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "streaming/PartialFile.h"
#include "streaming/SplitPartialFile.h"
#include "streaming/tests/HelperProcess.h"
#include "streaming/tests/PartialFileFixture.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Storage {
namespace {

using zn::test::ReadFile;
using zn::test::TempDir;
using zn::test::partial::Content;
using zn::test::partial::HelperProcess;

// A 40000-byte file splits into chunks of 16384, 16384 and 7232 bytes, so one bitfield byte holds
// its three bits.
constexpr int64_t kChunk = 16384;

// Chunk 0 is the leftmost character but the lowest bit of its byte, so the string runs against the
// binary notation: 0x01 on disk shows as "100".
std::string LocalChunks(const PartialFileBase& file) {
    std::string bits;
    for (int32_t i = 0; i < file.ChunkCount(); ++i)
        bits += file.IsChunkLocal(i) ? '1' : '0';
    return bits;
}

// The last chunk is cut at the file's size, because a chunk write has to end there or on a chunk
// boundary. In 40000 bytes, chunk 2 starts at 32768 and gets 7232 bytes.
bool WriteChunk(PartialFileBase* file, int64_t index) {
    const int64_t offset = index * kChunk;
    const int64_t length = std::min(kChunk, file->Size() - offset);
    std::string bytes = Content(offset, length);
    return file->WriteChunks(bytes.data(), offset, static_cast<int32_t>(length));
}

// Every chunk that reads as local holds the right bytes.
void ExpectLocalChunksHoldTheirBytes(PartialFileBase* file) {
    for (int32_t i = 0; i < file->ChunkCount(); ++i) {
        if (!file->IsChunkLocal(i))
            continue;
        const int64_t offset = i * kChunk;
        const int64_t length = std::min(kChunk, file->Size() - offset);
        std::string bytes(static_cast<size_t>(length), '\0');
        // A failed assertion leaves only this helper; the calling test goes on and still deletes
        // the file.
        ASSERT_TRUE(file->Read(bytes.data(), offset, length)) << i;
        EXPECT_EQ(bytes, Content(offset, length)) << "chunk " << i << " is marked but its bytes are wrong";
    }
}

void SetTimeBack(const std::string& path, int seconds) {
    struct timeval times[2] = {};
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

// With a tick that stands still no flush interval can run out in this process. The child installs
// its own tick.
uint32_t NoTick() {
    return 0;
}
void NoPause(uint32_t) {}

// The two hooks are global to the process, so they are set before a test opens a file and taken
// out after it.
class PartialFileProcesses : public ::testing::Test {
  protected:
    void SetUp() override {
        SetFlushTickFunction(NoTick);
        SetOpenPauseFunction(NoPause);
    }
    void TearDown() override {
        SetFlushTickFunction(nullptr);
        SetOpenPauseFunction(nullptr);
    }
    TempDir dir_;
};

TEST_F(PartialFileProcesses, ASecondProcessIsReadOnlyUntilTheDeadOwnersLockIsStale) {
    const std::string path = dir_ / "item.bin";
    const std::string size = std::to_string(40000);
    // The "f" step comes before "ready", so once that line has been read, bit 0 is on disk and the
    // open below can find it.
    HelperProcess owner({"run", "p", path, size, "7", "w0", "f", "ready"});
    ASSERT_EQ(owner.ReadLine(), "open rw");
    ASSERT_EQ(owner.ReadLine(), "ready");

    PartialFile* file = OpenPartialFile(nullptr, path.c_str(), 40000, 7, nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->IsReadOnly());
    EXPECT_EQ(LocalChunks(*file), "100") << "the owner's flushed bits are read at open";
    // The bit of this chunk stays in memory while the file is read-only. It reaches the disk only
    // after the takeover.
    ASSERT_TRUE(WriteChunk(file, 1));
    EXPECT_TRUE(file->Flush());
    EXPECT_EQ(ReadFile(path)[40000], 0x01) << "the read-only flush leaves the file's bits alone";
    EXPECT_EQ(ReadFile(path).substr(kChunk, kChunk), Content(kChunk, kChunk)) << "its data reached the file";

    // The kill drops the owner's lock but leaves the lock file with a recent time, which is why
    // the next flush still does not take over.
    EXPECT_TRUE(owner.Kill().signaled);
    ASSERT_TRUE(WriteChunk(file, 2));
    EXPECT_TRUE(file->Flush());
    EXPECT_TRUE(file->IsReadOnly()) << "the dead owner's lock is still fresh";
    EXPECT_EQ(ReadFile(path)[40000], 0x01);

    SetTimeBack(path + ".lock", 60);
    ASSERT_TRUE(WriteChunk(file, 2));
    EXPECT_TRUE(file->Flush());
    EXPECT_FALSE(file->IsReadOnly()) << "the stale lock was taken over";
    // 0x07 is bit 0 from the owner plus bits 1 and 2, both first set while this process was
    // read-only.
    EXPECT_EQ(ReadFile(path)[40000], 0x07);
    delete file;
}

// The owner flushes once the (shortened) interval has passed on its tick,
// writes two more chunks and is killed: those two come back remote.
TEST_F(PartialFileProcesses, AKilledWriterLosesOnlyChunksAfterItsLastFlush) {
    const std::string path = dir_ / "resume.bin";
    const int64_t size = 5 * kChunk + 1000;
    {
        // The child inherits the variable, so it must be set before the start. The block ends its
        // life before this process opens the file.
        zn::test::ScopedEnv interval("ZENTROVE_STREAMING_FLUSH_INTERVAL_MS", "1000");
        // Chunks 0 and 1 arrive at tick 1000 and stay in memory. At tick 2000 the write of chunk 2
        // finds 1000 ms gone and flushes all three bits. Chunks 3 and 5 follow at the same tick,
        // so the kill loses their bits.
        HelperProcess writer(
            {"run", "p", path, std::to_string(size), "3", "w0", "w1", "t1000", "w2", "w3", "w5", "ready"});
        ASSERT_EQ(writer.ReadLine(), "open rw");
        ASSERT_EQ(writer.ReadLine(), "ready");
        EXPECT_TRUE(writer.Kill().signaled);
    }
    PartialFile* file = OpenPartialFile(nullptr, path.c_str(), size, 3, nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->IsReadOnly()) << "the kernel dropped the dead writer's lock";
    EXPECT_EQ(LocalChunks(*file), "111000");
    ExpectLocalChunksHoldTheirBytes(file);
    delete file;
}

TEST_F(PartialFileProcesses, AKilledSplitWriterLosesNoRecordedChunk) {
    const std::string path = dir_ / "resume-split.bin";
    const int64_t size = 5 * kChunk + 1000;
    // No flush or tick step is needed: a split file writes its meta with every chunk write, so all
    // four bits are on disk at "ready".
    HelperProcess writer({"run", "s", path, std::to_string(size), "3", "w0", "w1", "w3", "w5", "ready"});
    ASSERT_EQ(writer.ReadLine(), "open rw");
    ASSERT_EQ(writer.ReadLine(), "ready");
    EXPECT_TRUE(writer.Kill().signaled);
    SplitPartialFile* file = OpenSplitPartialFile(nullptr, path.c_str(), size, 3, nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(LocalChunks(*file), "110101");
    ExpectLocalChunksHoldTheirBytes(file);
    delete file;
}

// Without the super-user's fast preallocation the file is made the slow way.
TEST_F(PartialFileProcesses, AnUnprivilegedProcessCreatesTheSameFiles) {
    // The child runs under another user id and has to create "sub" in here itself, so the
    // fixture's directory is not used.
    TempDir dir(true);
    const std::string path = dir / "sub/item.bin";
    // The children inherit this mask, which turns 0666 into 0644 and 0777 into 0755. It is put
    // back before the assertions, so a failure cannot leave it changed.
    const mode_t old = umask(022);
    zn::test::ChildStatus status =
        zn::test::RunCommand({ZN_PARTIAL_FILE_HELPER, "run", "p", path, "40000", "7", "w0", "w2"}, true);
    zn::test::ChildStatus split = zn::test::RunCommand(
        {ZN_PARTIAL_FILE_HELPER, "run", "s", dir / "sub/split.bin", "40000", "7", "w1"}, true);
    umask(old);
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
    ASSERT_TRUE(split.ExitedWith(0)) << split.Describe();
    std::string bytes = ReadFile(path);
    // 40000 data bytes, one bitfield byte for three chunks and 24 trailer bytes.
    ASSERT_EQ(bytes.size(), 40025u);
    EXPECT_EQ(bytes[40000], 0x05);
    EXPECT_EQ(bytes.substr(0, kChunk), Content(0, kChunk));
    EXPECT_EQ(bytes.substr(kChunk, 100), std::string(100, '\0')) << "the slow way wrote zeros";
    EXPECT_EQ(zn::test::ModeOf(path), 0644);
    EXPECT_EQ(zn::test::ModeOf(dir / "sub"), 0755);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, zn::test::kNobodyUid);
    EXPECT_EQ(ReadFile(dir / "sub/split.bin").size(), 40000u);
    // The meta's header takes 24 bytes, so the bitfield starts at 24. 0x02 is chunk 1 alone.
    EXPECT_EQ(ReadFile(dir / "sub/split.bin.meta").substr(24), "\x02");
    EXPECT_EQ(zn::test::ModeOf(dir / "sub/split.bin.meta"), 0644);
}

}  // namespace
}  // namespace Corvanth::Storage
