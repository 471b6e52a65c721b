// Repair of damaged streamed bytes while an archive opens, against the
// streaming stand-in: the damaged local copy is fixed from the pristine source
// as a download would, the repair log tells what happened, and streamed opens
// that find their bytes missing fail the way the streaming layer reports.
#include <gtest/gtest.h>

#include <cstdlib>

#include "archive/Repair.h"
#include "archive/StreamingSeam.h"
#include "archive/TableLoading.h"
#include "archive/tests/OpenFixtures.h"
#include "archive/tests/support/RepairEvents.h"
#include "core/log/CoreLog.h"
#include "tools/streaming-standin/StreamingStandin.h"

namespace zn::archive_test {
namespace {

// Both names are looked up after the opens that should succeed, so a table that loaded wrongly
// shows as a missing name rather than as a passing open.
const std::vector<std::string> kNames = {"readme.txt", "data\\words.txt"};

class ArchiveRepair : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { templates_ = new zn::test::TempDir; }
    // The templates are built by the first test rather than by the suite's
    // set-up: a failure there would mark every test skipped, not failed.
    static void BuildTemplates() {
        // A stored file between the header and the tables puts them past the first chunks.
        std::string files = FilesJson(kNames);
        // The list is a JSON array, so inserting before its last character puts the new entry
        // inside the closing bracket, and the leading comma separates it from the names before it.
        files.insert(files.size() - 1,
                     ",{\"name\":\"big.bin\",\"content\":{\"random\":20000,\"seed\":\"b\"},"
                     "\"codec\":null}");
        // The two archives differ in the stub alone: without it the header stands at 0, with it at
        // 4096, which is the offset the stub tests pass to FlipHashTableByte.
        const std::vector<std::string> built =
            CachedArchives({"{\"version\":3,\"md5_chunk\":4096,\"files\":" + files + "}",
                            "{\"version\":3,\"md5_chunk\":4096,\"stub\":4096,\"files\":" + files + "}"});
        ASSERT_EQ(built.size(), 2u);
        ASSERT_EQ(std::system(("cp '" + built[0] + "' '" + Template("md5") + "' && cp '" + built[1] + "' '" +
                               Template("stub_md5") + "'")
                                  .c_str()),
                  0);
    }
    static void TearDownTestSuite() {
        delete templates_;
        templates_ = nullptr;
    }
    static std::string Template(const std::string& name) { return *templates_ / (name + ".dvx"); }

    void SetUp() override {
        // An assertion inside BuildTemplates returns from that function alone, so success is read
        // from HasFatalFailure. After a failure the flag stays false, and the next test builds
        // again instead of running without templates.
        if (!templatesBuilt_) {
            BuildTemplates();
            templatesBuilt_ = !HasFatalFailure();
        }
        ASSERT_TRUE(templatesBuilt_) << "the template archives were not built";
        // The slash binds tighter than the plus, so dir_ / "local" becomes a full path before the
        // command is joined together.
        ASSERT_EQ(std::system(
                      ("mkdir -p '" + dir_ / "local" + "' '" + dir_ / "source" + "' '" + dir_ / "logs" + "'")
                          .c_str()),
                  0);
        // The option value travels as an integer, hence the cast of the pointer. The folder ends
        // in a slash because RepairLogText appends the file name directly.
        Corvanth::Log::SetOption(0, Corvanth::Log::kBaseFolder,
                                 reinterpret_cast<std::uintptr_t>(logFolder_.c_str()));
        // The switch takes no archive, so it would carry over from a test that disabled repair; it
        // is put back both before and after a test.
        SFileDisableRepair(false);
        standin_ = std::make_unique<zn::test::StreamingStandin>(dir_ / "local", dir_ / "source");
    }
    void TearDown() override {
        standin_.reset();
        Corvanth::Log::CloseAllFiles(0);
        SFileDisableRepair(false);
    }

