/*
 * Checks partial files inside one process by comparing the chunk bits an open file reports with
 * the exact bytes found on disk. The usual path is to put prepared bytes in a temporary directory,
 * open them in the single-file or split layout, write chunks or plain bytes, and read the file
 * back after a flush or after the delete that closes it. Time never really passes: the fixture
 * installs a tick that moves only when a test moves it, and a pause function that records the
 * waits instead of sleeping. Both work through globals, so the fixture resets them before each
 * test. The last tests call the trailer functions directly on a file handle.
 */
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/debug/ThreadErrorState.h"
#include "core/file/File.h"
#include "streaming/PartialFile.h"
#include "streaming/SavedChunkFill.h"
#include "streaming/SplitPartialFile.h"
#include "streaming/tests/PartialFileFixture.h"
#include "tools/testsupport/FileFault.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Storage {
namespace {

using File::FileHandle;
using zn::test::ModeOf;
using zn::test::ReadFile;
using zn::test::TempDir;
using zn::test::WriteFile;
using zn::test::partial::Content;

// The chunk size a new file gets here. 40000 bytes make chunks of 16384, 16384 and 7232 bytes and
// need one bitfield byte.
constexpr int64_t kChunk = 16384;

// Takes ints because values such as 0x9C do not fit a signed char in a braced list. Appending one
// at a time also keeps zero bytes, which would end a C string.
std::string Hex(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes)
        s += static_cast<char>(b);
    return s;
}

// Uses the same FormatTrailer as the code under test, so a changed layout would go unnoticed
// wherever this helper supplies both sides. The literal bytes in the first test are what pin the
// layout down.
std::string Trailer(int32_t version, uint64_t size, uint32_t chunkSize = kChunk) {
    uint8_t bytes[kTrailerBytes];
    FormatTrailer(version, size, chunkSize, bytes);
    return std::string(reinterpret_cast<char*>(bytes), kTrailerBytes);
}

// Which chunks read as local, as a string of '1' and '0'.
std::string LocalChunks(const PartialFileBase& file) {
    // Chunk 0 comes first although it is the lowest bit: 0x05 reads as "101", and 0x02 as "010".
    std::string bits;
    for (int32_t i = 0; i < file.ChunkCount(); ++i)
        bits += file.IsChunkLocal(i) ? '1' : '0';
    return bits;
}

// The waits that opens asked for, in order. An empty list means that an open succeeded or gave up
// without a second attempt.
std::vector<uint32_t> g_pauses;
void RecordPause(uint32_t ms) {
    g_pauses.push_back(ms);
}
uint32_t g_tick = 0;
uint32_t FakeTick() {
    return g_tick;
}

// Holds what the tests share: the directory, the hooks and the mask. Hooks and mask belong to the
// whole process, so TearDown has to undo them or they would leak into other tests.
class PartialFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_pauses.clear();
        // Flushes depend on how far the tick has moved since an earlier reading, so tests add to
        // this value rather than set it.
        g_tick = 5000;
        SetOpenPauseFunction(RecordPause);
        SetFlushTickFunction(FakeTick);
        // A fixed mask makes the expected modes 0644 and 0755 hold whatever mask the test run was
        // started with.
        oldMask_ = umask(022);
    }
    void TearDown() override {
        SetOpenPauseFunction(nullptr);
        SetFlushTickFunction(nullptr);
        umask(oldMask_);
    }
    std::string Path(const std::string& name) { return dir_ / name; }

    TempDir dir_;
    mode_t oldMask_ = 0;
};

// Cuts the last chunk at the file's size: in 40000 bytes, chunk 2 starts at 32768 and gets 7232
// bytes. The offset uses kChunk, so this helper does not suit a file whose trailer sets another
// chunk size.
bool WriteChunk(PartialFileBase* file, int64_t index) {
    const int64_t offset = index * kChunk;
    const int64_t length = std::min(kChunk, file->Size() - offset);
    std::string bytes = Content(offset, length);
    return file->WriteChunks(bytes.data(), offset, static_cast<int32_t>(length));
}

TEST_F(PartialFileTest, NewFilesHaveTheirExactBytesModesAndFolders) {
    const std::string path = Path("new/folder/item.bin");
    PartialFile* file = OpenPartialFile(nullptr, path.c_str(), 40000, 7, nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->IsReadOnly());
    EXPECT_EQ(file->ChunkCount(), 3);
    EXPECT_EQ(ModeOf(path + ".lock"), 0644);
    // The close comes before the bytes are read and also removes the lock file, which is why the
    // lock's mode is checked above.
    delete file;
    std::string bytes = ReadFile(path);
    ASSERT_EQ(bytes.size(), 40025u);
    // One empty bitfield byte, then the 24 trailer bytes. Numbers are stored low byte first: the
    // size 40000 is 0x9C40 and shows as 40 9C, the chunk size 16384 is 0x4000 and shows as 00 40.
    EXPECT_EQ(bytes.substr(40000),
              Hex({0x00, 0x70, 0x74, 0x76, 0x33, 0x03, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,
                   0x40, 0x9C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00}));
    EXPECT_EQ(ModeOf(path), 0644);
    EXPECT_EQ(ModeOf(Path("new")), 0755);
    EXPECT_EQ(ModeOf(Path("new/folder")), 0755);
    EXPECT_FALSE(zn::test::Exists(path + ".lock")) << "the lock file goes with the file";

    const std::string split = Path("split.bin");
    SplitPartialFile* s = OpenSplitPartialFile(nullptr, split.c_str(), 40000, 7, nullptr);
    ASSERT_NE(s, nullptr);
    delete s;
    EXPECT_EQ(ReadFile(split).size(), 40000u);
    // The split layout puts its header before the bits: 8 bytes of text, 8 of size, 4 of version
    // and 4 of chunk size, then the bitfield byte, 25 in all.
    EXPECT_EQ(ReadFile(split + ".meta"), std::string("PARTIAL1") + Hex({0x40, 0x9C, 0, 0, 0, 0, 0, 0, 0x07, 0,
                                                                        0, 0, 0x00, 0x40, 0, 0, 0x00}));
    EXPECT_EQ(ModeOf(split), 0644);
    EXPECT_EQ(ModeOf(split + ".meta"), 0644);
}

