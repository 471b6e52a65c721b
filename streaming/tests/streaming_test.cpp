// Streaming as a whole through the core file API: the layer's answers for
// streamed and ordinary paths, the start and stop, the archive library's seam
// and the failures a download can meet.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "archive/Repair.h"
#include "archive/StreamingSeam.h"
#include "archive/tests/OpenFixtures.h"
#include "core/file/FileStack.h"
#include "core/file/StreamingHook.h"
#include "core/log/CoreLog.h"
#include "streaming/PartialFile.h"
#include "streaming/StorageId.h"
#include "streaming/StorageThread.h"
#include "streaming/StreamingLayer.h"
#include "streaming/internal/RangeWait.h"
#include "streaming/tests/StreamingTestSupport.h"
#include "tools/testsupport/FileCounting.h"

namespace Corvanth::Streaming::test {
namespace {

std::string Cwd() {
    char buffer[1024];
    return getcwd(buffer, sizeof buffer) ? buffer : "";
}

// Reads the whole file with one ReadAt from offset 0. The count goes in as the bytes wanted and
// comes back as the bytes read. A refusal or a short read gives an empty string, so a comparison
// with non-empty data fails instead of passing on partial content.
std::string ReadAll(File::FileHandle* handle, uint64_t size) {
    std::string data(size, '\0');
    uint32_t count = static_cast<uint32_t>(size);
    if (!File::ReadAt(handle, data.data(), 0, &count) || count != size)
        return "";
    return data;
}

// Writes `bytes` at `offset` of the file on disk, past the streaming layer:
// damage that streaming does not see.
bool WriteBelowStreaming(const std::string& path, uint64_t offset, const std::string& bytes) {
    // The layer obtained here is held until ReleaseFileStackLayer at the end, also when the open
    // fails. Open, write and close all start from this same layer, which keeps the streaming layer
    // out of all three.
    File::FileStackLayer* below = nullptr;
    File::GetFileStackBelowStreaming(&below);
    File::FileHandle* raw = nullptr;
    bool written = File::OpenOnStack(&below, path.c_str(), File::OpenFlag::WriteExisting, &raw);
    if (written) {
        written =
            File::WriteAtOnStack(&below, raw, bytes.data(), offset, static_cast<uint32_t>(bytes.size()));
        File::CloseOnStack(&below, raw);
    }
    File::ReleaseFileStackLayer(below);
    return written;
}

// The context is the address of the vector the caller gave to ProcessDirFast, so that vector must
// have exactly this type. Names are appended in the order they arrive and nothing is sorted, which
// lets the test check the listing's own order.
bool CollectName(const File::DirEntry* entry) {
    auto& seen = *static_cast<std::vector<std::pair<std::string, bool>>*>(entry->context);
    seen.emplace_back(entry->name, entry->isDirectory);
    return true;
}

class StreamingLayerTest : public StreamingTest {};

TEST_F(StreamingLayerTest, StreamedFilesBehaveAsTheLayerPromises) {
    const std::string a = zn::test::RandomBytes(3 * kChunk + 100, 1);
    Publish("data/a.bin", a, Layout::kPlain);
    Publish("only/x.bin", zn::test::RandomBytes(10, 2), Layout::kPlain);
    Publish("only/c/d.bin", zn::test::RandomBytes(10, 3), Layout::kPlain);
    ASSERT_TRUE(zn::test::WriteFile(Local("plain.txt"), "ordinary"));
    ASSERT_TRUE(Start());

    // Two spellings of one path share one handle, counted.
    std::string upper = Local("DATA/A.BIN");
    std::string backslashed = root_.path() + "\\data\\a.bin";
    File::FileHandle* first = nullptr;
    File::FileHandle* second = nullptr;
    ASSERT_TRUE(File::Open(upper.c_str(), kUpdateOpenFlags, &first));
    ASSERT_TRUE(File::Open(backslashed.c_str(), kUpdateOpenFlags, &second));
    EXPECT_EQ(first, second);
    // The two opens gave one handle, so two closes are owed; the count of 2 is what keeps the
    // handle valid after the first.
    EXPECT_EQ(Storage::GetStreamingData(first)->openCount, 2u);

    // Sequential reads are refused, reads by offset fetch.
    char byte = 0;
    uint32_t one = 1;
    EXPECT_FALSE(File::Read(first, &byte, &one));
    EXPECT_EQ(ReadAll(first, a.size()), a);
    uint32_t none = 0;
    EXPECT_TRUE(File::ReadAt(first, &byte, 5, &none));
    uint32_t past = 10;
    EXPECT_FALSE(File::ReadAt(first, &byte, a.size(), &past));
    std::string tail(64, '\0');
    uint32_t shortened = 64;
    // A read that starts inside the file but runs over its end is cut short: from size - 10, a
    // wish for 64 bytes gives 10 and still succeeds.
    EXPECT_TRUE(File::ReadAt(first, tail.data(), a.size() - 10, &shortened));
    EXPECT_EQ(shortened, 10u);
    EXPECT_EQ(tail.substr(0, 10), a.substr(a.size() - 10));

    // The handle reports the manifest size.
    File::FileInfo info{};
    ASSERT_TRUE(File::GetFileInfo(first, &info));
    EXPECT_EQ(info.size, a.size());
    uint64_t size = 0;
    EXPECT_TRUE(GetStreamedFileSize(upper.c_str(), &size));
    EXPECT_EQ(size, a.size());

    // Deleting a streamed path deletes nothing.
    EXPECT_TRUE(File::Delete(Local("data/a.bin").c_str()));
    EXPECT_TRUE(IsFileOnDisk(Local("data/a.bin").c_str()));
    EXPECT_TRUE(File::IsFile(Local("only/x.bin").c_str()));
    EXPECT_FALSE(ExistsOnDisk(Local("only/x.bin").c_str()));
    EXPECT_FALSE(IsDirectoryOnDisk(Local("only").c_str()));

    // A folder that exists only in the manifest lists its entries in byte
    // order, once each; the disk's flag wins for a name in both.
    std::vector<std::pair<std::string, bool>> seen;
    EXPECT_TRUE(File::ProcessDirFast(Local("only").c_str(), &seen, CollectName, false));
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"c", true}, {"x.bin", false}}));
    seen.clear();
    EXPECT_TRUE(File::ProcessDirFast(root_.path().c_str(), &seen, CollectName, false));
    // The folder data is known to both the disk and the manifest and is listed once. Seen from the
    // root, the nested folder comes with its path, as only/c, whereas the listing of only itself
    // named it c.
    std::vector<std::pair<std::string, bool>> expected{
        {"data", true}, {"only", true}, {"only/c", true}, {"plain.txt", false}};
    EXPECT_EQ(seen, expected);

    // The first close keeps the shared handle, the second frees it.
    EXPECT_TRUE(File::Close(first));
    EXPECT_EQ(ReadAll(second, a.size()), a);
    EXPECT_TRUE(File::Close(second));

    // Ordinary files pass through.
    File::FileHandle* plain = nullptr;
    ASSERT_TRUE(File::Open(Local("plain.txt").c_str(), File::OpenFlag::ReadExisting, &plain));
    EXPECT_EQ(Storage::GetStreamingData(plain), nullptr);
    char text[8];
    uint32_t count = sizeof text;
    EXPECT_TRUE(File::Read(plain, text, &count));
    EXPECT_EQ(std::string(text, count), "ordinary");
    EXPECT_TRUE(File::Close(plain));
}

