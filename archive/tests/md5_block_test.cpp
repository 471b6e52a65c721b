// MD5 block validation of archived files and repair on demand, on archives
// made by the independent archive tool: the blocks each read fetches, damage
// that fails reads with repair off and is fetched again from the streaming
// stand-in's pristine copy with repair on, the error handlers' slots, and the
// MD5-block layer's writes over a scratch file.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "archive/ErrorHandler.h"
#include "archive/FileOpen.h"
#include "archive/IOHandler.h"
#include "archive/Md5Block.h"
#include "archive/Repair.h"
#include "archive/RepairHandlers.h"
#include "archive/tests/OpenFixtures.h"
#include "archive/tests/support/BlockFiles.h"
#include "archive/tests/support/IOTestLayers.h"
#include "archive/tests/support/RepairEvents.h"
#include "core/log/CoreLog.h"
#include "core/util/MD5.h"
#include "core/util/StringUtil.h"
#include "tools/streaming-standin/StreamingStandin.h"

namespace zn::archive_test {
namespace {

// The last block is short: 40000 = 2 * 16384 + 7232. Many expected values below (block counts,
// lengths, table offsets) follow from these two constants, so a change here reaches into the
// tests' literals.
constexpr std::uint32_t kBlock = 16384;
constexpr std::uint32_t kDataSize = 40000;
// The md5_chunk and the size of data.bin repeat kBlock and kDataSize and must change with them.
// data.bin has no codec, so its stored bytes are its contents and a file offset is also an offset
// into the stored data; words.txt covers the compressed case.
const char* const kManifest =
    "{\"version\":3,\"md5_chunk\":16384,\"files\":["
    "{\"name\":\"data.bin\",\"content\":{\"random\":40000,\"seed\":\"d\"},\"codec\":null},"
    "{\"name\":\"words.txt\",\"content\":{\"words\":4000,\"seed\":\"w\"},\"codec\":\"zlib\"}]}";

// Gives the raw 16 digest bytes, not hex text, so the result compares directly with an entry of
// the MD5 table on disk.
std::string Md5Of(const std::string& bytes) {
    const Corvanth::Util::MD5Digest d = Corvanth::Util::MD5::Digest(bytes.data(), bytes.size());
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Counts lines, not occurrences: a line holding the text twice adds one. Matching a part of the
// line lets callers leave out the values that follow the message, such as block numbers.
int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const std::string& l : lines)
        n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

using Events = RepairEvents;

// Opens a file of the archive; null (with a failure) when it does not open from it.
HSFILE OpenIn(const ScopedArchive& archive, const char* name) {
    // The helper returns a value, so it can only use EXPECT, as ASSERT needs a void function.
    // Callers therefore check for null themselves before going on.
    HSFILE file = nullptr;
    EXPECT_EQ(SFileOpenFileEx(archive.handle(), name, nullptr, 0, &file, nullptr, -1), kFileOpenedFromArchive)
        << name;
    return file;
}

// The MD5 record behind an opened archive file.
ArchiveFileRecord* Md5RecordOf(HSFILE file) {
    return file->record->ioHandler != nullptr ? file->record->ioHandler->backingRecord() : nullptr;
}

// Builds the archive once per test and keeps three views of it: the raw archive bytes, each file's
// block entry, and each file's contents as read from the undamaged archive. Tests damage copies of
// the first and compare reads with the last.
class Md5Blocks : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::vector<std::string> built = CachedArchives({kManifest});
        ASSERT_EQ(built.size(), 1u);
        pristine_ = zn::test::ReadFile(built[0]);
        ASSERT_TRUE(zn::test::WriteFile(dir_ / "pristine.dvx", pristine_));
        ScopedArchive archive;
        ASSERT_TRUE(SFileOpenArchive((dir_ / "pristine.dvx").c_str(), 0, kOpenLoadTables, archive.out()));
        for (const char* name : {"data.bin", "words.txt"}) {
            HSFILE file = nullptr;
            ASSERT_EQ(SFileOpenFileEx(archive.handle(), name, nullptr, 0, &file, nullptr, -1),
                      kFileOpenedFromArchive);
            entries_[name] = file->record->entry;
            std::vector<std::uint8_t> bytes;
            ASSERT_TRUE(ReadWhole(file, &bytes)) << name;
            sources_[name] = std::string(bytes.begin(), bytes.end());
            CloseHSFile(file);
        }
        // Ties the constants to the archive that was really built. The next check proves that
        // data.bin lies uncompressed at its entry's position, which the byte offsets used for
        // damage depend on.
        ASSERT_EQ(entries_["data.bin"].storedSize, kDataSize);
        EXPECT_EQ(sources_["data.bin"], pristine_.substr(entries_["data.bin"].position, kDataSize));
    }
    // The repair switch is global and outlives a test, so it is turned back on here even when a
    // test left early through a failed ASSERT.
    void TearDown() override { SFileDisableRepair(false); }

    // The stored data and MD5 table of a file, as archive positions.
    std::pair<std::uint64_t, std::uint64_t> AreaOf(const std::string& name) {
        const FileBlockEntry& e = entries_[name];
        // One 16-byte digest per started block follows the data. For data.bin the division rounds
        // 40000 / 16384 up to 3, giving a length of 40000 + 48 = 40048.
        return {e.position, e.storedSize + 16 * ((e.storedSize + kBlock - 1) / kBlock)};
    }

    zn::test::TempDir dir_;
    Bytes pristine_;
    // Filled in SetUp from the undamaged archive. A lookup with operator[] for a name other than
    // the two files would quietly add an empty entry.
    std::map<std::string, FileBlockEntry> entries_;
    std::map<std::string, std::string> sources_;
};