    // Puts the template into the source and a copy damaged by `damage` into the
    // local root; returns the local path.
    std::string Stage(const std::string& name, const std::function<void(Bytes&)>& damage) {
        // The undamaged bytes stay in pristine_ so that a test can compare the local file with
        // them after the open. Damage goes into the copy, and the source keeps good bytes to
        // repair from. EXPECT is used because ASSERT cannot stand in a function that returns a
        // value.
        pristine_ = zn::test::ReadFile(Template(name));
        Bytes local = pristine_;
        damage(local);
        EXPECT_TRUE(zn::test::WriteFile(dir_ / ("source/" + name + ".dvx"), pristine_));
        EXPECT_TRUE(zn::test::WriteFile(dir_ / ("local/" + name + ".dvx"), local));
        return dir_ / ("local/" + name + ".dvx");
    }
    std::string RepairLogText() {
        // The log is closed before it is read, so the text comes from a finished file and not from
        // one still open for writing.
        Corvanth::Log::CloseAllFiles(0);
        return zn::test::ReadFile(logFolder_ + kRepairLogName);
    }

    // This must be declared before logFolder_, whose initialiser uses it, and it is therefore also
    // destroyed after it.
    zn::test::TempDir dir_;
    std::string logFolder_ = dir_ / "logs/";
    std::unique_ptr<zn::test::StreamingStandin> standin_;
    Bytes pristine_;
    static zn::test::TempDir* templates_;
    static inline bool templatesBuilt_ = false;
};

zn::test::TempDir* ArchiveRepair::templates_ = nullptr;

void FlipHeaderByte(Bytes& b) {
    b[0x30] ^= 0x40;  // inside the 64-bit archive size: only the MD5 notices
}

// The hash table of the archive whose header is at `offset`.
std::function<void(Bytes&)> FlipHashTableByte(std::size_t offset) {
    // The table position is stored relative to the header, so the offset is added twice: once to
    // find the field and once to find the table. With offset 4096 the field is read at 4112, and
    // the sixth byte of the table changes in its lowest bit.
    return [offset](Bytes& b) { b[offset + Get32(b, offset + 0x10) + 5] ^= 1; };
}

TEST_F(ArchiveRepair, DamagedHeaderIsFetchedAgainDuringTheOpen) {
    const std::string path = Stage("md5", FlipHeaderByte);
    ScopedArchive archive;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, kOpenLoadTables, archive.out()));
    EXPECT_EQ(archive.get()->archiveOffset, 0u);
    for (const std::string& name : kNames)
        EXPECT_TRUE(Finds(archive.handle(), name));
    // The compared 208 bytes take in the damaged byte at 0x30, which is 48, so equality shows that
    // the repair reached the file on disk and not just the copy in memory.
    EXPECT_EQ(zn::test::ReadFile(path).substr(0, 208), pristine_.substr(0, 208));
    EXPECT_GT(standin_->Downloads(), 0);
    const std::string log = RepairLogText();
    EXPECT_NE(log.find("Detected Dunvex v3 header error: file = " + path + ", offset = 0, length = "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Successfully re-read and verify the bad dvx header: file = " + path),
              std::string::npos)
        << log;
    // The close is explicit because the reference count has to be checked while the test still
    // runs; the destructor would come after the last assertion.
    archive.Close();
    EXPECT_EQ(standin_->StorageReferences(), 0);
}

TEST_F(ArchiveRepair, DamagedHashTableIsFetchedAgainDuringTheOpen) {
    const std::string path = Stage("stub_md5", FlipHashTableByte(4096));
    ScopedArchive archive;
    // The depth is taken before the open, so PostedSince gives just the errors this open added,
    // here for the failure message.
    const std::int32_t depth = TraceDepth();
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, kOpenLoadTables, archive.out()))
        << testing::PrintToString(PostedSince(depth)) << RepairLogText();
    EXPECT_EQ(archive.get()->archiveOffset, 4096u);
    for (const std::string& name : kNames)
        EXPECT_TRUE(Finds(archive.handle(), name));
    // The whole file is compared, which also shows that writing the fetched section back disturbed
    // nothing around it.
    EXPECT_EQ(zn::test::ReadFile(path), pristine_);
    const std::string log = RepairLogText();
    EXPECT_NE(log.find("Detected Dunvex B/H table error: file = " + path), std::string::npos) << log;
    EXPECT_NE(log.find("Detected bad section: file = " + path), std::string::npos) << log;
    EXPECT_NE(log.find("Successfully re-read and verify the bad section: file = " + path), std::string::npos)
        << log;
}

