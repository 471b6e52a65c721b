// The Posix layer's compound operations run their nested operations on the
// stack the operation came in on: a layer pushed on a private stack sees them,
// and the global stack's layers see none.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/file/File.h"
#include "core/file/FileStack.h"
#include "core/file/tests/ErrorProbe.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace Corvanth::File;
using zn::test::ReadFile;
using zn::test::TempDir;
using zn::test::WriteFile;

// A layer that counts every operation by slot and forwards it. Each tag is a
// layer kind of its own (its own table and counts).
template <int Tag>
struct Counting {
    static inline int counts[kFileStackSlots] = {};
    static bool Count(FileStackLayer** self, OpParams* p) {
        ++counts[p->op / 4];
        return ForwardToLowerLayer(self, p);
    }
    static constexpr FileStackTable table = MakeFilledFileStackTable(Count, {});
    static void Reset() {
        for (int& c : counts) {
            c = 0;
        }
    }
    static int Of(uint32_t op) { return counts[op / 4]; }
    static int Total() {
        int total = 0;
        for (int c : counts) {
            total += c;
        }
        return total;
    }
};
using Private = Counting<1>;
using Global = Counting<2>;

// A layer whose WriteAt fails, as a full disk would.
bool FailingWriteAt(FileStackLayer**, OpParams*) {
    return false;
}
constexpr FileStackTable kFailingWrites = MakeFilledFileStackTable(nullptr, {{Op::WriteAt, FailingWriteAt}});

// A layer that names another working folder.
bool OtherWorkingDirectory(FileStackLayer**, OpParams* p) {
    std::snprintf(p->outBuffer, p->outSize, "%s", "/private-working-folder");
    return true;
}
constexpr FileStackTable kOtherFolder =
    MakeFilledFileStackTable(nullptr, {{Op::GetWorkingDirectory, OtherWorkingDirectory}});

// A private stack (a clone of the default one) with a counting layer on top,
// and a counting layer of another kind on the global stack.
class NestedOps : public ::testing::Test {
  protected:
    void SetUp() override {
        GetPathType("/");  // the default global stack
        CloneFileStack(GetFileStack(), &stack_);
        ASSERT_NE(stack_, nullptr);
        ASSERT_EQ(stack_->sourceTable, FileStack_Posix);
        PushFileStackLayer(&stack_, Private::table);
        PushFileStackLayer(GetFileStack(), Global::table);
        Private::Reset();
        Global::Reset();
    }
    void TearDown() override {
        EXPECT_TRUE(PopFileStackLayer(GetFileStack(), Global::table));
        ReleaseFileStackLayer(stack_);
    }
    // Runs a record on the private stack; the counts start from zero.
    bool RunPrivately(OpParams* p) {
        Private::Reset();
        Global::Reset();
        return DispatchFileStackOp(&stack_, p);
    }
    FileStackLayer* stack_ = nullptr;
};

TEST_F(NestedOps, CopyReadsAndWritesEveryChunkOnTheStackItCameInOn) {
    TempDir dir;
    // Two full rounds of the 10 MiB copy buffer and a part of a third.
    std::string data(2 * 10485760 + 1000, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 131 >> 7);
    }
    ASSERT_TRUE(WriteFile(dir / "src", data));
    Private::Reset();
    Global::Reset();
    EXPECT_TRUE(CopyOnStack(&stack_, (dir / "src").c_str(), (dir / "dst").c_str(), false));
    EXPECT_TRUE(ReadFile(dir / "dst") == data);
    EXPECT_EQ(Private::Of(Op::Copy), 1);
    EXPECT_EQ(Private::Of(Op::Open), 2);
    EXPECT_EQ(Private::Of(Op::GetInfo), 1);
    EXPECT_EQ(Private::Of(Op::ReadAt), 3);
    EXPECT_EQ(Private::Of(Op::WriteAt), 3);
    EXPECT_EQ(Private::Of(Op::Close), 2);
    EXPECT_EQ(Private::Of(Op::Delete), 0);
    EXPECT_EQ(Global::Total(), 0);

    // The same copy through the flat API runs on the global stack, all of it.
    Private::Reset();
    EXPECT_TRUE(Copy((dir / "src").c_str(), (dir / "dst2").c_str(), false));
    EXPECT_EQ(Global::Of(Op::ReadAt), 3);
    EXPECT_EQ(Global::Of(Op::WriteAt), 3);
    EXPECT_EQ(Private::Total(), 0);
}