// Watches the requests that reach the archive's own file record, beneath the MD5 layer, while
// reading through the opened file. The requests show both how a read is widened to whole blocks
// and when the digest table is loaded.
TEST_F(Md5Blocks, EachReadFetchesTheWholeBlocksItTouches) {
    ScopedArchive archive;
    ASSERT_TRUE(SFileOpenArchive((dir_ / "pristine.dvx").c_str(), 0, kOpenLoadTables, archive.out()));
    HSFILE file = OpenIn(archive, "data.bin");
    ASSERT_NE(file, nullptr);
    ArchiveFileRecord* m = Md5RecordOf(file);
    ASSERT_NE(m, nullptr);
    Md5BlockState* state = Md5StateOf(m);
    ASSERT_NE(state, nullptr);
    const std::int64_t pos = static_cast<std::int64_t>(entries_["data.bin"].position);
    EXPECT_EQ(state->blockCount, 3u);
    EXPECT_EQ(state->dataSize, kDataSize);
    EXPECT_EQ(state->dataSize % state->blockSize, 7232u);
    EXPECT_EQ(state->base, static_cast<std::uint64_t>(pos));

    ArchiveFileRecord* backing = GetArchiveFileRecord(archive.get());
    // Kept so that the archive's original layer can be put back once the spy is done.
    const System_Dunvex::IOLayer* real = backing->stack;
    SpyLayer spy(real);
    spy.Attach(backing);
    // In the first case bytes 16380 to 16390 touch blocks 0 and 1. The layer reads the rest of
    // block 0 in front, the ten bytes themselves, then the rest of block 1 up to 32768, which is
    // 16378 bytes. A range inside one block, as in the second case, takes a single read of that
    // block.
    struct Case {
        std::uint32_t offset, count;
        std::vector<std::pair<std::int64_t, std::uint32_t>> reads;  // relative to the data
    } cases[] = {
        {16380, 10, {{0, 16380}, {16380, 10}, {16390, 16378}, {40000, 48}}},  // head and tail partial
        {32768 + 5, 100, {{32768, 7232}}},                                    // the short last block
        {16384, 16384, {{16384, 16384}}},                                     // one whole block
        {100, 39900, {{0, 100}, {100, 39900}}},                               // up to the end
        {0, kDataSize, {{0, kDataSize}}},                                     // the whole file
    };
    // The order of the cases matters: only the first expects the 48-byte table read at 40000,
    // because the table is loaded once and kept in the state for later reads.
    for (const Case& c : cases) {
        // The spy's list keeps growing over the cases, so each one looks only at requests added
        // after this mark.
        const std::size_t before = spy.Requests().size();
        std::string got(c.count, '\0');
        ASSERT_TRUE(ReadAt(file, got.data(), c.offset, c.count)) << c.offset;
        EXPECT_EQ(got, sources_["data.bin"].substr(c.offset, c.count));
        std::vector<std::pair<std::int64_t, std::uint32_t>> seen;
        const std::vector<SeenRequest> all = spy.Requests();
        for (std::size_t i = before; i < all.size(); ++i)
            if (all[i].op == System_Dunvex::IOOp::kRead)
                seen.emplace_back(all[i].offset - pos, all[i].count);
        EXPECT_EQ(seen, c.reads) << c.offset;
    }
    EXPECT_EQ(std::string(state->table.begin(), state->table.end()), pristine_.substr(pos + kDataSize, 48));

    // Straight at the MD5 record: past the data is invalid.
    char byte = 0;
    std::uint32_t got = 0;
    // Offsets given to the MD5 record are archive positions, not file offsets, hence the added
    // pos. The data ends at pos + 40000, so 40001 is beyond it, while 39999 in the next check is
    // the last readable byte.
    EXPECT_FALSE(ReadFileRecordAt(m, &byte, pos + kDataSize + 1, 1, &got));
    EXPECT_TRUE(ReadFileRecordAt(m, &byte, pos + 39999, 1, &got));
    EXPECT_EQ(byte, sources_["data.bin"][39999]);
    // The spy is a local declared after the archive and is destroyed before it, so the record must
    // have its own layer back before the archive closes.
    backing->stack = real;
    CloseHSFile(file);
}

// Byte flips over both files' data and MD5 tables; the blocks of data.bin they hit.
struct Damage {
    Bytes archive;
    // A block counts as bad whether its data or its digest entry was hit, since either makes the
    // two disagree.
    std::set<std::uint32_t> badBlocks;
    bool wordsHit = false;
};

class Md5Damage : public Md5Blocks {
  protected:
    // The result depends only on the arguments: std::mt19937 yields the same sequence for a seed
    // on every platform, so a failing seed can be run again with the same damage.
    Damage Flip(int flips, unsigned seed) {
        Damage d{pristine_, {}, false};
        std::mt19937 random(seed);
        const auto [dataAt, dataLength] = AreaOf("data.bin");
        const auto [wordsAt, wordsLength] = AreaOf("words.txt");
        for (int i = 0; i < flips; ++i) {
            // Every fourth flip goes to words.txt, so fewer than four flips leave that file whole,
            // and eight flips give it two and data.bin six.
            const bool words = i % 4 == 3;
            const std::uint64_t at =
                words ? wordsAt + random() % wordsLength : dataAt + random() % dataLength;
            // The mask runs from 1 to 255 and is never zero, so each flip really changes its byte.
            d.archive[at] ^= static_cast<char>(1 + random() % 255);
            if (words) {
                d.wordsHit = true;
                continue;
            }
            const std::uint64_t rel = at - dataAt;
            // Maps a hit to its block. Offset 20000 lies in the data and gives 20000 / 16384 = 1;
            // offset 40033 lies in the table and gives 33 / 16 = 2.
            d.badBlocks.insert(
                static_cast<std::uint32_t>(rel < kDataSize ? rel / kBlock : (rel - kDataSize) / 16));
        }
        return d;
    }