TEST_F(StreamingLayerTest, FlushOfAnOrdinaryFileReachesTheLayersBelow) {
    Publish("s.bin", zn::test::RandomBytes(kChunk, 4), Layout::kPlain);
    // Made before Start and cleared after both opens, so that the counts below come from the two
    // Flush calls and not from the opens.
    zn::test::FileCountingLayer counting;
    ASSERT_TRUE(Start());
    File::FileHandle* plain = nullptr;
    ASSERT_TRUE(File::Open(Local("w.txt").c_str(), File::OpenFlag::CreateOrTruncate, &plain));
    File::FileHandle* streamed = nullptr;
    ASSERT_TRUE(File::Open(Local("s.bin").c_str(), kUpdateOpenFlags, &streamed));
    counting.Clear();
    EXPECT_TRUE(File::Flush(streamed));
    EXPECT_EQ(counting.Count(File::Op::Flush), 0);
    EXPECT_TRUE(File::Flush(plain));
    EXPECT_EQ(counting.Count(File::Op::Flush), 1);
    File::Close(plain);
    File::Close(streamed);
    // The counting layer is destroyed when this body ends, so streaming is stopped here rather
    // than left running past the lifetime of a layer it works with.
    ShutdownStreaming();
}

TEST_F(StreamingLayerTest, StartStopAndRestart) {
    // Stopping what never started does nothing.
    ShutdownStreaming();
    EXPECT_EQ(IsStreamedRangeLocal("x", 0, 1), 1);

    const std::string before = Cwd();
    // A manifest that cannot be read: false, and the working directory is back.
    EXPECT_FALSE(InitializeStreaming((manifestDir_.path() + "/missing.txt").c_str(), root_.path().c_str(),
                                     nullptr, nullptr));
    EXPECT_EQ(Cwd(), before);
    EXPECT_FALSE(IsInitialized());
    EXPECT_FALSE(Dunvex::IsStreamingInitialized());

    Publish("r.bin", zn::test::RandomBytes(2 * kChunk, 5), Layout::kPlain);
    ASSERT_TRUE(Start());
    EXPECT_EQ(Cwd(), before);
    EXPECT_TRUE(Dunvex::IsStreamingInitialized());
    // The pointer is kept across the stop and used after it, so the queue object must outlive
    // ShutdownStreaming. The stop ends its worker thread and makes GetStreamingQueue return null;
    // the restart gives the same object a new worker.
    auto* queue = static_cast<BasicQueue*>(GetStreamingQueue());
    ASSERT_NE(queue, nullptr);
    ASSERT_NE(queue->WorkerThread(), nullptr);
    const Storage::StorageId firstId = Storage::GetStorageId(Local("r.bin").c_str());

    // A second start while running changes nothing.
    EXPECT_TRUE(InitializeStreaming("/nonexistent/manifest", "/nonexistent", nullptr, nullptr));
    EXPECT_EQ(Cwd(), before);
    EXPECT_EQ(Storage::GetStorageId(Local("r.bin").c_str()), firstId);

    ShutdownStreaming();
    EXPECT_EQ(GetStreamingQueue(), nullptr);
    EXPECT_EQ(queue->WorkerThread(), nullptr);
    EXPECT_FALSE(Dunvex::IsStreamingInitialized());
    File::FileHandle* handle = nullptr;
    // Without the layer the path is an ordinary (absent) file.
    EXPECT_FALSE(File::Open(Local("r.bin").c_str(), File::OpenFlag::ReadExisting, &handle));

    ASSERT_TRUE(Start());
    // The id grows across a restart instead of beginning again, so one kept from the first run
    // cannot be mistaken for the file's id in the second.
    EXPECT_GT(Storage::GetStorageId(Local("r.bin").c_str()), firstId);
    EXPECT_NE(queue->WorkerThread(), nullptr);
    ASSERT_TRUE(File::Open(Local("r.bin").c_str(), kUpdateOpenFlags, &handle));
    EXPECT_TRUE(RunUpdateLoop(handle, 2 * kChunk));
    EXPECT_EQ(IsStreamedRangeLocal(Local("r.bin").c_str(), 0, 2 * kChunk), 1);
    File::Close(handle);
    ShutdownStreaming();
}