TEST_F(NestedOps, AFailingLayerOnThePrivateStackFailsOnlyTheCopyMadeThere) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "src", std::string(5000, 'c')));
    PushFileStackLayer(&stack_, kFailingWrites);
    Private::Reset();
    Global::Reset();
    EXPECT_FALSE(CopyOnStack(&stack_, (dir / "src").c_str(), (dir / "dst").c_str(), false));
    EXPECT_NE(access((dir / "dst").c_str(), F_OK), 0);
    // Every nested operation started at the private top: the failing layer took
    // the write; the counting layer below it saw the rest, the delete too.
    EXPECT_EQ(Private::Of(Op::Open), 2);
    EXPECT_EQ(Private::Of(Op::ReadAt), 1);
    EXPECT_EQ(Private::Of(Op::WriteAt), 0);
    EXPECT_EQ(Private::Of(Op::Close), 2);
    EXPECT_EQ(Private::Of(Op::Delete), 1);
    EXPECT_EQ(Global::Total(), 0);
    EXPECT_TRUE(PopFileStackLayer(&stack_, kFailingWrites));

    // The global stack has no failing layer: the same copy made there succeeds.
    EXPECT_TRUE(Copy((dir / "src").c_str(), (dir / "dst").c_str(), false));
    EXPECT_EQ(ReadFile(dir / "dst"), std::string(5000, 'c'));
}

TEST_F(NestedOps, MoveAcrossFileSystemsCopiesAndDeletesOnTheStackItCameInOn) {
    TempDir dir;
    std::string from = dir / "small";
    std::string to = "/dev/shm/zn-nested-move-" + std::to_string(getpid());
    unlink(to.c_str());
    struct stat here, there;
    ASSERT_EQ(stat(dir.path().c_str(), &here), 0);
    ASSERT_EQ(stat("/dev/shm", &there), 0);
    ASSERT_NE(here.st_dev, there.st_dev) << "the move must cross file systems";
    ASSERT_TRUE(WriteFile(from, "a few bytes"));
    Private::Reset();
    Global::Reset();
    EXPECT_TRUE(MoveOnStack(&stack_, from.c_str(), to.c_str()));
    EXPECT_NE(access(from.c_str(), F_OK), 0);
    EXPECT_EQ(ReadFile(to), "a few bytes");
    unlink(to.c_str());
    EXPECT_EQ(Private::Of(Op::Move), 1);
    EXPECT_EQ(Private::Of(Op::Copy), 1);
    EXPECT_EQ(Private::Of(Op::Open), 2);
    EXPECT_EQ(Private::Of(Op::ReadAt), 1);
    EXPECT_EQ(Private::Of(Op::WriteAt), 1);
    EXPECT_EQ(Private::Of(Op::Delete), 1);
    EXPECT_EQ(Global::Total(), 0);
}

TEST_F(NestedOps, RealPathAsksTheStackItCameInOnForTheWorkingFolder) {
    PushFileStackLayer(&stack_, kOtherFolder);
    char out[256] = {};
    OpParams p{};
    p.op = Op::GetRealPath;
    p.path = "x/../y";
    p.outBuffer = out;
    p.outSize = sizeof out;
    EXPECT_TRUE(RunPrivately(&p));
    EXPECT_STREQ(out, "/private-working-folder/y");
    // The folder came from the layer above the counting one; the question reached it.
    EXPECT_EQ(Private::Of(Op::IsAbsolutePath), 1);
    EXPECT_EQ(Private::Of(Op::GetWorkingDirectory), 0);
    EXPECT_EQ(Global::Total(), 0);
    EXPECT_TRUE(PopFileStackLayer(&stack_, kOtherFolder));

    // The global stack knows nothing of that folder.
    char cwd[256];
    ASSERT_TRUE(GetWorkingDirectory(cwd, sizeof cwd));
    char global[256];
    EXPECT_TRUE(GetRealPath("x/../y", global, sizeof global, false));
    EXPECT_EQ(std::string(global), std::string(cwd) + "/y");

    EXPECT_TRUE(RunPrivately(&p));
    EXPECT_EQ(Private::Of(Op::IsAbsolutePath), 1);
    EXPECT_EQ(Private::Of(Op::GetWorkingDirectory), 1);
    EXPECT_EQ(Global::Total(), 0);
}

bool Ignore(const DirEntry*) {
    return true;
}