    // Reads over data.bin: every read succeeds with the source's bytes unless
    // it touches a damaged block, when it fails after three failed validations.
    // Returns how many reads failed.
    int CheckReads(HSFILE file, const Damage& d, bool repairing, unsigned seed) {
        int failed = 0;
        std::mt19937 random(seed);
        const std::string& source = sources_["data.bin"];
        for (int i = 0; i < 40; ++i) {
            std::uint32_t offset = random() % kDataSize;
            // The count is at least 1 and at most what is left after the offset, so no read passes
            // the end. Every third read may be long and cross several blocks; the others stay
            // within 300 bytes.
            std::uint32_t count =
                1 + random() % std::min<std::uint32_t>(kDataSize - offset, i % 3 == 0 ? 40000 : 300);
            // The first read covers the whole file and so meets every damaged block. This
            // guarantees a failure when data.bin is damaged and repair is off, and a repair of
            // each bad block when it is on.
            if (i == 0) {
                offset = 0;
                count = kDataSize;
            }
            bool touchesBad = false;
            // The last block comes from the last byte read, not from the end offset. A read of
            // 16384 bytes at 0 ends at byte 16383 and touches only block 0; without the -1, block
            // 1 would be counted too.
            for (std::uint32_t b = offset / kBlock; b <= (offset + count - 1) / kBlock; ++b)
                touchesBad = touchesBad || d.badBlocks.count(b) != 0;
            std::string got(count, '\0');
            // Taken just before the read, so the messages of earlier reads are not counted with
            // this one's.
            const std::int32_t depth = TraceDepth();
            const bool ok = ReadAt(file, got.data(), offset, count);
            const std::vector<std::string> posts = PostedSince(depth);
            if (repairing || !touchesBad) {
                EXPECT_TRUE(ok) << offset << " " << count;
                EXPECT_EQ(got, source.substr(offset, count)) << offset << " " << count;
                continue;
            }
            EXPECT_FALSE(ok) << offset << " " << count;
            ++failed;
            // Three failures in total, even for a read over two damaged blocks: the read gives up
            // at the first block that fails its three attempts and does not go on to the next.
            EXPECT_EQ(CountContaining(posts, "1006 ValidateBlock - ValidateBlock fail"), 3) << offset;
            EXPECT_EQ(CountContaining(posts, "1006 ValidateRead - InitializeMD5Buffer fail"), 1) << offset;
            EXPECT_EQ(CountContaining(posts, "104 'HandleMD5BlockError' error handler disabled for"), 3);
            // Whatever reached the buffer, it was not handed out as the file's bytes.
        }
        return failed;
    }
};

// Each seed doubles as its number of flips, so the rounds go from one damaged spot to four. Only
// the fourth round has a flip for words.txt, which makes it the one where that file must fail.
TEST_F(Md5Damage, WithRepairOffDamagedReadsFailAndOthersRead) {
    SFileDisableRepair(true);
    int failed = 0;
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        // Few flips leave clean blocks beside the damaged ones.
        const Damage d = Flip(static_cast<int>(seed), seed);
        // With all three blocks damaged every read would fail, and the round would show nothing
        // about clean blocks read beside bad ones.
        ASSERT_LT(d.badBlocks.size(), 3u) << seed;
        const std::string path = dir_ / ("damaged" + std::to_string(seed) + ".dvx");
        ASSERT_TRUE(zn::test::WriteFile(path, d.archive));
        ScopedArchive archive;
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, kOpenLoadTables, archive.out()));
        HSFILE file = OpenIn(archive, "data.bin");
        ASSERT_NE(file, nullptr);
        failed += CheckReads(file, d, false, seed);
        CloseHSFile(file);
        ASSERT_NE(file = OpenIn(archive, "words.txt"), nullptr);
        std::vector<std::uint8_t> words;
        const bool read = ReadWhole(file, &words);
        // A read of the whole file touches every block, so a single hit anywhere in the data or
        // table of words.txt is enough to fail it.
        EXPECT_EQ(read, !d.wordsHit) << seed;
        if (read) {
            EXPECT_EQ(std::string(words.begin(), words.end()), sources_["words.txt"]);
        }
        CloseHSFile(file);
    }
    // Together the two bounds show that both outcomes occurred over the 160 reads of data.bin, so
    // the per-read checks were not all of one kind.
    EXPECT_GT(failed, 0);
    EXPECT_LT(failed, 4 * 40);
}