// The child's part of the failed start: a fresh process (never a fork of one
// that has threads), dropped to 65534 so that it cannot make threads. The
// descriptors stay free: the manifest must load for the storage thread to be
// the step that fails.
constexpr char kStartChildManifest[] = "ZN_STREAMING_START_CHILD_MANIFEST";
constexpr char kStartChildRoot[] = "ZN_STREAMING_START_CHILD_ROOT";

// Walks the linked error trace and looks for the text as a substring. Entries without a message
// are skipped, since strstr must not be given null.
bool PostedAnywhere(const char* text) {
    for (Debug::ErrorTraceEntry* e = Debug::GetErrorTrace(); e; e = e->next) {
        if (e->message && std::strstr(e->message, text))
            return true;
    }
    return false;
}

// Each failed check has its own exit code for the parent to show: 125 no privilege drop, 10 no
// preparation, 11 the start succeeded, 12 it failed at an earlier step, 13 and 14 something was
// left behind. Zero means it failed at the intended step and left nothing running.
int StartWithoutThreads(const char* manifest, const char* root) {
    if (!zn::test::DropToNobody())
        return 125;
    // The privilege drop has to come first, because Linux does not hold a privileged process to
    // RLIMIT_NPROC. With a limit of zero the unprivileged user cannot create a thread.
    const rlimit none{0, 0};
    if (chdir("/") != 0 || setrlimit(RLIMIT_NPROC, &none) != 0)
        return 10;
    // Tracing goes on before the start, because the check for code 12 searches the trace to tell
    // which step failed.
    Debug::SetErrorTracing(true);
    if (InitializeStreaming(manifest, root, nullptr, nullptr))
        return 11;
    if (PostedAnywhere("Could not load manifest") || PostedAnywhere("Failed to change working directory"))
        return 12;
    if (Cwd() != "/" || IsInitialized() || Dunvex::IsStreamingInitialized() || GetStreamingQueue() != nullptr)
        return 13;
    if (File::FindGlobalFileStackLayer(FileStack_Streaming) != nullptr || Storage::IsStorageStarted())
        return 14;
    ShutdownStreaming();
    return 0;
}