TEST_F(NestedOps, ProcessDirFastAsksTheStackItCameInOnForEachFollowedLink) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "file", "x"));
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "link1").c_str()), 0);
    ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "link2").c_str()), 0);
    OpParams p{};
    p.op = Op::ProcessDirFast;
    p.path = dir.path().c_str();
    p.callback = Ignore;
    EXPECT_TRUE(RunPrivately(&p));
    EXPECT_EQ(Private::Of(Op::GetPathType), 2);
    EXPECT_EQ(Global::Total(), 0);
    p.flags = 1;  // links not followed: nothing to ask
    EXPECT_TRUE(RunPrivately(&p));
    EXPECT_EQ(Private::Of(Op::GetPathType), 0);
}

TEST_F(NestedOps, SetHandleFlagsAndIsFileLockedStayOnTheStackTheyCameInOn) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "f", "x"));
    FileHandle* h = nullptr;
    ASSERT_TRUE(OpenOnStack(&stack_, (dir / "f").c_str(), OpenFlag::ReadExisting, &h));
    OpParams flags{};
    flags.op = Op::SetHandleFlags;
    flags.handle = h;
    flags.flags = OpenFlag::Uncached;
    EXPECT_TRUE(RunPrivately(&flags));
    EXPECT_EQ(Private::Of(Op::Flush), 1);
    EXPECT_EQ(Global::Total(), 0);
    EXPECT_TRUE(CloseOnStack(&stack_, h));

    std::string path = dir / "f";
    OpParams locked{};
    locked.op = Op::IsFileLocked;
    locked.path = path.c_str();
    zn::test::SetLastCode(0);
    EXPECT_FALSE(RunPrivately(&locked));  // it could be opened: not locked
    EXPECT_EQ(zn::test::LastCode(), kFileFailed);
    EXPECT_EQ(Private::Of(Op::GetPathType), 1);
    EXPECT_EQ(Private::Of(Op::Open), 1);
    EXPECT_EQ(Private::Of(Op::Close), 1);
    EXPECT_EQ(Global::Total(), 0);
}

// Copy moves the bytes inside the kernel only where no layer above the Posix
// layer would see its reads and writes; with a layer above it reads and writes
// through the stack. Both give the source's bytes, and the target's mode is a
// new file's, whatever the source's.
TEST_F(NestedOps, ACopyWithNoLayerAboveThePosixLayerGivesTheBytesOfTheReadWriteLoop) {
    constexpr size_t kCopyBuffer = 10485760;  // the loop's largest chunk
    struct Case {
        const char* name;
        size_t size;
        bool otherFileSystem;  // the kernel refuses to copy across: the loop does it
    };
    const Case cases[] = {
        {"one byte", 1, false},
        {"part of a buffer", 65537, false},
        {"two buffers and a part", 2 * kCopyBuffer + 12345, false},
        {"to another file system", 65537, true},
    };
    FileStackLayer* plain = nullptr;  // the Posix layer over the defaults, nothing above
    CloneFileStack(&stack_->next, &plain);
    ASSERT_EQ(plain->sourceTable, FileStack_Posix);
    mode_t old = umask(027);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string data = zn::test::RandomBytes(c.size, 7);
        const std::string source = dir / "source";
        ASSERT_TRUE(WriteFile(source, data));
        ASSERT_EQ(chmod(source.c_str(), 0700), 0);
        const std::string inKernel =
            c.otherFileSystem ? "/dev/shm/zn-copy-" + std::to_string(getpid()) : dir / "in-kernel";
        unlink(inKernel.c_str());
        EXPECT_TRUE(CopyOnStack(&plain, source.c_str(), inKernel.c_str(), false));
        Private::Reset();
        EXPECT_TRUE(CopyOnStack(&stack_, source.c_str(), (dir / "loop").c_str(), false));
        EXPECT_EQ(Private::Of(Op::ReadAt), static_cast<int>((c.size + kCopyBuffer - 1) / kCopyBuffer));
        EXPECT_EQ(Private::Of(Op::WriteAt), Private::Of(Op::ReadAt));
        EXPECT_TRUE(ReadFile(inKernel) == data);
        EXPECT_TRUE(ReadFile(dir / "loop") == data);
        EXPECT_EQ(zn::test::ModeOf(inKernel), 0640u);
        EXPECT_EQ(zn::test::ModeOf(dir / "loop"), 0640u);
        unlink(inKernel.c_str());
    }
    umask(old);
    EXPECT_EQ(Global::Total(), 0);
    ReleaseFileStackLayer(plain);
}