// What a reopen makes of the bytes it finds, read back from disk.
TEST_F(PartialFileTest, ReopenKeepsValidBookkeepingAndRebuildsTheRest) {
    const std::string content = Content(0, 40000);
    // One file as found on disk and what must be left of it after an open and a close with size
    // 40000 and version 7.
    struct Case {
        const char* what;
        std::string onDisk;
        const char* local;  // the chunks that read as local after the open
        bool complete;
        std::string bookkeeping;  // the bytes from 40000 after the close
        size_t contentKept;       // leading content bytes still in place
    };
    // A negated version is accepted and also kept as -7 at the close. The adopted file ends with
    // 0xFF, not 0x07, so the five padding bits are set too. In the 30000-byte case the old
    // bookkeeping lies inside the new data area, so only the first 30000 bytes are compared.
    const Case cases[] = {
        {"an accepted trailer keeps its bits", content + Hex({0x05}) + Trailer(7, 40000), "101", false,
         Hex({0x05}) + Trailer(7, 40000), 40000},
        {"a negated version is accepted", content + Hex({0x05}) + Trailer(-7, 40000), "101", false,
         Hex({0x05}) + Trailer(-7, 40000), 40000},
        {"a full bitfield is complete", content + Hex({0x07}) + Trailer(7, 40000), "111", true,
         Hex({0x07}) + Trailer(7, 40000), 40000},
        {"another size gives an empty bitfield", content.substr(0, 30000) + Hex({0x03}) + Trailer(7, 30000),
         "000", false, Hex({0x00}) + Trailer(7, 40000), 30000},
        {"another version gives an empty bitfield", content + Hex({0x07}) + Trailer(8, 40000), "000", false,
         Hex({0x00}) + Trailer(7, 40000), 40000},
        {"a damaged trailer gives an empty bitfield",
         content + Hex({0x07}) + "PTV3" + Trailer(7, 40000).substr(4), "000", false,
         Hex({0x00}) + Trailer(7, 40000), 40000},
        {"exactly the content is adopted as complete", content, "111", true, Hex({0xFF}) + Trailer(7, 40000),
         40000},
    };
    // The cases share one path. Each overwrites the file of the one before, whose close has
    // already released the lock.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Path("reopen.bin");
        ASSERT_TRUE(WriteFile(path, c.onDisk));
        PartialFile* file = OpenPartialFile(nullptr, path.c_str(), 40000, 7, nullptr);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(LocalChunks(*file), c.local);
        EXPECT_EQ(file->IsComplete(), c.complete);
        delete file;
        std::string bytes = ReadFile(path);
        ASSERT_EQ(bytes.size(), 40025u);
        // Comparing everything from 40000 on covers the bitfield and the trailer together, so a
        // rewritten version or size would show as well.
        EXPECT_EQ(bytes.substr(40000), c.bookkeeping);
        EXPECT_EQ(bytes.substr(0, c.contentKept), content.substr(0, c.contentKept));
    }
}

TEST_F(PartialFileTest, ATrailerOfAnotherChunkSizeRulesThatFile) {
    const std::string path = Path("small-chunks.bin");
    // 40000 bytes in chunks of 4096: 10 chunks, 2 bitfield bytes.
    ASSERT_TRUE(WriteFile(path, Content(0, 40000) + Hex({0x01, 0x02}) + Trailer(3, 40000, 4096)));
    PartialFile* file = OpenPartialFile(nullptr, path.c_str(), 40000, 3, nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetChunkSize(), 4096u);
    // The bits run on through the bytes: 0x01 in the first is chunk 0, and 0x02 in the second is
    // bit 8 + 1, chunk 9.
    EXPECT_EQ(LocalChunks(*file), "1000000001");
    delete file;
}

TEST_F(PartialFileTest, ChunkWritesMustBeAlignedAndEndInsideTheFile) {
    const std::string path = Path("writes.bin");
    PartialFile* file = OpenPartialFile(nullptr, path.c_str(), 40000, 1, nullptr);
    ASSERT_NE(file, nullptr);
    // Two chunks are enough for the longest write. Each case sends bytes from the start of this
    // buffer whatever its offset, as only the result and the bits are checked.
    const std::string data = Content(0, 2 * kChunk);
    struct Case {
        int64_t offset;
        int32_t length;
        bool ok;
    } cases[] = {
        {100, static_cast<int32_t>(kChunk), false},         // not at a chunk start
        {kChunk, 7232, false},                              // short, and not at the end
        {2 * kChunk, static_cast<int32_t>(kChunk), false},  // a whole chunk past the end
        {0, 0, false},                                      // nothing to record
        {-kChunk, static_cast<int32_t>(kChunk), false},
        {2 * kChunk, 7232, true},  // the short last chunk, ending at the size
        {0, static_cast<int32_t>(2 * kChunk), true},
    };
    // The refused writes come first. The last two cases then cover all three chunks between them:
    // 32768 + 7232 is exactly 40000.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        SCOPED_TRACE(c.length);
        EXPECT_EQ(file->WriteChunks(data.data(), c.offset, c.length), c.ok);
    }
    EXPECT_EQ(LocalChunks(*file), "111");
    EXPECT_FALSE(file->IsComplete()) << "only a load sets the complete flag";
    delete file;
}