TEST_F(ArchiveRepair, HeaderThatMustStandAtTheStartIsFetchedAgainOnce) {
    const std::string path = Stage("md5", [](Bytes& b) { b[0] ^= 0x20; });  // no magic at all
    ScopedArchive archive;
    // With kOpenNoSearch the header has to stand at offset 0, so missing magic there counts as
    // damage to repair and not as a reason to look further on.
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, kOpenNoSearch | kOpenLoadTables, archive.out()));
    EXPECT_EQ(zn::test::ReadFile(path), pristine_);
    const std::string log = RepairLogText();
    EXPECT_NE(log.find("Detected Dunvex header error: file = " + path + ", offset = 0, length = "),
              std::string::npos)
        << log;

    // Damage the source as well: the one repair fetches damaged bytes again and the open gives up.
    Bytes damaged = pristine_;
    damaged[0] ^= 0x20;
    ASSERT_TRUE(zn::test::WriteFile(dir_ / "source/md5.dvx", damaged));
    // The first open left good bytes in the local file. Marking them as absent forces a download
    // from the damaged source; otherwise the second open would succeed without one.
    standin_->SetRangeLocal("md5.dvx", 0, 4096, false);
    ScopedArchive again;
    EXPECT_FALSE(SFileOpenArchive(path.c_str(), 0, kOpenNoSearch, again.out()));
    EXPECT_EQ(SFileGetLastError(), kErrorNotArchive);
}

TEST_F(ArchiveRepair, WithRepairDisabledTheHeaderIsSkippedAndTablesFail) {
    SFileDisableRepair(true);
    const std::string header = Stage("md5", FlipHeaderByte);
    ScopedArchive skipped;
    // Without repair the damaged header is passed over and the search finds no other, so the error
    // says that this is no archive. The damaged table below gives a different code because its
    // header was accepted.
    EXPECT_FALSE(SFileOpenArchive(header.c_str(), 0, 0, skipped.out()));
    EXPECT_EQ(SFileGetLastError(), kErrorNotArchive);

    const std::string table = Stage("stub_md5", FlipHashTableByte(4096));
    ScopedArchive failed;
    // Whatever the failing table load prints is captured and dropped. The capture has to be ended
    // by GetCapturedStderr before another one may start.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(SFileOpenArchive(table.c_str(), 0, kOpenLoadTables, failed.out()));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(SFileGetLastError(), kErrorInitTables);
    EXPECT_EQ(standin_->Downloads(), 0);
}

TEST_F(ArchiveRepair, StreamedOpenRefusesAHeaderWindowThatIsNotLocal) {
    const std::string path = Stage("md5", [](Bytes&) {});
    standin_->SetRangeLocal("md5.dvx", 0, 4096, false);
    ScopedArchive archive;
    const std::int32_t depth = TraceDepth();
    // kOpenCheckLocality turns absent bytes into a refusal: nothing is downloaded, although the
    // source holds them. Without the flag the same state leads to a download, as
    // FailedDownloadOfTheHeaderIsAnHttpError shows.
    EXPECT_FALSE(SFileOpenArchive(path.c_str(), 0, kOpenCheckLocality, archive.out()));
    EXPECT_EQ(SFileGetLastError(), kErrorNotLocal);
    EXPECT_TRUE(Contains(PostedSince(depth), "2100 OpenArchive - not local"));
    EXPECT_EQ(standin_->Downloads(), 0);
}