// Googletest sets environments up before the first test body. In the child SetUp does not return:
// _exit ends the process with the check's code, so the test that spawned it is not entered again
// and no static destructors run. Without both variables it does nothing.
class StartChildRole : public ::testing::Environment {
  public:
    void SetUp() override {
        const char* manifest = std::getenv(kStartChildManifest);
        const char* root = std::getenv(kStartChildRoot);
        if (manifest && root)
            _exit(StartWithoutThreads(manifest, root));
    }
};
// Registered during static initialization, so it is in place before the tests run. Googletest owns
// the object from then on and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const g_startChildRole =
    ::testing::AddGlobalTestEnvironment(new StartChildRole);

TEST_F(StreamingLayerTest, AStartWhoseStorageThreadCannotStartLeavesNothingRunning) {
    Publish("t.bin", zn::test::RandomBytes(kChunk, 6), Layout::kPlain);
    const std::string manifest = WriteManifest();
    // The unprivileged child reads the manifest and enters the root.
    ASSERT_EQ(chmod(manifestDir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(manifest.c_str(), 0644), 0);
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    zn::test::ScopedEnv manifestEnv(kStartChildManifest, manifest);
    zn::test::ScopedEnv rootEnv(kStartChildRoot, root_.path());
    // The environment is copied after both ScopedEnv objects are made; otherwise the child would
    // not see its variables and would run the test body itself.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    // The pointers are taken once env is complete, since a growing vector moves its strings and
    // would leave earlier pointers dangling. The list has to end with a null for posix_spawn.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    // Must follow the name of this test. Googletest sets environments up when at least one test is
    // selected, so a filter that matches nothing would let the child exit with 0 without making
    // its checks.
    std::string filter =
        "--gtest_filter=StreamingLayerTest.AStartWhoseStorageThreadCannotStartLeavesNothingRunning";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const zn::test::ChildStatus child = zn::test::DecodeWaitStatus(status);
    EXPECT_TRUE(child.ExitedWith(0)) << child.Describe();
}

TEST_F(StreamingLayerTest, TheArchiveLibrarySeesStreamedStorageThroughItsSeam) {
    const std::string data = zn::test::RandomBytes(4 * kChunk, 7);
    Publish("arc.bin", data, Layout::kPlain);
    EXPECT_EQ(Dunvex::IsRangeLocal(nullptr, 0, 1), 1);
    ASSERT_TRUE(Start());
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(Local("arc.bin").c_str(), kUpdateOpenFlags, &handle));
    {
        EXPECT_TRUE(Dunvex::IsStreamingInitialized());
        // The guard stays inside this block so that it is released before the handle is closed and
        // streaming is stopped. It is taken before the download, and its partial file later
        // reports the range as local.
        Dunvex::StorageGuard storage = Dunvex::AcquireStorageFile(handle);
        ASSERT_FALSE(storage.empty());
        ASSERT_NE(storage.partial(), nullptr);
        EXPECT_EQ(std::string(storage.path()), Local("arc.bin"));
        EXPECT_FALSE(storage.partial()->IsRangeLocal(0, kChunk));
        EXPECT_EQ(Dunvex::IsRangeLocal(handle, 0, kChunk), 0);
        EXPECT_EQ(Dunvex::IsRangeLocal(handle, 0, 0), 1);
        ASSERT_TRUE(RunUpdateLoop(handle, data.size()));
        EXPECT_TRUE(storage.partial()->IsRangeLocal(0, data.size()));

        // A chunk damaged on disk and reset through the seam is fetched again.
        ASSERT_TRUE(WriteBelowStreaming(Local("arc.bin"), kChunk + 5, std::string(100, 'x')));
        const int requests = RequestsFor("arc.bin");
        // The 100 bytes lie inside the second chunk, from kChunk + 5 to kChunk + 104, yet the
        // whole chunk becomes remote, because a chunk is local or remote as a unit. The full read
        // that follows therefore costs exactly one request.
        EXPECT_TRUE(storage.partial()->ResetRange(kChunk + 5, 100));
        EXPECT_EQ(Dunvex::IsRangeLocal(handle, kChunk, kChunk), 0);
        EXPECT_EQ(ReadAll(handle, data.size()), data);
        EXPECT_EQ(RequestsFor("arc.bin"), requests + 1);
    }
    File::Close(handle);
    ShutdownStreaming();
    EXPECT_EQ(Dunvex::IsRangeLocal(handle, 0, 1), 1);
}