// The Posix layer's own GetInfo, after which the copy's source shrinks: the
// copy's reads and writes are still the Posix layer's, so it copies in the
// kernel, and finds less than it was told.
std::string gShrinkAfterInfo;
bool InfoThenShrink(FileStackLayer** self, OpParams* p) {
    bool ok = FileStack_Posix.slots[Op::GetInfo / 4](self, p);
    if (!gShrinkAfterInfo.empty() && p->handle != nullptr && gShrinkAfterInfo == p->handle->path) {
        EXPECT_EQ(truncate(gShrinkAfterInfo.c_str(), 1000), 0);
        gShrinkAfterInfo.clear();
    }
    return ok;
}

TEST(CopyInKernel, ASourceThatShrinksFailsTheCopyAndRemovesTheTarget) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "src", zn::test::RandomBytes(100000, 3)));
    GetPathType("/");
    FileStackLayer* plain = nullptr;
    CloneFileStack(GetFileStack(), &plain);
    ASSERT_EQ(plain->sourceTable, FileStack_Posix);
    plain->slots[Op::GetInfo / 4] = InfoThenShrink;
    gShrinkAfterInfo = dir / "src";
    EXPECT_FALSE(CopyOnStack(&plain, (dir / "src").c_str(), (dir / "dst").c_str(), false));
    EXPECT_TRUE(gShrinkAfterInfo.empty());
    EXPECT_NE(access((dir / "dst").c_str(), F_OK), 0);
    ReleaseFileStackLayer(plain);
}

// What a layer saw as the record's entry stack.
FileStackLayer** gSeenEntry = nullptr;
bool SeeEntry(FileStackLayer** self, OpParams* p) {
    gSeenEntry = EntryStack(self, p);
    return ForwardToLowerLayer(self, p);
}
constexpr FileStackTable kSeeing = MakeFilledFileStackTable(nullptr, {{Op::GetPathType, SeeEntry}});

TEST_F(NestedOps, TheEntryStackLastsAsLongAsTheFirstDispatch) {
    PushFileStackLayer(&stack_, Private::table);  // forwarding over the seeing layer
    FileStackLayer* seeing = RetainFileStackLayer(MakeFileStackLayer(kSeeing));
    seeing->next = stack_->next;
    stack_->next = seeing;
    OpParams p{};
    p.op = Op::GetPathType;
    p.path = "/";
    p.info = &p.infoBuffer;
    gSeenEntry = nullptr;
    EXPECT_TRUE(DispatchFileStackOp(&stack_, &p));
    EXPECT_EQ(p.infoBuffer.kind, PathKind::Directory);
    EXPECT_EQ(gSeenEntry, &stack_);    // forwarded, still the stack it came in on
    EXPECT_EQ(p.entryStack, nullptr);  // and the record can be used again anywhere
    // A handler called without the dispatcher works on its own layer and below.
    FileStackLayer** self = &stack_->next;
    EXPECT_EQ(EntryStack(self, &p), self);
}

// Tables by name: each line lands in its slot; an unnamed slot would not compile.
bool NamedGetInfo(FileStackLayer**, OpParams*) {
    return true;
}
constexpr FileStackTable kNamed = MakeFilledFileStackTable(nullptr, {{Op::GetInfo, NamedGetInfo}});
static_assert(kNamed.slots[8] == NamedGetInfo && kNamed.slots[0] == nullptr && kNamed.slots[31] == nullptr);

TEST(FileStackTables, EverySlotOfTheCoreTablesIsWhereThePartPutsIt) {
    for (int i = 0; i < kFileStackSlots; ++i) {
        EXPECT_NE(FileStack_Posix.slots[i], nullptr) << i;
        EXPECT_EQ(FileStack_Bootstrap.slots[i], FileStack_Bootstrap.slots[0]) << i;
        bool throttleEmpty = i == 0 || i == 26 || i == 27;
        EXPECT_EQ(FileStack_Throttle.slots[i] == nullptr, throttleEmpty) << i;
        if (i < 31) {
            EXPECT_EQ(FileStack_Default.slots[i], FileStack_Default.slots[0]) << i;
        }
    }
    EXPECT_NE(FileStack_Default.slots[31], FileStack_Default.slots[0]);
    EXPECT_EQ(FileStack_Throttle.slots[Op::Read / 4], FileStack_Throttle.slots[Op::ReadAt / 4]);
    EXPECT_NE(FileStack_Throttle.slots[Op::Read / 4], &ForwardToLowerLayer);
    EXPECT_EQ(FileStack_Throttle.slots[Op::Open / 4], &ForwardToLowerLayer);
}

}  // namespace