// Adds a local folder and a source folder holding the same archive name. Tests put damaged bytes
// in the local one, and repairs fetch from the undamaged source, with the repair log written to a
// third folder.
class Md5Repair : public Md5Damage {
  protected:
    void SetUp() override {
        Md5Damage::SetUp();
        // The / binds tighter than the +, so each path is complete before the quotes are joined
        // around it.
        ASSERT_EQ(std::system(
                      ("mkdir -p '" + dir_ / "local" + "' '" + dir_ / "source" + "' '" + dir_ / "logs" + "'")
                          .c_str()),
                  0);
        ASSERT_TRUE(zn::test::WriteFile(dir_ / "source/a.dvx", pristine_));
        // The option carries a pointer as an integer. It points into a member of the fixture, not
        // into a temporary, so the text stays in place for the whole test.
        Corvanth::Log::SetOption(0, Corvanth::Log::kBaseFolder,
                                 reinterpret_cast<std::uintptr_t>(logFolder_.c_str()));
        standin_ = std::make_unique<zn::test::StreamingStandin>(dir_ / "local", dir_ / "source");
        // The event list is shared by all tests of the program, so what earlier ones left has to
        // go.
        Events::seen.clear();
    }
    void TearDown() override {
        // The callbacks are removed first, so that nothing done during the rest of the teardown
        // can add events.
        SetRepairEventCallbacks(nullptr, nullptr, nullptr);
        standin_.reset();
        Corvanth::Log::CloseAllFiles(0);
        Md5Damage::TearDown();
    }
    // Replaces only the local copy and returns the path to open. The source copy stays as it is,
    // so it still holds the right bytes for a repair.
    std::string Stage(const Bytes& local) {
        EXPECT_TRUE(zn::test::WriteFile(dir_ / "local/a.dvx", local));
        return dir_ / "local/a.dvx";
    }
    // Closes the log files before reading, so call it after the archive work whose lines are
    // wanted.
    std::string RepairLogText() {
        Corvanth::Log::CloseAllFiles(0);
        return zn::test::ReadFile(logFolder_ + kRepairLogName);
    }

    // The trailing slash is needed, because the log's file name is appended directly to this
    // string.
    std::string logFolder_ = dir_ / "logs/";
    std::unique_ptr<zn::test::StreamingStandin> standin_;
};

// Runs the same reads as the repair-off test, now expecting all to succeed. Eight flips put six
// into data.bin and two into words.txt, so both files need repairs.
TEST_F(Md5Repair, DamagedBlocksAreFetchedAgainAndReadsReturnTheSource) {
    SetRepairEventCallbacks(Events::Corrupted, Events::Failed, Events::Repaired);
    for (unsigned seed : {4u, 5u}) {
        Events::seen.clear();
        const Damage d = Flip(8, seed);
        const std::string path = Stage(d.archive);
        ScopedArchive archive;
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, kOpenLoadTables, archive.out()));
        HSFILE file = OpenIn(archive, "data.bin");
        ASSERT_NE(file, nullptr);
        CheckReads(file, d, true, seed);
        CloseHSFile(file);
        // Each damaged block was repaired once, at the first read that met it.
        EXPECT_EQ(std::count_if(
                      Events::seen.begin(), Events::seen.end(),
                      [](const std::string& e) { return e.rfind("repaired MD5block_repaired ", 0) == 0; }),
                  static_cast<std::ptrdiff_t>(d.badBlocks.size()))
            << seed;
        ASSERT_NE(file = OpenIn(archive, "words.txt"), nullptr);
        std::vector<std::uint8_t> words;
        EXPECT_TRUE(ReadWhole(file, &words));
        EXPECT_EQ(std::string(words.begin(), words.end()), sources_["words.txt"]);
        CloseHSFile(file);
        // Closed by hand, ahead of the end of the scope, so that the next check can see that no
        // reference to the storage is left.
        archive.Close();
        EXPECT_EQ(standin_->StorageReferences(), 0);
    }
}