TEST_F(PartialFileTest, BitsReachDiskOnlyAfterTheFlushIntervalAndOnlyTheDirtyBytes) {
    const std::string path = Path("lazy.bin");
    // Chunks 16 to 19 have their bits in the third byte, so writing them must leave the first byte
    // on disk untouched.
    const int64_t size = 20 * kChunk;  // 3 bitfield bytes
    PartialFile* file = OpenPartialFile(nullptr, path.c_str(), size, 1, nullptr);
    ASSERT_NE(file, nullptr);
    // Something else in byte 0 on disk shows whether a flush rewrote it.
    {
        FileHandle* h = nullptr;
        ASSERT_TRUE(File::Open(path.c_str(), File::OpenFlag::Write | File::OpenFlag::Read, &h));
        // 0x80 would be chunk 7. It is set on disk only and the open file knows nothing of it, so
        // it disappears as soon as byte 0 is written from memory.
        uint8_t marker = 0x80;
        uint32_t one = 1;
        ASSERT_TRUE(File::WriteAt(h, &marker, static_cast<uint64_t>(size), &one));
        File::Close(h);
    }
    // Reads the file anew on each call, so it shows what has reached the disk and not the bits in
    // memory.
    auto diskBits = [&] { return ReadFile(path).substr(static_cast<size_t>(size), 3); };
    ASSERT_TRUE(WriteChunk(file, 17));
    // One millisecond short of the 28000 that apply when the setting is absent.
    g_tick += 27999;
    ASSERT_TRUE(WriteChunk(file, 18));
    EXPECT_EQ(diskBits(), Hex({0x80, 0x00, 0x00})) << "inside the interval nothing is flushed";
    g_tick += 1;
    // Now 28000 ms have passed and this write flushes. Chunks 17, 18 and 19 are bits 1, 2 and 3 of
    // byte 2: 0x02 + 0x04 + 0x08 = 0x0E.
    ASSERT_TRUE(WriteChunk(file, 19));
    EXPECT_EQ(diskBits(), Hex({0x80, 0x00, 0x0E})) << "the flush writes the dirty byte alone";
    // -1 means that no bitfield byte is waiting to be written.
    EXPECT_EQ(file->DirtyFirst(), -1);
    // Chunk 1 makes byte 0 dirty, so the flush replaces the 0x80 there with the 0x02 held in
    // memory.
    ASSERT_TRUE(WriteChunk(file, 1));
    EXPECT_TRUE(file->Flush());
    EXPECT_EQ(diskBits(), Hex({0x02, 0x00, 0x0E}));
    delete file;
}

TEST_F(PartialFileTest, CloseWritesTheWholeBitfieldOnlyWhenItChanged) {
    const std::string path = Path("close.bin");
    ASSERT_TRUE(WriteFile(path, Content(0, 40000) + Hex({0x01}) + Trailer(7, 40000)));
    // Changes the bitfield byte through a second handle, behind the back of the open file. What is
    // there after the close then tells whether the close wrote it.
    auto setDiskBits = [&](uint8_t value) {
        FileHandle* h = nullptr;
        ASSERT_TRUE(File::Open(path.c_str(), File::OpenFlag::Write | File::OpenFlag::Read, &h));
        uint32_t one = 1;
        ASSERT_TRUE(File::WriteAt(h, &value, 40000, &one));
        File::Close(h);
    };
    PartialFile* file = OpenPartialFile(nullptr, path.c_str(), 40000, 7, nullptr);
    ASSERT_NE(file, nullptr);
    setDiskBits(0x00);
    delete file;
    EXPECT_EQ(ReadFile(path)[40000], 0x00) << "an unchanged bitfield is not written again";

    // This open reads the 0x00 left by the first half, so bit 0 is gone. With chunk 2 the memory
    // holds 0x04, and the close puts that over the 0x80.
    file = OpenPartialFile(nullptr, path.c_str(), 40000, 7, nullptr);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(WriteChunk(file, 2));
    setDiskBits(0x80);
    delete file;
    EXPECT_EQ(ReadFile(path)[40000], 0x04) << "a changed one is written whole";
}

TEST_F(PartialFileTest, TheFlushIntervalComesFromTheSetting) {
    // Set before the open, and removed again when the test ends.
    zn::test::ScopedEnv interval("ZENTROVE_STREAMING_FLUSH_INTERVAL_MS", "10");
    const std::string path = Path("short-interval.bin");
    PartialFile* file = OpenPartialFile(nullptr, path.c_str(), 3 * kChunk, 1, nullptr);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(WriteChunk(file, 0));
    EXPECT_EQ(ReadFile(path)[3 * kChunk], 0x00);
    // Ten milliseconds now make a whole interval, so the write of chunk 2 also carries out the
    // waiting bit of chunk 0: 0x01 + 0x04 = 0x05.
    g_tick += 10;
    ASSERT_TRUE(WriteChunk(file, 2));
    EXPECT_EQ(ReadFile(path)[3 * kChunk], 0x05);
    delete file;
}

