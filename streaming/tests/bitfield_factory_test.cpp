// Shared bitfields between processes; the other process is partial-file-helper.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "core/file/File.h"
#include "core/thread/SharedMemory.h"
#include "platform/ProcessResources.h"
#include "streaming/BitfieldFactory.h"
#include "streaming/PartialFile.h"
#include "streaming/tests/HelperProcess.h"
#include "streaming/tests/PartialFileFixture.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Storage {
namespace {

using zn::test::TempDir;
using zn::test::partial::HelperProcess;

// Segment names in these tests are always built from the path this returns, so a raw test path has
// to pass through here before SegmentName.
std::string Canonical(const std::string& path) {
    char buffer[1024];
    EXPECT_TRUE(File::GetRealPath(path.c_str(), buffer, sizeof buffer, true));
    return buffer;
}

// The name is derived from the path and the byte count together, so both sides must agree on both:
// asking with another size looks for a different segment.
std::string SegmentName(const std::string& canonical, uint32_t bytes) {
    char name[33];
    Memory::GetSharedMemoryName(canonical.c_str(), static_cast<int>(bytes), name);
    return name;
}

// Linux shows POSIX shared memory objects as files under /dev/shm, so this sees whether the name
// is still linked without attaching and disturbing the count.
bool SegmentExists(const std::string& name) {
    return zn::test::Exists("/dev/shm/" + name);
}

const int32_t* Words(Memory::SharedMemorySegment* segment) {
    return static_cast<const int32_t*>(segment->Header());
}

// Scans every slot, since a process may sit in any of them. It takes no lock, so call it while the
// other process is idle or gone.
bool PidListed(Memory::SharedMemorySegment* segment, pid_t pid) {
    for (int s = 0; s < kSharedPidSlots; ++s) {
        if (Words(segment)[kSharedFirstPidSlot + s] == pid)
            return true;
    }
    return false;
}

// "attach <result> <pid>"
int AttachResult(HelperProcess& child) {
    // The trailing pid is left unread because callers have it from child.pid(). A line with
    // another first word, or none at all, gives -1.
    std::istringstream line(child.ReadLine());
    std::string word;
    int result = -1;
    line >> word >> result;
    return word == "attach" ? result : -1;
}

// Each test gets its own file, and from it the resolved path and segment name that this process
// and the helper both arrive at.
class SharedBitfields : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_ / "item.bin";
        ASSERT_TRUE(zn::test::WriteFile(path_, "x"));
        canonical_ = Canonical(path_);
        name_ = SegmentName(canonical_, kBytes);
    }
    // Removes the name even when a test stopped halfway. The result is ignored because a passing
    // test has already unlinked it.
    void TearDown() override { zn::platform::UnlinkSharedMemory(name_.c_str()); }

    static constexpr uint32_t kBytes = 16;
    TempDir dir_;
    std::string path_;
    std::string canonical_;
    std::string name_;
};

TEST_F(SharedBitfields, ASecondLiveProcessAttachesToTheFirstOnesBits) {
    HelperProcess first({"attach", path_, std::to_string(kBytes)});
    ASSERT_EQ(AttachResult(first), kAttachFirstUser);
    // Waiting for this line keeps the two processes in step: the bits compared below are filled in
    // by the helper, never by this process.
    ASSERT_EQ(first.ReadLine(), "ready");

    Memory::SharedMemorySegment* segment = nullptr;
    ASSERT_EQ(AttachSharedBitfield(canonical_.c_str(), kBytes, &segment), kAttachInUse);
    EXPECT_EQ(std::string(static_cast<const char*>(segment->Data()), kBytes), std::string(kBytes, '\xA5'));
    EXPECT_EQ(Words(segment)[kSharedAttachCount], 2);
    EXPECT_TRUE(PidListed(segment, first.pid()));
    EXPECT_TRUE(PidListed(segment, getpid()));
    // The helper is still attached here, so the count drops from 2 to 1 and this process's id is
    // not cleared.
    DetachSharedBitfield(segment);
    first.CloseInput();
    EXPECT_TRUE(first.Wait().ExitedWith(0));
    // This process's id stays in the table (only the detach that brings the
    // count to 0 clears its own id), so the segment lives on while we do.
    EXPECT_TRUE(SegmentExists(name_));
    ASSERT_EQ(AttachSharedBitfield(canonical_.c_str(), kBytes, &segment), kAttachFirstUser)
        << "the only live user of a segment nobody is attached to is its first";
    DetachSharedBitfield(segment);
    EXPECT_FALSE(SegmentExists(name_)) << "the last user unlinks the name";
}

TEST_F(SharedBitfields, AnAttachAfterEveryUserDiedIsTheFirstAndClearsTheDead) {
    pid_t dead = 0;
    {
        HelperProcess first({"attach", path_, std::to_string(kBytes)});
        ASSERT_EQ(AttachResult(first), kAttachFirstUser);
        ASSERT_EQ(first.ReadLine(), "ready");
        dead = first.pid();
        // Killing the helper gives it no chance to detach, so its id and its count of 1 stay
        // behind in the segment.
        EXPECT_TRUE(first.Kill().signaled);
    }
    Memory::SharedMemorySegment* segment = nullptr;
    ASSERT_EQ(AttachSharedBitfield(canonical_.c_str(), kBytes, &segment), kAttachFirstUser);
    EXPECT_FALSE(PidListed(segment, dead));
    EXPECT_TRUE(PidListed(segment, getpid()));
    // The count starts over with the first user; adding to the dead helper's 1 would give 2.
    EXPECT_EQ(Words(segment)[kSharedAttachCount], 1);
    DetachSharedBitfield(segment);
    EXPECT_FALSE(SegmentExists(name_));
}

