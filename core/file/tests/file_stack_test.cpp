#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/file/File.h"
#include "core/file/FileStack.h"
#include "core/file/tests/ErrorProbe.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace Corvanth::File;
using zn::test::LastCode;
using zn::test::SetLastCode;

// A layer that counts GetInfo calls and forwards them explicitly.
int gCounted = 0;
bool CountingGetInfo(FileStackLayer** self, OpParams* p) {
    ++gCounted;
    return ForwardToLowerLayer(self, p);
}
FileStackOp gCountingTable[kFileStackSlots] = {};
FileStackOp gEmptyTable[kFileStackSlots] = {};

struct Tables {
    Tables() { gCountingTable[Op::GetInfo / 4] = CountingGetInfo; }
} gTables;

TEST(FileStack, FirstOperationBuildsPosixOverDefaultsAndDropsEarlierPushes) {
    zn::test::ChildStatus s = zn::test::RunInChild([] {
        // Pushed before any operation ran: above the bootstrap layer.
        PushFileStackLayer(GetFileStack(), gCountingTable);
        if (FindGlobalFileStackLayer(FileStack_Posix) != nullptr) {
            return 1;
        }
        if (GetPathType("/") != PathKind::Directory) {
            return 2;
        }
        FileStackLayer* posix = FindGlobalFileStackLayer(FileStack_Posix);
        FileStackLayer* counting = FindGlobalFileStackLayer(gCountingTable);
        if (posix == nullptr || counting != nullptr) {
            return 3;
        }
        bool defaultBelow = posix->next != nullptr && posix->next->sourceTable == FileStack_Default &&
                            posix->next->next == nullptr;
        ReleaseFileStackLayer(posix);
        return defaultBelow ? 0 : 4;
    });
    EXPECT_TRUE(s.ExitedWith(0)) << s.Describe();
}

TEST(FileStack, UnhandledOperationsAnswerFalseAndLeaveTheErrorCode) {
    GetPathType("/");  // make sure the default stack is built
    SetLastCode(1234);
    EXPECT_FALSE(QueryLayer("/"));
    EXPECT_FALSE(Operation104(nullptr, false));
    EXPECT_FALSE(Operation108(nullptr, 0, 10));
    EXPECT_EQ(LastCode(), 1234);
    // A layer with no slots at all falls through everywhere; an unknown code is refused.
    FileStackLayer* empty = RetainFileStackLayer(MakeFileStackLayer(gEmptyTable));
    OpParams p{};
    p.op = Op::GetPathType;
    p.path = "/";
    p.info = &p.infoBuffer;
    EXPECT_FALSE(DispatchFileStackOp(&empty, &p));
    p.op = 32 * 4;
    EXPECT_FALSE(DispatchFileStackOp(GetFileStack(), &p));
    ReleaseFileStackLayer(empty);
    EXPECT_EQ(LastCode(), 1234);
}

TEST(FileStack, NullSlotAndForwardingSlotReachTheLayerBelowAlike) {
    FileInfo direct{}, viaEmpty{}, viaCounting{};
    GetPathType("/");
    ASSERT_TRUE(GetPathInfo("/tmp", &direct));
    PushFileStackLayer(GetFileStack(), gEmptyTable);
    ASSERT_TRUE(GetPathInfo("/tmp", &viaEmpty));
    EXPECT_TRUE(PopFileStackLayer(GetFileStack(), gEmptyTable));
    gCounted = 0;
    PushFileStackLayer(GetFileStack(), gCountingTable);
    ASSERT_TRUE(GetPathInfo("/tmp", &viaCounting));
    EXPECT_EQ(gCounted, 1);
    EXPECT_TRUE(PopFileStackLayer(GetFileStack(), gCountingTable));
    for (const FileInfo* i : {&viaEmpty, &viaCounting}) {
        EXPECT_EQ(i->kind, PathKind::Directory);
        EXPECT_EQ(i->attributes, Attribute::Directory);
        EXPECT_EQ(i->modificationTime, direct.modificationTime);
    }
}

TEST(FileStack, PopExaminesOnlyTheTop) {
    GetPathType("/");
    PushFileStackLayer(GetFileStack(), gCountingTable);
    PushFileStackLayer(GetFileStack(), gEmptyTable);
    EXPECT_FALSE(PopFileStackLayer(GetFileStack(), gCountingTable));
    FileStackLayer* found = FindGlobalFileStackLayer(gCountingTable);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->sourceTable, gCountingTable);
    ReleaseFileStackLayer(found);
    EXPECT_TRUE(PopFileStackLayer(GetFileStack(), gEmptyTable));
    EXPECT_TRUE(PopFileStackLayer(GetFileStack(), gCountingTable));
    EXPECT_EQ(FindGlobalFileStackLayer(gCountingTable), nullptr);
}