// Damages one block through its data and another through its digest, then follows both through the
// events, the posted messages, the log and the local file.
TEST_F(Md5Repair, LogAndEventsFollowTheDamage) {
    const std::uint64_t pos = entries_["data.bin"].position;
    Bytes damaged = pristine_;
    // Offset 16384 + 7 is in block 1. The next flip is the first byte of the third table entry, so
    // the data of block 2 is intact and only its digest is wrong.
    damaged[pos + kBlock + 7] ^= 1;          // data of block 1
    damaged[pos + kDataSize + 2 * 16] ^= 1;  // table entry of block 2
    const std::string path = Stage(damaged);
    SetRepairEventCallbacks(Events::Corrupted, Events::Failed, Events::Repaired);
    ScopedArchive archive;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, kOpenLoadTables, archive.out()));
    HSFILE file = OpenIn(archive, "data.bin");
    ASSERT_NE(file, nullptr);
    std::vector<std::uint8_t> bytes;
    const std::int32_t depth = TraceDepth();
    ASSERT_TRUE(ReadWhole(file, &bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), sources_["data.bin"]);
    // Copied to a string because the name is needed again for the log lines, after the archive has
    // been closed.
    const std::string archiveName = archive.get()->name;
    const std::string tag = "M-A-" + archiveName + ";F-data.bin;";
    EXPECT_EQ(Events::seen, (std::vector<std::string>{
                                "corrupted MD5block_corrupted 1 16384", "repaired " + tag + " 1 16384",
                                "repaired MD5block_repaired 1 16384", "corrupted MD5block_corrupted 2 7232",
                                "repaired " + tag + " 2 7232", "repaired MD5block_repaired 2 7232"}));
    const std::vector<std::string> posts = PostedSince(depth);
    // The numbers are the block, its length and the attempt. The last one is 1 here, where the
    // repair worked, and 0 in the test below where every fetch brings wrong bytes. Block 2 has
    // length 40000 - 32768 = 7232.
    EXPECT_TRUE(Contains(posts, "1006 ValidateBlock - ValidateBlock fail 1 16384 1 1"));
    EXPECT_TRUE(Contains(posts, "1006 ValidateBlock - ValidateBlock fail 2 7232 1 1"));
    CloseHSFile(file);
    EXPECT_EQ(zn::test::ReadFile(path), pristine_);  // the local copy was fetched again
    archive.Close();
    const std::string log = RepairLogText();
    const std::string logName = archiveName + " # data.bin";
    // Offsets in the log count from the start of the file's data. The digest of block 1 is at
    // 40000 + 16 = 40016 and that of block 2 at 40000 + 32 = 40032.
    for (const std::string& line :
         {"Detected corruption in " + logName + " for MD5 block #1, amount = 16384\n",
          "Succeeded to mark data (file = " + logName + ", offset = 16384, length = 16384) remote \n",
          "Succeeded to re-read data (file = " + logName + ", offset = 16384, length = 16384)\n",
          "Succeeded to re-read MD5 (file = " + logName + ", offset = 40016, length = 16)\n",
          "Detected corruption in " + logName + " for MD5 block #2, amount = 7232\n",
          "Succeeded to re-read MD5 (file = " + logName + ", offset = 40032, length = 16)\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// Covers two ways for a repair to fail: the fetch works but brings bytes that still do not match,
// and the fetch itself fails. Both use up three attempts before the read gives up.
TEST_F(Md5Repair, FailedFetchFailsTheReadAfterThreeAttempts) {
    const std::uint64_t pos = entries_["data.bin"].position;
    Bytes damaged = pristine_;
    damaged[pos + 3] ^= 1;
    // The source is damaged too: every fetch brings the same wrong bytes.
    ASSERT_TRUE(zn::test::WriteFile(dir_ / "source/a.dvx", damaged));
    const std::string path = Stage(damaged);
    SetRepairEventCallbacks(Events::Corrupted, Events::Failed, Events::Repaired);
    ScopedArchive archive;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, kOpenLoadTables, archive.out()));
    HSFILE file = OpenIn(archive, "data.bin");
    ASSERT_NE(file, nullptr);
    char got[10];
    const std::int32_t depth = TraceDepth();
    // Ten bytes are asked for, yet the messages name 16384, since a block can only be checked
    // against its digest as a whole.
    EXPECT_FALSE(ReadAt(file, got, 0, sizeof got));
    const std::vector<std::string> posts = PostedSince(depth);
    for (int attempt = 1; attempt <= 3; ++attempt)
        EXPECT_TRUE(Contains(
            posts, "1006 ValidateBlock - ValidateBlock fail 0 16384 " + std::to_string(attempt) + " 0"));
    EXPECT_EQ(std::count(Events::seen.begin(), Events::seen.end(), "corrupted MD5block_corrupted 0 16384"),
              3);
    CloseHSFile(file);

    // Downloads that fail: the data re-read fails and says so.
    ASSERT_NE(file = OpenIn(archive, "data.bin"), nullptr);
    // Switched on after the file is open, so that only the read below meets failing downloads.
    standin_->FailDownloads(true);
    Events::seen.clear();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ReadAt(file, got, 0, sizeof got));
    testing::internal::GetCapturedStderr();
    standin_->FailDownloads(false);
    const std::string tag = "M-A-" + std::string(archive.get()->name) + ";F-data.bin;";
    EXPECT_EQ(
        std::count(Events::seen.begin(), Events::seen.end(), "failed " + tag + " 0 16384 read_data_error"),
        3);
    CloseHSFile(file);
}

// The staged archive is intact and wholly local. A repair that did anything would either mark part
// of it remote or download, so the range check and the download count together show that nothing
// was touched.
TEST_F(Md5Repair, RepairFileLeavesArchivesWithMd5BlocksAlone) {
    const std::string path = Stage(pristine_);
    ScopedArchive archive;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, kOpenLoadTables, archive.out()));
    HSFILE file = OpenIn(archive, "words.txt");
    ASSERT_NE(file, nullptr);
    // Makes sure that the repairing handler is in place; with the plain one, the refusal below
    // would prove nothing about MD5 blocks.
    ASSERT_NE(dynamic_cast<DvxRepairOnDemandErrorHandler*>(file->record->errorHandler), nullptr);
    std::string buffer(100, '\0');
    const int downloads = standin_->Downloads();
    EXPECT_FALSE(RepairFile(file->record, buffer.data(), 0, 100));
    EXPECT_FALSE(file->record->errorHandler->HandleInitSectorTableError(file->record, buffer.data(), 0, 100));
    EXPECT_TRUE(standin_->IsRangeLocal("a.dvx", 0, pristine_.size()));
    EXPECT_EQ(standin_->Downloads(), downloads);
    CloseHSFile(file);
}

// Reopening works by marking the stored bytes remote, so the next read has to fetch them. The
// later parts go through the conditions that refuse it: an incomplete patch chain, repair switched
// off, and an archive that is not streamed.
TEST_F(Md5Repair, ReopenRepairedFileMarksTheStoredBytesRemote) {
    const std::string path = Stage(pristine_);
    ScopedArchive archive;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, kOpenLoadTables, archive.out()));
    HSFILE file = OpenIn(archive, "data.bin");
    ASSERT_NE(file, nullptr);
    const std::uint64_t pos = entries_["data.bin"].position;
    EXPECT_TRUE(ReopenRepairedFile(file));
    EXPECT_EQ(file->record->repaired, 1);
    EXPECT_FALSE(standin_->IsRangeLocal("a.dvx", pos, 1));
    EXPECT_FALSE(standin_->IsRangeLocal("a.dvx", pos + kDataSize + 47, 1));  // the MD5 table too
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(ReadWhole(file, &bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), sources_["data.bin"]);

    // The field is set by hand to bring about the refusal, then put back so that the next one can
    // only come from the repair switch.
    file->record->patchChainComplete = 0;
    EXPECT_FALSE(ReopenRepairedFile(file));
    file->record->patchChainComplete = 1;
    SFileDisableRepair(true);
    EXPECT_FALSE(ReopenRepairedFile(file));
    SFileDisableRepair(false);
    CloseHSFile(file);
    archive.Close();

    // Not streamed: nothing to mark, and no archive can be purged yet.
    ScopedArchive plain;
    // This copy lies outside the local folder served by standin_, which is what makes it a plain
    // archive here.
    ASSERT_TRUE(SFileOpenArchive((dir_ / "pristine.dvx").c_str(), 0, kOpenLoadTables, plain.out()));
    ASSERT_NE(file = OpenIn(plain, "data.bin"), nullptr);
    EXPECT_FALSE(RepairFromStorage(file));
    EXPECT_FALSE(PurgeFromCache(file));
    EXPECT_FALSE(ReopenRepairedFile(file));
    CloseHSFile(file);
    plain.Close();

    const std::string log = RepairLogText();
    // The log gives the length of the data alone, 40000, although the 48 bytes of the table were
    // marked remote as well.
    EXPECT_NE(log.find("Repair of data.bin: success, " + std::to_string(pos) + ", 40000\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Repair of data.bin: failed due to incomplete patch chain.\n"), std::string::npos)
        << log;
}