TEST_F(ArchiveRepair, StreamedOpenLeavesEmptyTablesWhenTheyAreNotLocal) {
    const std::string path = Stage("md5", [](Bytes&) {});
    // The header is at 0, so the field at 0x10 is already a file offset. Sixteen absent bytes are
    // enough to make the table count as not local, while the header itself can still be read.
    standin_->SetRangeLocal("md5.dvx", Get32(pristine_, 0x10), 16, false);
    {
        ScopedArchive archive;
        // Without kOpenLoadTables the tables wait for the first lookup, so their absence does not
        // stop this open.
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, kOpenCheckLocality, archive.out()));
        EXPECT_EQ(archive.get()->openFlags & kOpenCheckLocality, 0u);
        // The open drops the flag once it succeeded; put back, the first lookup checks too.
        archive.get()->openFlags |= kOpenCheckLocality;
        const std::int32_t depth = TraceDepth();
        EXPECT_FALSE(Finds(archive.handle(), "readme.txt"));
        EXPECT_TRUE(Contains(PostedSince(depth), "2100 InitializeTables - not local"));
        // The tables count as loaded although they are empty, so the lookup simply misses.
        EXPECT_TRUE(archive.get()->tablesLoaded.load());
        EXPECT_EQ(BlockEntryCount(archive.get()), 0u);
    }
    ScopedArchive loading;
    const std::int32_t depth = TraceDepth();
    // Here the tables are loaded within the open, so the same absence makes it fail, with
    // kErrorInitTables and not kErrorNotLocal.
    EXPECT_FALSE(SFileOpenArchive(path.c_str(), 0, kOpenCheckLocality | kOpenLoadTables, loading.out()));
    EXPECT_EQ(SFileGetLastError(), kErrorInitTables);
    const std::vector<std::string> posts = PostedSince(depth);
    EXPECT_TRUE(Contains(posts, "2100 InitializeTables - not local"));
    EXPECT_TRUE(Contains(posts, "2200 OpenArchive - INIT TABLE ERROR - " + path));
    EXPECT_EQ(standin_->Downloads(), 0);
}

TEST_F(ArchiveRepair, StreamedOpenRepairsNothing) {
    const std::string path = Stage("stub_md5", FlipHashTableByte(4096));
    ScopedArchive archive;
    testing::internal::CaptureStderr();
    // The damaged table is present locally, so the locality check has nothing to object to. Repair
    // is enabled by SetUp, yet the flag keeps the open from using it, and the damage is still in
    // the file afterwards.
    EXPECT_FALSE(SFileOpenArchive(path.c_str(), 0, kOpenCheckLocality | kOpenLoadTables, archive.out()));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(SFileGetLastError(), kErrorInitTables);
    EXPECT_EQ(standin_->Downloads(), 0);
    EXPECT_NE(zn::test::ReadFile(path), pristine_);
}

TEST_F(ArchiveRepair, FailedDownloadOfTheHeaderIsAnHttpError) {
    const std::string path = Stage("md5", [](Bytes&) {});
    standin_->SetRangeLocal("md5.dvx", 0, 4096, false);
    standin_->FailDownloads(true);
    ScopedArchive archive;
    const std::int32_t depth = TraceDepth();
    // A download that was tried and failed gives the same code as a refused one, kErrorNotLocal;
    // the posted text alone tells the two apart.
    EXPECT_FALSE(SFileOpenArchive(path.c_str(), 0, 0, archive.out()));
    EXPECT_EQ(SFileGetLastError(), kErrorNotLocal);
    EXPECT_TRUE(Contains(PostedSince(depth), "2100 OpenArchive - HTTP error - " + path));

    // Fetched once downloads work again.
    standin_->FailDownloads(false);
    ScopedArchive fetched;
    EXPECT_TRUE(SFileOpenArchive(path.c_str(), 0, kOpenLoadTables, fetched.out()));
    EXPECT_GT(standin_->Downloads(), 0);
}