// Range queries over chunks 0, 1 and 4 local of six (the last one 100 bytes).
TEST_F(PartialFileTest, RangeQueriesFollowTheBits) {
    const std::string path = Path("ranges.bin");
    const int64_t c = kChunk;
    const int64_t size = 5 * c + 100;
    PartialFile* file = OpenPartialFile(nullptr, path.c_str(), size, 1, nullptr);
    ASSERT_NE(file, nullptr);
    for (int i : {0, 1, 4})
        ASSERT_TRUE(WriteChunk(file, i));
    ASSERT_EQ(LocalChunks(*file), "110010");

    // Both queries get the same range. The first tells whether every chunk it touches is local,
    // the second counts the bytes of the range that lie in local chunks.
    struct LocalCase {
        int64_t offset, length;
        bool local;
        int64_t bytes;
    } locals[] = {
        {0, 0, true, 0},      // length 0 at 0 still tests chunk 0
        {2 * c, 0, true, 0},  // no chunk at all
        {0, 2 * c, true, 2 * c}, {0, 2 * c + 1, false, 2 * c}, {100, 2 * c, false, 2 * c - 100},
        {c + 10, 20, true, 20},  {3 * c + 5, 2 * c, false, c}, {4 * c + 1, c, false, c - 1},
    };
    // For offset 100 and length 2c the range ends 100 bytes into the remote chunk 2, leaving 2c -
    // 100 local bytes. From 3c + 5 with length 2c it takes in all of chunk 4, so c bytes count.
    for (const LocalCase& k : locals) {
        SCOPED_TRACE(k.offset);
        SCOPED_TRACE(k.length);
        EXPECT_EQ(file->IsRangeLocal(k.offset, k.length), k.local);
        EXPECT_EQ(file->GetLocalBytesInRange(k.offset, k.length), k.bytes);
    }
    EXPECT_EQ(file->GetLocalBytes(), 3 * c);

    struct RunCase {
        int64_t offset, length;
        bool result;
        int64_t runOffset, runLength;
        uint32_t runChunks;
    } runs[] = {
        {0, size, false, 2 * c, 2 * c, 2},           // ends at the local chunk 4
        {4 * c, size - 4 * c, true, 5 * c, 100, 1},  // clipped to the size
        {0, 2 * c, true, 0, 0, 0},                   // all local: the empty run
    };
    // The result does not say whether a run was found. It is false for the whole file, where the
    // run stops at chunk 4 before the range ends, and true when the run reaches the range's end or
    // when nothing is remote. The chunk count tells the last two apart.
    for (const RunCase& k : runs) {
        SCOPED_TRACE(k.offset);
        StorageRange run{};
        EXPECT_EQ(file->FindRemoteRun(k.offset, k.length, run), k.result);
        EXPECT_EQ(run.offset, k.runOffset);
        EXPECT_EQ(run.length, k.runLength);
        EXPECT_EQ(run.chunkCount, k.runChunks);
    }

    // Chunks 0 and 1 are local, so the start moves up to 2c while the end stays at 3c + 100. That
    // leaves c + 100 bytes.
    StorageRange head{100, 3 * c, 0, false};
    EXPECT_TRUE(file->SkipLocalHead(head));
    EXPECT_EQ(head.offset, 2 * c);
    EXPECT_EQ(head.length, c + 100);
    // False means that nothing remote is left in the range.
    StorageRange allLocal{0, 2 * c, 0, false};
    EXPECT_FALSE(file->SkipLocalHead(allLocal));

    // The start may lie inside a chunk and is not moved. The run ends where the local chunk 4
    // begins, so its length is 4c - (2c + 10) = 2c - 10.
    StorageRange remote{2 * c + 10, 5 * c, 0, false};
    EXPECT_TRUE(file->MeasureRemoteRun(remote));
    EXPECT_EQ(remote.offset, 2 * c + 10);
    EXPECT_EQ(remote.length, 2 * c - 10);
    // The last chunk holds 100 bytes, yet the measured run goes to the end of a full chunk at 6c.
    // A caller that needs real file bytes has to cut it at the size.
    StorageRange passes{5 * c + 10, 20, 0, false};
    EXPECT_TRUE(file->MeasureRemoteRun(passes));
    EXPECT_EQ(passes.length, c - 10) << "may pass the end by less than a chunk";

    // Ten bytes inside chunk 1 grow to the whole chunk.
    StorageRange inner{c + 5, 10, 0, false};
    file->AlignToChunks(inner);
    EXPECT_EQ(inner.offset, c);
    EXPECT_EQ(inner.length, c);
    EXPECT_EQ(inner.chunkCount, 1u);
    // Alignment, unlike the measuring above, does stop at the size: the last chunk comes back as
    // 100 bytes.
    StorageRange tail{5 * c + 10, 50, 0, false};
    file->AlignToChunks(tail);
    EXPECT_EQ(tail.offset, 5 * c);
    EXPECT_EQ(tail.length, 100);
    EXPECT_EQ(tail.chunkCount, 1u);

    // Chunk 1 alone loses its bit; its neighbour chunk 0 stays local, so the range over both is no
    // longer local.
    EXPECT_TRUE(file->MarkRangeRemote(c, 1));
    EXPECT_EQ(LocalChunks(*file), "100010");
    EXPECT_FALSE(file->IsRangeLocal(0, 2 * c));
    delete file;
}