TEST_F(StreamingLayerTest, ADamagedArchiveHeaderIsFetchedAgainFromTheServer) {
    // An archive with MD5 blocks whose header chunk gets damaged on disk once
    // the whole file is local: the open notices, marks the chunk remote through
    // the seam, and the re-read fetches the good bytes from the server.
    const std::vector<std::string> built = zn::archive_test::CachedArchives(
        {"{\"version\":3,\"md5_chunk\":4096,\"files\":" + zn::archive_test::FilesJson({"readme.txt"}) + "}"});
    ASSERT_EQ(built.size(), 1u);
    const std::string pristine = zn::test::ReadFile(built[0]);
    ASSERT_GT(pristine.size(), 0x38u);
    Publish("setup.dvx", pristine, Layout::kPlain);
    const std::string path = Local("setup.dvx");
    ASSERT_TRUE(Start());
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), kUpdateOpenFlags, &handle));
    ASSERT_TRUE(RunUpdateLoop(handle, pristine.size()));
    // Inside the 64-bit archive size: only the header's MD5 notices.
    ASSERT_TRUE(WriteBelowStreaming(path, 0x30, std::string(1, static_cast<char>(pristine[0x30] ^ 0x40))));
    // Writing below streaming did not change the record of local chunks, so the damaged bytes
    // still count as local and the open will read them.
    EXPECT_EQ(IsStreamedRangeLocal(path.c_str(), 0, pristine.size()), 1);

    const std::string logs = served_.path() + "/logs/";
    Log::SetOption(0, Log::kBaseFolder, reinterpret_cast<std::uintptr_t>(logs.c_str()));
    Dunvex::SFileDisableRepair(false);
    const int requests = RequestsFor("setup.dvx");
    {
        zn::archive_test::ScopedArchive archive;
        ASSERT_TRUE(Dunvex::SFileOpenArchive(path.c_str(), 0, Dunvex::kOpenLoadTables, archive.out()));
        EXPECT_TRUE(zn::archive_test::Finds(archive.handle(), "readme.txt"));
    }
    EXPECT_GT(RequestsFor("setup.dvx"), requests);
    EXPECT_EQ(IsStreamedRangeLocal(path.c_str(), 0, pristine.size()), 1);
    File::Close(handle);
    ShutdownStreaming();
    // Compared by prefix, because the file on disk can carry streaming's own record behind the
    // content.
    EXPECT_EQ(zn::test::ReadFile(path).substr(0, pristine.size()), pristine);

    // Closing the logs first makes sure that the repair's lines have reached the file that is read
    // next.
    Log::CloseAllFiles(0);
    const std::string log = zn::test::ReadFile(logs + Dunvex::kRepairLogName);
    EXPECT_NE(log.find("Detected Dunvex v3 header error: file = " + path + ", offset = 0, length = "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Successfully re-read and verify the bad dvx header: file = " + path),
              std::string::npos)
        << log;
}