TEST(FileStack, ShutdownOnTheDefaultStackAnswersTrue) {
    FileStackLayer* stack = RetainFileStackLayer(MakeFileStackLayer(FileStack_Default));
    OpParams p{};
    p.op = Op::Shutdown;
    EXPECT_TRUE(DispatchFileStackOp(&stack, &p));
    p.op = Op::GetInfo;
    EXPECT_FALSE(DispatchFileStackOp(&stack, &p));
    ReleaseFileStackLayer(stack);
}

TEST(FileStack, CloneRebuildsFromTablesAndReplaceSwapsHandlers) {
    FileStackLayer* stack = RetainFileStackLayer(MakeFileStackLayer(FileStack_Default));
    PushFileStackLayer(&stack, FileStack_Posix);
    PushFileStackLayer(&stack, gEmptyTable);
    stack->slots[Op::GetInfo / 4] = CountingGetInfo;  // a change the clone must not carry
    FileStackLayer* clone = nullptr;
    CloneFileStack(&stack, &clone);
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone, stack);
    EXPECT_EQ(clone->sourceTable, gEmptyTable);
    EXPECT_EQ(clone->slots[Op::GetInfo / 4], nullptr);
    EXPECT_EQ(clone->next->sourceTable, FileStack_Posix);
    EXPECT_EQ(clone->next->next->sourceTable, FileStack_Default);
    EXPECT_EQ(clone->next->next->next, nullptr);
    ReleaseFileStackLayer(clone);
    ReleaseFileStackLayer(stack);

    // Replace works on the global stack: the counting table takes the empty one's place.
    GetPathType("/");
    PushFileStackLayer(GetFileStack(), gEmptyTable);
    ReplaceFileStackTable(gEmptyTable, gCountingTable);
    gCounted = 0;
    FileInfo info{};
    EXPECT_TRUE(GetPathInfo("/", &info));
    EXPECT_EQ(gCounted, 1);
    EXPECT_FALSE(PopFileStackLayer(GetFileStack(), gEmptyTable));
    EXPECT_TRUE(PopFileStackLayer(GetFileStack(), gCountingTable));
}

TEST(FileStack, ExchangeHandsOutTheStackAndANullGivesABootstrapLayer) {
    GetPathType("/");
    FileStackLayer* mine = nullptr;
    ExchangeFileStack(&mine);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->sourceTable, FileStack_Posix);
    FileStackLayer* now = nullptr;
    AcquireFileStack(&now);
    EXPECT_EQ(now->sourceTable, FileStack_Bootstrap);
    ReleaseFileStackLayer(now);
    // The next operation bootstraps a fresh Posix stack.
    EXPECT_EQ(GetPathType("/"), PathKind::Directory);
    FileStackLayer* posix = FindGlobalFileStackLayer(FileStack_Posix);
    ASSERT_NE(posix, nullptr);
    EXPECT_NE(posix, mine);
    ReleaseFileStackLayer(posix);
    ExchangeFileStack(&mine);  // put the first one back; `mine` now holds the fresh one
    ReleaseFileStackLayer(mine);
}

TEST(FileStack, ModuleShutdownEndsTheStackAndALaterOperationBuildsANewOne) {
    zn::test::ChildStatus s = zn::test::RunInChild([] {
        if (GetPathType("/") != PathKind::Directory) {
            return 1;
        }
        ShutdownFileModule();
        if (GetPathType("/") != PathKind::Directory) {
            return 2;
        }
        FileStackLayer* posix = FindGlobalFileStackLayer(FileStack_Posix);
        bool ok = posix != nullptr;
        ReleaseFileStackLayer(posix);
        return ok ? 0 : 3;
    });
    EXPECT_TRUE(s.ExitedWith(0)) << s.Describe();
}

TEST(FileStack, ThrottleLayerForwardsAndDelaysReads) {
    zn::test::TempDir dir;
    std::string data(20000, 'z');
    ASSERT_TRUE(zn::test::WriteFile(dir / "f", data));
    FileHandle* h = nullptr;
    ASSERT_TRUE(Open((dir / "f").c_str(), OpenFlag::ReadExisting, &h));  // builds the default stack
    SetThrottleRate(1000000);  // 20,000 bytes are expected to take 20 ms
    PushFileStackLayer(GetFileStack(), FileStack_Throttle);
    std::string back(data.size(), '\0');
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ReadAtExact(h, back.data(), 0, static_cast<uint32_t>(back.size())));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(back, data);
    EXPECT_GE(took, std::chrono::milliseconds(10));
    EXPECT_FALSE(QueryLayer("/"));  // slot 0 empty: falls through to the Posix answer
    EXPECT_TRUE(PopFileStackLayer(GetFileStack(), FileStack_Throttle));
    SetThrottleRate(56888);
    EXPECT_TRUE(Close(h));
}

}  // namespace