TEST_F(ArchiveRepair, RangeLocalityFollowsTheStorage) {
    const std::string path = Stage("md5", [](Bytes&) {});
    HSFILE file = OpenArchiveFile(path.c_str(), 0, path.c_str());
    ASSERT_NE(file, nullptr);
    Corvanth::File::FileHandle* handle = file->record->fileHandle;
    EXPECT_EQ(IsRangeLocal(handle, 0, 100), 1);
    standin_->SetRangeLocal("md5.dvx", 4096, 1, false);
    // The range runs from 4000 to 4099 and takes in the absent byte at 4096, so one byte makes the
    // whole range not local. The empty range below counts as local even so.
    EXPECT_EQ(IsRangeLocal(handle, 4000, 100), 0);
    EXPECT_EQ(IsRangeLocal(handle, 4000, 0), 1);
    EXPECT_TRUE(MarkStorageRangeRemote(handle, 0, 1));
    EXPECT_FALSE(standin_->IsRangeLocal("md5.dvx", 0, 1));
    EXPECT_EQ(ArchiveToStorageOffset(0, 100), 100u);  // no archive: no MD5 chunks
    CloseHSFile(file);
    EXPECT_EQ(standin_->StorageReferences(), 0);

    // A file outside the stand-in's root is not streamed.
    const std::string plain = dir_ / "plain.dvx";
    ASSERT_TRUE(zn::test::WriteFile(plain, pristine_));
    HSFILE other = OpenArchiveFile(plain.c_str(), 0, plain.c_str());
    ASSERT_NE(other, nullptr);
    // A file that is not streamed has its bytes by definition, so its ranges are local, but they
    // can be neither marked remote nor repaired.
    EXPECT_EQ(IsRangeLocal(other->record->fileHandle, 0, 100), 1);
    EXPECT_FALSE(MarkStorageRangeRemote(other->record->fileHandle, 0, 1));
    EXPECT_FALSE(RepairChunkIfRepairable(0, other, 100));
    CloseHSFile(other);
}

using Events = RepairEvents;

TEST_F(ArchiveRepair, RepairChunkReportsItsEvents) {
    const std::string path = Stage("md5", [](Bytes&) {});
    // The callbacks belong to no particular file, so they are cleared again further down, before a
    // later test can report into this list.
    SetRepairEventCallbacks(Events::Corrupted, Events::Failed, Events::Repaired);
    Events::seen.clear();
    HSFILE file = OpenArchiveFile(path.c_str(), 0, path.c_str());
    ASSERT_NE(file, nullptr);
    // The section is intact: RepairChunk does not look for damage itself, it fetches what the
    // caller names.
    EXPECT_TRUE(RepairChunk(8192, file, 100));
    const std::string plain = dir_ / "plain.dvx";
    ASSERT_TRUE(zn::test::WriteFile(plain, pristine_));
    HSFILE other = OpenArchiveFile(plain.c_str(), 0, plain.c_str());
    const std::int32_t depth = TraceDepth();
    EXPECT_FALSE(RepairChunk(10, other, 20));
    EXPECT_TRUE(Contains(PostedSince(depth), "1006 RepairChunk - Failed to repair bad section: file = " +
                                                 plain + ", offset = 10, length = 20"));
    SetRepairEventCallbacks(nullptr, nullptr, nullptr);
    // The corrupted event comes before the outcome is known, so both calls give a pair. The failed
    // event also names the step that stopped it, here marking the range as remote.
    EXPECT_EQ(Events::seen, (std::vector<std::string>{
                                "corrupted Section_corrupted 8192 100",
                                "repaired S-A-;F-" + path + "; 8192 100", "corrupted Section_corrupted 10 20",
                                "failed S-A-;F-" + plain + "; 10 20 make_remote_error"}));
    const std::string log = RepairLogText();
    EXPECT_NE(log.find("Repaired bad section: file = " + path + ", offset = 8192, length = 100"),
              std::string::npos);
    EXPECT_NE(log.find("Failed to repair bad section: file = " + plain + ", offset = 10, length = 20"),
              std::string::npos);
    CloseHSFile(file);
    CloseHSFile(other);
}

}  // namespace
}  // namespace zn::archive_test