TEST_F(Md5Blocks, PlainHandlerSlotsSayTheyAreDisabled) {
    // Switched off before the file is opened, so that the record gets the plain handler the test
    // is about.
    SFileDisableRepair(true);
    ScopedArchive archive;
    ASSERT_TRUE(SFileOpenArchive((dir_ / "pristine.dvx").c_str(), 0, kOpenLoadTables, archive.out()));
    HSFILE file = OpenIn(archive, "data.bin");
    ASSERT_NE(file, nullptr);
    ArchiveFileRecord* r = file->record;
    DvxErrorHandler* h = r->errorHandler;
    // typeid demands exactly the base class, where a dynamic_cast would also accept the handlers
    // derived from it.
    ASSERT_EQ(typeid(*h), typeid(DvxErrorHandler));
    std::uint8_t buffer[16] = {};
    const std::string logName = std::string(archive.get()->name) + " # data.bin";
    const std::pair<const char*, std::function<bool()>> slots[] = {
        {"HandleInitSectorTableError", [&] { return h->HandleInitSectorTableError(r, buffer, 0, 16); }},
        {"HandleReadChecksumError", [&] { return h->HandleReadChecksumError(r); }},
        {"HandleReadDVXFileError", [&] { return h->HandleReadDVXFileError(r, buffer, 0, 16); }},
        {"HandleWriteFileError", [&] { return h->HandleWriteFileError(r, buffer, 0); }},
        {"HandleMD5BlockError", [&] { return h->HandleMD5BlockError(r, buffer, 16, 0, 16, 16, buffer); }},
        {"HandleNonStreamableFileError", [&] { return h->HandleNonStreamableFileError(r, buffer, 0, 16); }},
    };
    // Calls each slot on its own and compares the whole list of new messages, so an extra message
    // fails the test just like a missing one.
    for (const auto& [operation, call] : slots) {
        const std::int32_t depth = TraceDepth();
        EXPECT_FALSE(call());
        EXPECT_EQ(PostedSince(depth),
                  (std::vector<std::string>{"104 '" + std::string(operation) +
                                            "' error handler disabled for '" + logName + "'."}));
    }
    EXPECT_FALSE(h->HandleSectorError(3));
    std::vector<std::uint32_t> sectors;
    EXPECT_FALSE(h->GetDamagedSectors(&sectors));
    CloseHSFile(file);
}

TEST_F(Md5Blocks, StandaloneHandlerCollectsDamagedSectorsInOrder) {
    ScopedArchive archive;
    ASSERT_TRUE(SFileOpenArchive((dir_ / "pristine.dvx").c_str(), 0, kOpenLoadTables, archive.out()));
    HSFILE file = nullptr;
    // The standalone handler is asked for by a flag at open time. Unlike the plain handler, it
    // accepts sector errors and keeps their numbers for later.
    ASSERT_EQ(SFileOpenFileEx(archive.handle(), "words.txt", nullptr, System_Dunvex::kRequestStandaloneRepair,
                              &file, nullptr, -1),
              kFileOpenedFromArchive);
    DvxErrorHandler* h = file->record->errorHandler;
    ASSERT_NE(dynamic_cast<DvxStandaloneRepairErrorHandler*>(h), nullptr);
    EXPECT_TRUE(h->HandleSectorError(5));
    EXPECT_TRUE(h->HandleSectorError(9));
    std::vector<std::uint32_t> sectors;
    EXPECT_TRUE(h->GetDamagedSectors(&sectors));
    EXPECT_EQ(sectors, (std::vector<std::uint32_t>{5, 9}));
    CloseHSFile(file);
}