// Byte writes count towards their chunks; a chunk turns local when its count
// reaches a full chunk (the short size for the last one).
TEST_F(PartialFileTest, ByteWritesMarkChunksOnceTheirBytesAddUp) {
    const int64_t c = kChunk;
    const int64_t size = 2 * c + 100;
    struct Write {
        int64_t offset;
        int32_t length;
    };
    struct Case {
        const char* what;
        std::vector<Write> writes;
        const char* local;
    };
    // The count is a sum of lengths, with no record of positions. In the case across chunks, c +
    // 20 bytes from c - 10 give 10 bytes to chunk 0, a full 16384 to chunk 1 and 10 to chunk 2, so
    // only the middle one turns local.
    const Case cases[] = {
        {"two halves fill a chunk", {{0, int32_t(c / 2)}, {c / 2, int32_t(c / 2)}}, "100"},
        {"one half is not enough", {{0, int32_t(c / 2)}}, "000"},
        {"the same bytes twice count twice", {{0, int32_t(c / 2)}, {0, int32_t(c / 2)}}, "100"},
        {"a write across chunks completes the middle one", {{c - 10, int32_t(c + 20)}}, "010"},
        {"the short last chunk needs its own size", {{2 * c, 100}}, "001"},
        {"a write ending on a boundary completes what it covers", {{c / 2, int32_t(c + c / 2)}}, "010"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Each case gets a path of its own, numbered by its place in the array. Unfinished counts
        // outlive a close and are kept by path, so a shared name would start the next case with
        // leftover bytes.
        const std::string path = Path(std::string("bytes-") + std::to_string(&k - cases) + ".bin");
        PartialFile* file = OpenPartialFile(nullptr, path.c_str(), size, 1, nullptr);
        ASSERT_NE(file, nullptr);
        for (const Write& w : k.writes) {
            std::string bytes = Content(w.offset, w.length);
            ASSERT_TRUE(file->Write(bytes.data(), w.offset, w.length));
        }
        EXPECT_EQ(LocalChunks(*file), k.local);
        delete file;
    }
}

TEST_F(PartialFileTest, UnfinishedChunkCountsSurviveACloseAndReopen) {
    const std::string path = Path("fill.bin");
    PartialFile* file = OpenPartialFile(nullptr, path.c_str(), 2 * kChunk, 1, nullptr);
    ASSERT_NE(file, nullptr);
    std::string bytes = Content(0, kChunk);
    ASSERT_TRUE(file->Write(bytes.data(), 0, 1000));
    delete file;
    // The close has put the unfinished count in a map in memory, under the normalised name of the
    // lock file.
    ASSERT_EQ(GetSavedChunkFill()->count(NormaliseChunkFillName(path + ".lock")), 1u);
    file = OpenPartialFile(nullptr, path.c_str(), 2 * kChunk, 1, nullptr);
    ASSERT_NE(file, nullptr);
    // Only with the saved 1000 bytes do these 15384 make 16384. Without them the chunk would stay
    // remote.
    ASSERT_TRUE(file->Write(bytes.data() + 1000, 1000, static_cast<int32_t>(kChunk - 1000)));
    EXPECT_EQ(LocalChunks(*file), "10");
    // Once used, the saved entry is gone, so a later open cannot count the same bytes again.
    EXPECT_EQ(GetSavedChunkFill()->count(NormaliseChunkFillName(path + ".lock")), 0u);
    delete file;
    // Backslashes become slashes, so both spellings of a path find the same entry. Names are cut
    // to 1023 characters, so longer paths that differ only after that share one.
    EXPECT_EQ(NormaliseChunkFillName("C:\\a\\b"), "C:/a/b");
    EXPECT_EQ(NormaliseChunkFillName(std::string(2000, 'x')).size(), 1023u);
}

TEST_F(PartialFileTest, ReadsServeOnlyLocalRangesInsideTheFile) {
    const std::string path = Path("reads.bin");
    PartialFile* file = OpenPartialFile(nullptr, path.c_str(), 2 * kChunk + 100, 1, nullptr);
    ASSERT_NE(file, nullptr);
    // Chunks 0 and 2 are local and chunk 1 is not, which gives a remote chunk between two readable
    // ones.
    ASSERT_TRUE(WriteChunk(file, 0));
    ASSERT_TRUE(WriteChunk(file, 2));
    std::string out(kChunk, '\0');
    EXPECT_TRUE(file->Read(out.data(), 10, 100));
    EXPECT_EQ(out.substr(0, 100), Content(10, 100));
    EXPECT_FALSE(file->Read(out.data(), kChunk, 10)) << "a remote chunk";
    EXPECT_TRUE(file->Read(out.data(), 2 * kChunk, 100));
    // The last chunk is local, but this range ends one byte past the size. It is refused as a
    // whole, not shortened.
    EXPECT_FALSE(file->Read(out.data(), 2 * kChunk, 101)) << "past the size";
    EXPECT_FALSE(file->Read(out.data(), -1, 1));
    delete file;
}

TEST_F(PartialFileTest, MatchesComparesPathWithoutCaseAndVersionExactly) {
    const std::string path = Path("Match.bin");
    PartialFile* file = OpenPartialFile(nullptr, path.c_str(), 1000, -4, nullptr);
    ASSERT_NE(file, nullptr);
    std::string upper = path;
    for (char& ch : upper)
        ch = static_cast<char>(toupper(ch));
    std::string backslashed = path;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    // The size and version must be equal, and 4 does not match -4. This is stricter than an open,
    // which accepts a negated version in the trailer. Only the path is compared loosely, in case
    // and in the kind of slash.
    struct Case {
        std::string path;
        int64_t size;
        int32_t version;
        bool matches;
    } cases[] = {
        {path, 1000, -4, true}, {upper, 1000, -4, true}, {backslashed, 1000, -4, true},
        {path, 1000, 4, false}, {path, 999, -4, false},  {path + "x", 1000, -4, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        EXPECT_EQ(file->Matches(k.path.c_str(), k.size, k.version), k.matches);
    }
    EXPECT_TRUE(file->HasVersion(-4));
    EXPECT_FALSE(file->HasVersion(4));
    delete file;
}

// The lock is held by another open of the path (flock belongs to the open
// file, so this works inside one process as between two).
TEST_F(PartialFileTest, WithoutTheLockTheBookkeepingIsReadOnly) {
    const std::string path = Path("shared.bin");
    ASSERT_TRUE(WriteFile(path, Content(0, 40000) + Hex({0x01}) + Trailer(7, 40000)));
    // Taken before the open below, which therefore finds the lock held and falls back to
    // read-only.
    FileHandle* holder = CreateLockFile((path + ".lock").c_str());
    ASSERT_NE(holder, nullptr);

    PartialFile* file = OpenPartialFile(nullptr, path.c_str(), 40000, 7, nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->IsReadOnly());
    EXPECT_EQ(Debug::GetLastError(), kLockErrorCode);
    // The trace starts with the latest entry, here the failed lock.
    Debug::ErrorTraceEntry* newest = Debug::GetErrorTrace();
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->code, kLockErrorCode);
    EXPECT_EQ(newest->severity, kLockErrorSeverity);
    EXPECT_EQ(std::string(newest->message), "CreateLockFile - Fail to create lock: " + path + ".lock");

    ASSERT_TRUE(WriteChunk(file, 1));
    EXPECT_TRUE(file->Flush()) << "a read-only flush reports success";
    // A rebuild reports failure without the lock, while a flush reports success. A caller cannot
    // tell from Flush alone whether the bits were written.
    EXPECT_FALSE(file->RebuildHeader());
    delete file;
    std::string bytes = ReadFile(path);
    EXPECT_EQ(bytes.substr(kChunk, kChunk), Content(kChunk, kChunk)) << "data writes reach the file";
    EXPECT_EQ(bytes.substr(40000), Hex({0x01}) + Trailer(7, 40000)) << "the bookkeeping stays as it was";
    // The valid trailer needed no rebuild, so the read-only open succeeded at the first attempt.
    EXPECT_TRUE(g_pauses.empty());

    // A file that needs a rebuild cannot be had while the lock is held elsewhere.
    ASSERT_TRUE(WriteFile(path, Content(0, 1000)));
    // The 1000 bytes carry no usable trailer, so the header must be rebuilt, which needs the lock.
    // The open waits through the whole table, 55600 ms in all, before it gives up.
    EXPECT_EQ(OpenPartialFile(nullptr, path.c_str(), 40000, 7, nullptr), nullptr);
    EXPECT_EQ(g_pauses, std::vector<uint32_t>(std::begin(kOpenPausesMs), std::end(kOpenPausesMs)));
    // Compares the table with fixed numbers, because the check before it would pass for any table.
    EXPECT_EQ(std::vector<uint32_t>(std::begin(kOpenPausesMs), std::end(kOpenPausesMs)),
              (std::vector<uint32_t>{100, 500, 1000, 2000, 3000, 5000, 7000, 10000, 12000, 15000}));
    g_pauses.clear();
    SplitPartialFile* split = OpenSplitPartialFile(nullptr, path.c_str(), 40000, 7, nullptr);
    ASSERT_NE(split, nullptr) << "the split layout's meta writes succeed without writing";
    EXPECT_TRUE(split->IsReadOnly());
    // The meta file is there but empty: the writes claimed success and stored nothing.
    EXPECT_EQ(ReadFile(path + ".meta"), "");
    delete split;
    File::Close(holder);
}

TEST_F(PartialFileTest, AStaleLockIsTakenOverAtTheNextFlush) {
    const std::string path = Path("stale.bin");
    const std::string lockPath = path + ".lock";
    ASSERT_TRUE(WriteFile(path, Content(0, 40000) + Hex({0x01}) + Trailer(7, 40000)));
    FileHandle* holder = CreateLockFile(lockPath.c_str());
    ASSERT_NE(holder, nullptr);
    PartialFile* file = OpenPartialFile(nullptr, path.c_str(), 40000, 7, nullptr);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->IsReadOnly());
    File::Close(holder);  // as a killed owner's lock goes; its file stays

    ASSERT_TRUE(WriteChunk(file, 1));
    // The lock is free by now, but the flush goes by the age of the lock file. The owner left it
    // only a moment ago.
    EXPECT_TRUE(file->Flush());
    EXPECT_TRUE(file->IsReadOnly()) << "a freshly touched lock is not stale";
    EXPECT_EQ(ReadFile(path)[40000], 0x01);

    struct timeval old[2] = {};
    gettimeofday(&old[0], nullptr);
    // Both times go back 51 seconds, which is already enough to count as stale.
    old[0].tv_sec -= 51;
    old[1] = old[0];
    ASSERT_EQ(utimes(lockPath.c_str(), old), 0);
    ASSERT_TRUE(WriteChunk(file, 2));
    EXPECT_TRUE(file->Flush());
    EXPECT_FALSE(file->IsReadOnly());
    // Bit 0 was there at the open, bit 1 was set while read-only and bit 2 after the lock was set
    // back. The takeover writes them all.
    EXPECT_EQ(ReadFile(path)[40000], 0x07);
    struct stat st;
    ASSERT_EQ(stat(lockPath.c_str(), &st), 0);
    // The touch sets the time to about now, some 51 seconds after the old one. Asking for more
    // than 40 leaves room for rounding and a slow run.
    EXPECT_GT(st.st_mtime, old[0].tv_sec + 40) << "the new owner touches the lock";
    delete file;
}