TEST_F(StreamingLayerTest, AStopWithAHandleStillOpenKeepsWhatWasFetched) {
    const std::string data = zn::test::RandomBytes(4 * kChunk, 12);
    Publish("open.bin", data, Layout::kPlain);
    ASSERT_TRUE(Start());
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(Local("open.bin").c_str(), kUpdateOpenFlags, &handle));
    ASSERT_TRUE(MakeRangeLocal(handle, 0, 2 * kChunk, nullptr, 0));
    // The caller never closes: the stop closes for it.
    ShutdownStreaming();

    const std::string onDisk = zn::test::ReadFile(Local("open.bin"));
    // Behind the content come one bitfield byte, (4 + 7) / 8 = 1 for four chunks, and the fixed
    // trailer.
    ASSERT_EQ(onDisk.size(), data.size() + 1 + Storage::kTrailerBytes);
    // One bit per chunk, lowest bit first: chunks 0 and 1 are local, 1 + 2 = 3, and chunks 2 and 3
    // leave their bits clear.
    EXPECT_EQ(static_cast<uint8_t>(onDisk[data.size()]), 0x03);
    EXPECT_EQ(onDisk.substr(data.size() + 1, 4), "ptv3");
    EXPECT_TRUE(onDisk.compare(0, 2 * kChunk, data, 0, 2 * kChunk) == 0);
    EXPECT_FALSE(File::IsFile((Local("open.bin") + ".lock").c_str()));

    // A restart takes the fetched half as it is and fetches only the rest.
    const int requests = RequestsFor("open.bin");
    ASSERT_TRUE(Start());
    EXPECT_EQ(IsStreamedRangeLocal(Local("open.bin").c_str(), 0, 2 * kChunk), 1);
    ASSERT_TRUE(File::Open(Local("open.bin").c_str(), kUpdateOpenFlags, &handle));
    EXPECT_EQ(ReadAll(handle, data.size()), data);
    // The missing chunks 2 and 3 lie side by side, so the full read asks for them in one request
    // and does not ask for the others again.
    EXPECT_EQ(RequestsFor("open.bin"), requests + 1);
    File::Close(handle);
}

// ---- Requests and failures --------------------------------------------------------------

class StreamingFailureTest : public StreamingTest {};