TEST_F(Md5Blocks, RepairsOutsideStreamingFailAndSaySo) {
    ScopedArchive archive;
    ASSERT_TRUE(SFileOpenArchive((dir_ / "pristine.dvx").c_str(), 0, kOpenLoadTables, archive.out()));
    HSFILE file = OpenIn(archive, "data.bin");
    ASSERT_NE(file, nullptr);
    ArchiveFileRecord* m = Md5RecordOf(file);
    const std::string logName = std::string(archive.get()->name) + " # data.bin";
    // The callbacks are on although nothing gets repaired: damage and failures are reported as
    // events even when the repair cannot go ahead, and the list is checked at the end.
    SetRepairEventCallbacks(Events::Corrupted, Events::Failed, Events::Repaired);
    Events::seen.clear();
    std::int32_t depth = TraceDepth();
    EXPECT_FALSE(MarkOffsetRemote(m, 5, 10));
    EXPECT_EQ(PostedSince(depth),
              (std::vector<std::string>{"1006 MarkOffsetRemote -  Failed to mark data (file = " + logName +
                                        ", offset = 5, length = 10) remote"}));
    ArchiveFileRecord bare{};
    EXPECT_FALSE(MarkOffsetRemote(&bare, 5, 10));  // no IO handler: silent

    // Not repairable: the MD5 block repair stops after reporting the damage.
    std::uint8_t block[16] = {}, entry[16] = {};
    depth = TraceDepth();
    // The event reports block 1 with the amount 16 passed here. Nothing is posted, so the event is
    // the only trace of this call.
    EXPECT_FALSE(RepairMD5Block(m, block, kDataSize, 1, kBlock, 16, entry));
    EXPECT_TRUE(PostedSince(depth).empty());

    // Archives cannot remove files yet: a cache-file repair fails at the removal.
    char buffer[10];
    depth = TraceDepth();
    EXPECT_FALSE(RepairCacheFile(buffer, file->record, 0, sizeof buffer));
    EXPECT_EQ(PostedSince(depth),
              (std::vector<std::string>{"1006 RepairCacheFile -  Error in deleting data.bin"}));
    char wav[] = "speech\\line.WAV";
    // The bare record gets a different message from the one for data.bin, and no failed event: the
    // list at the end has only the one for data.bin.
    bare.name = wav;
    depth = TraceDepth();
    EXPECT_FALSE(RepairCacheFile(buffer, &bare, 0, sizeof buffer));
    EXPECT_EQ(PostedSince(depth),
              (std::vector<std::string>{"1006 RepairCacheFile -  Failed to delete speech\\line.WAV"}));
    EXPECT_FALSE(PurgeFromCache(file));  // neither writable nor a cache archive
    // The base fixture's TearDown leaves the callbacks alone, so this test has to remove them
    // itself.
    SetRepairEventCallbacks(nullptr, nullptr, nullptr);
    EXPECT_EQ(Events::seen, (std::vector<std::string>{"corrupted MD5block_corrupted 1 16",
                                                      "failed A-" + std::string(archive.get()->name) +
                                                          ";F-data.bin; 0 10 delete_file_error"}));
    CloseHSFile(file);
}

// --- the layer's writes, over a scratch file -------------------------------------------

class Md5Writes : public ::testing::Test {
  protected:
    static constexpr std::uint64_t kBase = 1000;
    void SetUp() override {
        ASSERT_TRUE(zn::test::WriteFile(path_, std::string(kBase, 'h')));
        scratch_ = OpenArchiveFile(path_.c_str(), kArchiveFileWritable, path_.c_str());
        ASSERT_NE(scratch_, nullptr);
        file_ = AllocateBareFileRecord();
        Corvanth::Util::StrCopy(name_, "scratch.bin", sizeof name_);
        file_->name = name_;
    }
    void TearDown() override {
        // A test that closes the scratch file itself must set the pointer to null, or it would be
        // closed a second time here.
        if (scratch_ != nullptr)
            CloseHSFile(scratch_);
        FreeArchiveFileRecord(file_);
    }
    // Takes an offset within the data and adds kBase, then runs the request through the layers of
    // the given record. Writing to scratch_->record instead would bypass the digests.
    bool Write(ArchiveFileRecord* m, const std::string& data, std::uint64_t offset) {
        System_Dunvex::IOParams p = MakeIORequest(System_Dunvex::IOOp::kWrite, m);
        p.buffer = const_cast<char*>(data.data());
        p.offset = static_cast<std::int64_t>(kBase + offset);
        p.count = static_cast<std::uint32_t>(data.size());
        return RunIO(m, &p);
    }

    zn::test::TempDir dir_;
    std::string path_ = dir_ / "scratch.dvx";
    HSFILE scratch_ = nullptr;
    ArchiveFileRecord* file_ = nullptr;
    // Storage for the record's name, which points straight at this array, so it must live as long
    // as file_.
    char name_[32];
};