TEST_F(PartialFileTest, OpensStopAtCancellationAndAtAWriteFailure) {
    const std::string path = Path("stops.bin");
    StorageOpenOptions cancelled = DefaultStorageOpenOptions();
    // The request is cancelled before the open starts. Both layouts must give up at once, without
    // a pause and without a lock file left behind.
    cancelled.request.status = File::PreallocateStatus::Cancelled;
    EXPECT_EQ(OpenPartialFile(nullptr, path.c_str(), 40000, 1, &cancelled), nullptr);
    EXPECT_EQ(OpenSplitPartialFile(nullptr, path.c_str(), 40000, 1, &cancelled), nullptr);
    EXPECT_TRUE(g_pauses.empty());
    EXPECT_FALSE(zn::test::Exists(path + ".lock")) << "the lock goes when no file results";

    // A full disk: every positioned write fails with code 11.
    zn::test::FileFaultLayer faults({{File::Op::WriteAt, "", false, kDiskFullErrorCode}});
    StorageOpenOptions noPreallocation = DefaultStorageOpenOptions();
    // With preallocation skipped, the first thing to fail is the positioned write of the header,
    // which is the path tested here.
    noPreallocation.skipPreallocation = true;
    EXPECT_EQ(OpenPartialFile(nullptr, path.c_str(), 40000, 1, &noPreallocation), nullptr);
    EXPECT_TRUE(g_pauses.empty()) << "a severity-22 failure ends the attempts at once";
    std::vector<std::string> messages;
    // Takes only the two newest entries, latest first: the rebuild's own message and, before it,
    // the report of the full disk. Older entries are not looked at.
    for (Debug::ErrorTraceEntry* e = Debug::GetErrorTrace(); e && messages.size() < 2; e = e->next) {
        EXPECT_EQ(e->severity, kWriteFailureSeverity);
        messages.push_back(e->message);
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{"Storage::PartialFile::RebuildHeader - Failed to write to disk",
                                        "Failed to create data archive - Insufficient disk space"}));
}