TEST_F(StreamingFailureTest, MakeRangeLocalAnswersForEveryKindOfHandle) {
    Publish("m.bin", zn::test::RandomBytes(2 * kChunk, 8), Layout::kPlain);
    File::FileHandle* plain = nullptr;
    // The 77 is a marker put in before a call, so that an untouched status can be told from one
    // the call wrote.
    RequestStatus status{77};
    EXPECT_FALSE(MakeRangeLocal(nullptr, 0, 1, &status, 0));  // no queue yet
    EXPECT_EQ(status.status, 77);
    ASSERT_TRUE(zn::test::WriteFile(Local("plain.txt"), "x"));
    ASSERT_TRUE(Start());
    ASSERT_TRUE(File::Open(Local("plain.txt").c_str(), File::OpenFlag::ReadExisting, &plain));
    EXPECT_TRUE(MakeRangeLocal(plain, 0, 1, &status, 0));
    EXPECT_EQ(status.status, kStatusLocal);
    File::Close(plain);

    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(Local("m.bin").c_str(), kUpdateOpenFlags, &handle));
    status.status = 77;
    EXPECT_TRUE(MakeRangeLocal(handle, 0, 2 * kChunk, &status, 1));
    EXPECT_EQ(status.status, kStatusLocal);
    status.status = 77;
    EXPECT_TRUE(MakeRangeLocal(handle, 0, kChunk, &status, 2));  // already local
    // A range that is already local returns true without writing the status, unlike the ordinary
    // handle above. Callers must go by the return value and not by a status they did not set
    // themselves.
    EXPECT_EQ(status.status, 77);
    EXPECT_EQ(GetLocalAmount(handle), 2 * kChunk);
    EXPECT_EQ(GetLocalAmountOfRange(handle, 0, kChunk), kChunk);
    EXPECT_EQ(GetLocalAmountOfPath(Local("m.bin").c_str(), 0, kChunk), kChunk);
    EXPECT_EQ(GetLocalAmountOfPath(Local("unknown.bin").c_str(), 0, kChunk), 0u);
    // The fallbacks differ: an unknown path has 0 local bytes, a null path counts the whole asked
    // length as local, and a null handle gives the largest 64-bit value.
    EXPECT_EQ(GetLocalAmountOfPath(nullptr, 0, 9), 9u);
    EXPECT_EQ(GetLocalAmount(nullptr), ~0ull);
    // While streaming runs, a null path gives -1, a third answer besides local (1) and remote (0),
    // so the result must not be used as a plain boolean.
    EXPECT_EQ(IsStreamedRangeLocal(nullptr, 0, 1), -1);
    EXPECT_EQ(IsStreamedRangeLocal(Local("m.bin").c_str(), 0, 0), 1);
    // Marking a single byte at kChunk turns the second chunk remote, and a range over two chunks
    // is local only when both are.
    EXPECT_TRUE(MarkStreamedRangeRemote(Local("m.bin").c_str(), kChunk, 1));
    EXPECT_EQ(IsStreamedRangeLocal(Local("m.bin").c_str(), 0, 2 * kChunk), 0);
    File::Close(handle);
}

TEST_F(StreamingFailureTest, AServerThatAlwaysFailsMakesTheUpdateLoopSeeFalse) {
    Publish("f.bin", zn::test::RandomBytes(2 * kChunk, 9), Layout::kPlain);
    zn::test::Fault fault;
    fault.kind = zn::test::FaultKind::kStatus;
    fault.status = 500;
    fault.repeat = true;
    server_->AddFault(fault);
    // The override is global to the process, so the test hands back 0 at its end. It is set before
    // Start so that the waits use it from the beginning.
    internal::SetRangeWaitSliceForTesting(20000);
    ASSERT_TRUE(Start());
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(Local("f.bin").c_str(), kUpdateOpenFlags, &handle));
    EXPECT_FALSE(RunUpdateLoop(handle, 2 * kChunk));
    RequestStatus status{77};
    EXPECT_FALSE(MakeRangeLocal(handle, 0, kChunk, &status, 0));
    EXPECT_NE(status.status, kStatusLocal);
    EXPECT_EQ(IsStreamedRangeLocal(Local("f.bin").c_str(), 0, kChunk), 0);
    File::Close(handle);
    internal::SetRangeWaitSliceForTesting(0);
}