// Two partial files over one path in this process: the second is read-only,
// but through the shared factory it sees the writer's bits at once.
TEST_F(SharedBitfields, PartialFilesOfOnePathShareTheirBitfield) {
    const std::string path = dir_ / "shared.bin";
    SetBitfieldFactory(NewSharedLocalityFactory());
    PartialFile* writer = OpenPartialFile(nullptr, path.c_str(), 40000, 1, nullptr);
    ASSERT_NE(writer, nullptr);
    // Opened while the writer still exists, which is what makes this one read-only.
    PartialFile* reader = OpenPartialFile(nullptr, path.c_str(), 40000, 1, nullptr);
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(reader->IsReadOnly());
    std::string bytes = zn::test::partial::Content(16384, 16384);
    // Writes the second of three chunks, bytes 16384 to 32767; the reader must see it without
    // reopening.
    ASSERT_TRUE(writer->WriteChunks(bytes.data(), 16384, 16384));
    EXPECT_TRUE(reader->IsRangeLocal(16384, 16384));
    delete reader;
    delete writer;
    // The factory is process-wide, so it is put back for the tests that follow.
    SetBitfieldFactory(GetLocalBitfieldFactory());
    // 40000 bytes in chunks of 16384 make 3 chunks, whose 3 bits fit in 1 byte, hence the size 1.
    EXPECT_FALSE(SegmentExists(SegmentName(Canonical(path), 1)));
}

// Another user made the segment first: it is refused, and the file has no
// bitfield, so every chunk reads as remote.
TEST_F(SharedBitfields, ASegmentOfAnotherUserLeavesTheFileWithoutBits) {
    TempDir dir(true);
    const std::string path = dir / "theirs.bin";
    PartialFile* file = OpenPartialFile(nullptr, path.c_str(), 40000, 1, nullptr);
    ASSERT_NE(file, nullptr);
    std::string bytes = zn::test::partial::Content(0, 16384);
    // Done with the local factory, so chunk 0 is recorded in the file itself: bit 0 gives the byte
    // 0x01 at offset 40000, just past the content.
    ASSERT_TRUE(file->WriteChunks(bytes.data(), 0, 16384));
    delete file;
    const std::string name = SegmentName(Canonical(path), 1);
    ASSERT_TRUE(zn::test::RunCommand({ZN_PARTIAL_FILE_HELPER, "segment", name, "1"}, true).ExitedWith(0));
    struct stat st;
    ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &st), 0);
    // Confirms the segment really belongs to the other user; otherwise the open below would not
    // exercise the refusal.
    ASSERT_EQ(st.st_uid, zn::test::kNobodyUid);

    SetBitfieldFactory(NewSharedLocalityFactory());
    file = OpenPartialFile(nullptr, path.c_str(), 40000, 1, nullptr);
    // The factory matters only during the open, so it is restored before any assertion can leave
    // the test.
    SetBitfieldFactory(GetLocalBitfieldFactory());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->Bitfield(), nullptr);
    EXPECT_FALSE(file->IsRangeLocal(0, 1));
    EXPECT_EQ(file->GetLocalBytes(), 0);
    std::string out(16, '\0');
    // Chunk 0 is on disk, yet the read fails because no bit vouches for it.
    EXPECT_FALSE(file->Read(out.data(), 0, 16));
    delete file;
    // Deleting the file object left the foreign segment alone, so the test unlinks it; the 0 also
    // shows the name was still there.
    EXPECT_EQ(zn::platform::UnlinkSharedMemory(name.c_str()), 0);
    // The bits on disk were left as they were.
    EXPECT_EQ(zn::test::ReadFile(path)[40000], 0x01);
}

TEST(BitfieldFactories, SelectionKeepsTheStaticFactoryAndRaisesTheFileLimit) {
    IBitfieldFactory* local = GetLocalBitfieldFactory();
    ASSERT_EQ(GetBitfieldFactory(), local);
    SelectBitfieldFactory(1);
    EXPECT_EQ(GetBitfieldFactory(), local);
    SelectBitfieldFactory(0);
    EXPECT_NE(dynamic_cast<SharedLocalityFactory*>(GetBitfieldFactory()), nullptr);
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The soft limit becomes the smaller of the hard limit and 10240: a hard limit of 4096 gives
    // 4096, one of 524288 gives 10240. It stays raised for the rest of the process.
    EXPECT_EQ(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 10240));
    ClearBitfieldFactory();
    EXPECT_EQ(GetBitfieldFactory(), nullptr);
    SetBitfieldFactory(local);
    EXPECT_EQ(GetBitfieldFactory(), local);
    // The local factory has nothing to share between processes, so it answers null.
    EXPECT_EQ(local->Share("/any", 8, nullptr), nullptr);
}

}  // namespace
}  // namespace Corvanth::Storage