TEST_F(PartialFileTest, SplitFilesKeepTheirMetaOrStartItEmpty) {
    const std::string path = Path("split.bin");
    const std::string meta = path + ".meta";
    // Builds a meta by hand, without the code under test: 8 bytes of text, then size, version and
    // chunk size with the low byte first, 24 bytes before the bits. The cast to unsigned keeps the
    // shifts well defined for a negative version.
    auto metaOf = [](uint64_t size, int32_t version, uint32_t chunk, const std::string& bits) {
        std::string m = "PARTIAL1";
        for (int i = 0; i < 8; ++i)
            m += static_cast<char>(size >> (8 * i));
        for (int i = 0; i < 4; ++i)
            m += static_cast<char>(static_cast<uint32_t>(version) >> (8 * i));
        for (int i = 0; i < 4; ++i)
            m += static_cast<char>(chunk >> (8 * i));
        return m + bits;
    };
    struct Case {
        const char* what;
        std::string data;
        // Without a value there is no meta file at all, which is a different case from an empty
        // one.
        std::optional<std::string> meta;
        const char* local;
        std::string metaAfter;
        // The version the open file reports. It can differ from the 7 asked for: a kept meta
        // brings its own, here 9.
        int32_t version;
    };
    const std::string content = Content(0, 40000);
    // A meta for 40000 bytes is 24 + 1 = 25 bytes long. One extra bitfield byte makes it 26, and
    // its bits are dropped.
    const Case cases[] = {
        {"the right data size and no meta gives an empty meta", content, std::nullopt, "000",
         metaOf(40000, 7, kChunk, Hex({0})), 7},
        {"a meta of the right length is kept, its version too", content,
         metaOf(40000, 9, kChunk, Hex({0x05})), "101", metaOf(40000, 9, kChunk, Hex({0x05})), 9},
        {"a meta of the wrong length is rewritten", content, metaOf(40000, 7, kChunk, Hex({0x05, 0x00})),
         "000", metaOf(40000, 7, kChunk, Hex({0})), 7},
        {"data of the wrong size is sized and its meta rewritten", content.substr(0, 100),
         metaOf(40000, 7, kChunk, Hex({0x05})), "000", metaOf(40000, 7, kChunk, Hex({0})), 7},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(WriteFile(path, k.data));
        // The path is reused, so the meta of the case before must be deleted when this one wants
        // none.
        if (k.meta)
            ASSERT_TRUE(WriteFile(meta, *k.meta));
        else
            unlink(meta.c_str());
        SplitPartialFile* file = OpenSplitPartialFile(nullptr, path.c_str(), 40000, 7, nullptr);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(LocalChunks(*file), k.local);
        EXPECT_EQ(file->Version(), k.version);
        EXPECT_EQ(ReadFile(path).size(), 40000u);
        delete file;
        EXPECT_EQ(ReadFile(meta), k.metaAfter);
        // Only 100 bytes are compared, because one case starts with no more than that.
        EXPECT_EQ(ReadFile(path).substr(0, 100), content.substr(0, 100)) << "the data bytes are kept";
    }
}