// Writes 20000 bytes twice, then 100 bytes at 50000, leaving a gap from 40000. The second write
// starts 3616 bytes into block 1, so that block's digest has to cover bytes from two writes.
TEST_F(Md5Writes, GapIsZeroFilledAndCloseWritesTheDigests) {
    ArchiveFileRecord* m =
        CreateMD5Record(file_, scratch_->record, kBase, kBlock, System_Dunvex::kRequestWrite, false);
    ASSERT_NE(m, nullptr);
    const std::string first = zn::test::RandomBytes(kDataSize, 1);
    ASSERT_TRUE(Write(m, first.substr(0, 20000), 0));
    ASSERT_TRUE(Write(m, first.substr(20000), 20000));  // head partial, ends in the last block
    const System_Dunvex::IOLayer* real = scratch_->record->stack;
    // Attached only now, so the list holds nothing but the requests of the write across the gap.
    SpyLayer spy(real);
    spy.Attach(scratch_->record);
    const std::string last = zn::test::RandomBytes(100, 2);
    ASSERT_TRUE(Write(m, last, 50000));
    std::uint64_t zeros = 0;
    std::vector<SeenRequest> writes;
    for (const SeenRequest& r : spy.Requests())
        if (r.op == System_Dunvex::IOOp::kWrite)
            writes.push_back(r);
    ASSERT_GE(writes.size(), 2u);
    // All writes except the last must be filler: no longer than a block, starting at 40000 and
    // each beginning where the one before ended. They add up to 50000 - 40000 = 10000.
    for (std::size_t i = 0; i + 1 < writes.size(); ++i) {
        EXPECT_LE(writes[i].count, kBlock);
        EXPECT_EQ(writes[i].offset, static_cast<std::int64_t>(kBase + kDataSize + zeros));
        zeros += writes[i].count;
    }
    EXPECT_EQ(zeros, 10000u);
    EXPECT_EQ(writes.back().offset, static_cast<std::int64_t>(kBase + 50000));
    EXPECT_EQ(writes.back().count, 100u);
    // Put back before the release, so the table written on close goes straight to the file.
    scratch_->record->stack = real;
    EXPECT_EQ(Md5StateOf(m)->writtenEnd, 50100u);
    ReleaseArchiveFileRecord(m);  // Close writes the table behind the data
    // Closed before the file is read back, and only after the MD5 record, which still writes
    // through it when released.
    CloseHSFile(scratch_);
    scratch_ = nullptr;

    const std::string disk = zn::test::ReadFile(path_);
    const std::string data = first + std::string(10000, '\0') + last;
    // 50100 bytes start four blocks, the last with 50100 - 49152 = 948 bytes, so 64 bytes of table
    // follow. substr stops at the end of the data, which gives the short block its right digest
    // below.
    ASSERT_EQ(disk.size(), kBase + 50100 + 4 * 16);
    EXPECT_EQ(disk.substr(kBase, 50100), data);
    for (std::uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(disk.substr(kBase + 50100 + 16 * i, 16), Md5Of(data.substr(i * kBlock, kBlock))) << i;
}

// Opened for writing, the record starts with a zeroed table and does not load the one on disk. A
// zero entry means not yet written and passes any block; writing a block fills its entry, and from
// then on the check is strict.
TEST_F(Md5Writes, UnwrittenEntriesAcceptAnyBlock) {
    ASSERT_TRUE(zn::test::WriteFile(path_, std::string(kBase, 'h') + zn::test::RandomBytes(kDataSize, 3) +
                                               std::string(48, '\x5a')));  // a table that matches nothing
    // The handle from SetUp was opened on the 1000-byte file, so the file is opened anew now that
    // it has 41048 bytes.
    CloseHSFile(scratch_);
    scratch_ = OpenArchiveFile(path_.c_str(), kArchiveFileWritable, path_.c_str());
    ASSERT_NE(scratch_, nullptr);
    // Has to be set before the record is created, since the table's size comes from it: 40000
    // bytes make three entries of 16.
    file_->entry.storedSize = kDataSize;
    ArchiveFileRecord* m =
        CreateMD5Record(file_, scratch_->record, kBase, kBlock, System_Dunvex::kRequestWrite, false);
    ASSERT_NE(m, nullptr);
    Md5BlockState* state = Md5StateOf(m);
    ASSERT_EQ(state->table, std::vector<std::uint8_t>(48, 0));
    std::string block(kBlock, 'q');
    // Starts as true so that the check below shows ValidateBlock setting it, not just leaving it
    // alone.
    bool repaired = true;
    EXPECT_TRUE(ValidateBlock(state, reinterpret_cast<std::uint8_t*>(block.data()), 1, kBlock, &repaired));
    EXPECT_FALSE(repaired);
    std::string got(300, '\0');
    std::uint32_t count = 0;
    // Runs from 16300 to 16600, across the border of blocks 0 and 1, both still without a digest.
    EXPECT_TRUE(ReadFileRecordAt(m, got.data(), kBase + 16300, 300, &count));
    // Once written, an entry holds: other bytes than those fail.
    ASSERT_TRUE(Write(m, block, 0));
    EXPECT_TRUE(ValidateBlock(state, reinterpret_cast<std::uint8_t*>(block.data()), 0, kBlock, &repaired));
    block[5] ^= 1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ValidateBlock(state, reinterpret_cast<std::uint8_t*>(block.data()), 0, kBlock, &repaired));
    testing::internal::GetCapturedStderr();
    ReleaseArchiveFileRecord(m);
}

// Both refused sizes would fit an unsigned 32-bit count, but the limit is that of a signed one.
// The largest accepted size is 0x7FFFFFFF, whose last block is one byte short, which still makes
// 2^31 / 2^14 = 131072 blocks.
TEST_F(Md5Writes, DataOf2GiBOrMoreIsRefused) {
    for (std::uint64_t size : {0x80000000ull, 3ull << 30}) {
        file_->entry.storedSize = size;
        file_->entry.fileSize = size;
        EXPECT_EQ(CreateMD5Record(file_, scratch_->record, kBase, kBlock, 0, false), nullptr) << size;
    }
    file_->entry.storedSize = 0x7FFFFFFF;
    // The scratch file holds only its 1000 filler bytes, so creating the record depends on the
    // size in the entry, not on the data being there.
    ArchiveFileRecord* m = CreateMD5Record(file_, scratch_->record, kBase, kBlock, 0, false);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Md5StateOf(m)->blockCount, 131072u);
    ReleaseArchiveFileRecord(m);
}

TEST_F(Md5Blocks, EntryClaiming3GiBFailsToOpenCleanly) {
    ScopedArchive archive;
    ASSERT_TRUE(SFileOpenArchive((dir_ / "pristine.dvx").c_str(), 0, kOpenLoadTables, archive.out()));
    FileBlockEntry entry = entries_["data.bin"];
    // Only the sizes are changed, in a copy of a valid entry, so the size is what makes the open
    // fail. 3 << 30 is the 3221225472 named in the message.
    entry.storedSize = entry.fileSize = 3ull << 30;
    const std::int32_t depth = TraceDepth();
    EXPECT_EQ(OpenArchivedFile("data.bin", archive.handle(), archive.get(), entry, 0, 0), nullptr);
    EXPECT_TRUE(Contains(PostedSince(depth),
                         "1006 AttachMD5Record - data of 3221225472 bytes is beyond MD5 blocks (data.bin)"));
    // The failed open gave its archive references back: the archive still closes and frees.
}

}  // namespace
}  // namespace zn::archive_test