TEST_F(StreamingFailureTest, CorruptPartsAreFetchedAgainAndPersistentCorruptionFails) {
    // Two parts: the second holds the last three chunks.
    const int64_t split = 1048576;
    const std::string data = zn::test::RandomBytes(split + 3 * kChunk, 10);
    Publish("c.bin", data, Layout::kMd5);
    zn::test::Fault once;
    once.kind = zn::test::FaultKind::kFlipByte;
    once.path = "/files/c.bin.0";
    once.offset = 10;
    server_->AddFault(once);
    ASSERT_TRUE(Start());
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(Local("c.bin").c_str(), kUpdateOpenFlags, &handle));
    std::string first(kChunk, '\0');
    uint32_t count = kChunk;
    ASSERT_TRUE(File::ReadAt(handle, first.data(), 0, &count));
    EXPECT_EQ(first, data.substr(0, kChunk));
    EXPECT_EQ(RequestsFor("c.bin.0"), 2);

    server_->ClearFaults();
    // The copy keeps the kind of fault and changes where it strikes. Offset split of the file is
    // byte 0 of c.bin.1, so a flip at byte 1 spoils the data that the next read needs.
    zn::test::Fault always = once;
    always.path = "/files/c.bin.1";
    always.offset = 1;
    always.repeat = true;
    server_->AddFault(always);
    // Empties the trace, so that the checks after the read find messages from this read and not
    // older ones.
    Debug::SwapErrorTrace(nullptr);
    std::string last(kChunk, '\0');
    count = kChunk;
    EXPECT_FALSE(File::ReadAt(handle, last.data(), split, &count));
    EXPECT_TRUE(PostedAt("FetchData - fail to fetch remote aligned data", kFetchErrorSeverity));
    EXPECT_TRUE(PostedAt("", 21));
    // Bytes that fail the check must not be marked local, or later reads would take them from disk
    // as good.
    EXPECT_EQ(IsStreamedRangeLocal(Local("c.bin").c_str(), split, kChunk), 0);
    internal::SetRangeWaitSliceForTesting(20000);
    RequestStatus status{77};
    EXPECT_FALSE(MakeRangeLocal(handle, split, kChunk, &status, 0));
    internal::SetRangeWaitSliceForTesting(0);
    EXPECT_EQ(IsStreamedRangeLocal(Local("c.bin").c_str(), split, kChunk), 0);
    File::Close(handle);
}

TEST_F(StreamingFailureTest, AServerThatIgnoresRangePutsNoWrongByteOnDisk) {
    const std::string data = zn::test::RandomBytes(4 * kChunk, 11);
    Publish("g.bin", data, Layout::kPlain);
    zn::test::Fault fault;
    fault.kind = zn::test::FaultKind::kIgnoreRange;
    fault.repeat = true;
    server_->AddFault(fault);
    ASSERT_TRUE(Start());
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(Local("g.bin").c_str(), kUpdateOpenFlags, &handle));
    std::string piece(kChunk, '\0');
    uint32_t count = kChunk;
    // Either result is accepted here. After a false the content checks do not apply; a true
    // commits the layer to the right bytes, both in the buffer and on the disk.
    const bool ok = File::ReadAt(handle, piece.data(), 2 * kChunk, &count);
    if (ok) {
        EXPECT_EQ(piece, data.substr(2 * kChunk, kChunk));
    }
    File::Close(handle);
    ShutdownStreaming();
    // Whatever reached the disk and is marked local is right.
    const std::string onDisk = zn::test::ReadFile(Local("g.bin"));
    ASSERT_GE(onDisk.size(), data.size());
    if (ok) {
        EXPECT_EQ(onDisk.substr(2 * kChunk, kChunk), data.substr(2 * kChunk, kChunk));
    }
}

}  // namespace
}  // namespace Corvanth::Streaming::test