TEST_F(PartialFileTest, SplitChunkWritesRecordEveryChunkAtOnce) {
    const std::string path = Path("split-writes.bin");
    SplitPartialFile* file = OpenSplitPartialFile(nullptr, path.c_str(), 40000, 7, nullptr);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(WriteChunk(file, 1));
    // Byte 24 is the first one after the header, and 0x02 is chunk 1. It is on disk although the
    // tick has not moved and nothing called Flush.
    EXPECT_EQ(ReadFile(path + ".meta")[24], 0x02);
    EXPECT_FALSE(file->IsComplete());
    EXPECT_FALSE(file->WriteChunks(Content(0, 100).data(), kChunk, 100)) << "short and not at the end";
    ASSERT_TRUE(WriteChunk(file, 0));
    ASSERT_TRUE(WriteChunk(file, 2));
    EXPECT_EQ(ReadFile(path + ".meta")[24], 0x07);
    EXPECT_TRUE(file->IsComplete()) << "a split file recomputes the flag at every flush";
    delete file;
    EXPECT_EQ(ReadFile(path), Content(0, 40000));
}

TEST_F(PartialFileTest, TailShowsCompleteReadsTheBookkeepingAfterTheData) {
    const std::string path = Path("tail.bin");
    const std::string data = Content(0, 1000);
    // The bytes that follow 1000 bytes of data, the end handed to the check, and whether it must
    // find the data complete.
    struct Case {
        const char* what;
        std::string tail;  // after the 1000 data bytes
        int64_t end;       // 0: the file's length
        bool complete;
    };
    // The 1000 data bytes in chunks of 256: 4 chunks, the low 4 bits of one byte.
    const Case cases[] = {
        {"a full bitfield", Hex({0x0F}) + Trailer(1, 1000, 256), 0, true},
        {"a remote chunk", Hex({0x0B}) + Trailer(1, 1000, 256), 0, false},
        {"padding bits do not matter", Hex({0xFF}) + Trailer(1, 1000, 256), 0, true},
        {"whole bytes only", Hex({0xFF, 0xFF}) + Trailer(1, 1000, 64), 0, true},
        {"a remote chunk in the second byte", Hex({0xFF, 0x7F}) + Trailer(1, 1000, 64), 0, false},
        {"no trailer", std::string(25, '\0'), 0, false},
        {"too short for a trailer", std::string(10, '\x0F'), 0, false},
        {"the trailer's size is the end", Hex({0x00}) + Trailer(1, 1025, 256), 0, true},
        {"an end below the trailer's size", Hex({0x0F}) + Trailer(1, 1u << 20, 256), 0, false},
        {"a large region holds the bitfield at 260",
         std::string(260, '\0') + Hex({0x0F}) + Trailer(1, 1000, 256), 0, true},
        {"a large region does not look at its start",
         Hex({0x0F}) + std::string(260, '\0') + Trailer(1, 1000, 256), 0, false},
    };
    // 0x0B is chunks 0, 1 and 3, so chunk 2 is missing. With chunks of 64 bytes there are 16, two
    // full bytes, and 0x7F lacks the last. A bitfield of zeros still passes when the trailer's
    // size equals the end: 1000 + 1 + 24 = 1025.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(WriteFile(path, data + k.tail));
        FileHandle* h = nullptr;
        ASSERT_TRUE(File::Open(path.c_str(), File::OpenFlag::ReadExisting, &h));
        // A case that leaves the end at 0 gets the length of the whole file, data and tail
        // together.
        const int64_t end = k.end ? k.end : static_cast<int64_t>(data.size() + k.tail.size());
        EXPECT_EQ(TailShowsComplete(h, 1000, end), k.complete);
        File::Close(h);
    }
}

TEST_F(PartialFileTest, TrailerHelpersRecogniseThePartialFile) {
    const std::string path = Path("trailer.bin");
    ASSERT_TRUE(WriteFile(path, Content(0, 40000) + Hex({0x03}) + Trailer(-2, 40000)));
    FileHandle* h = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), File::OpenFlag::ReadExisting, &h));
    uint32_t chunk = 0;
    int64_t size = 0;
    int32_t version = 0;
    EXPECT_TRUE(ReadTrailer(h, nullptr, &chunk, &size, &version));
    EXPECT_EQ(chunk, kChunk);
    EXPECT_EQ(size, 40000);
    // The sign comes back as stored, and the match below needs it: -2 fits and 2 does not.
    EXPECT_EQ(version, -2);
    EXPECT_TRUE(HasTrailer(h));
    EXPECT_TRUE(TrailerMatchesHandle(h, 40000, -2));
    EXPECT_FALSE(TrailerMatchesHandle(h, 40000, 2));
    File::Close(h);

    // A bitfield that does not fit the file makes the trailer invalid.
    ASSERT_TRUE(WriteFile(path, Content(0, 40000) + Trailer(-2, 40000)));
    ASSERT_TRUE(File::Open(path.c_str(), File::OpenFlag::ReadExisting, &h));
    ChunkBitfield* bits = nullptr;
    // Without the bitfield byte the file is 40024 bytes long, one too few. The trailer still reads
    // well by itself, as the bitfield is checked only when the caller asks for it.
    EXPECT_TRUE(ReadTrailer(h, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(ReadTrailer(h, &bits, nullptr, nullptr, nullptr));
    // A failed read leaves the pointer null, so there is nothing to free.
    EXPECT_EQ(bits, nullptr);
    File::Close(h);
}

}  // namespace
}  // namespace Corvanth::Storage
