#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/file/File.h"
#include "core/file/FileStack.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace Corvanth::File;

std::atomic<int> gCountedReads{0};
bool CountingReadAt(FileStackLayer** self, OpParams* p) {
    gCountedReads.fetch_add(1, std::memory_order_relaxed);
    return ForwardToLowerLayer(self, p);
}
FileStackOp gCountingTable[kFileStackSlots] = {};

TEST(FileStackThreads, ReadersKeepWorkingWhileALayerIsPushedAndPopped) {
    zn::test::TempDir dir;
    std::string content;
    for (int i = 0; i < 4096; ++i) {
        content += static_cast<char>('a' + i % 26);
    }
    std::string path = dir / "data";
    ASSERT_TRUE(zn::test::WriteFile(path, content));
    gCountingTable[Op::ReadAt / 4] = CountingReadAt;
    GetPathType("/");

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            FileHandle* h = nullptr;
            if (!Open(path.c_str(), OpenFlag::ReadExisting, &h)) {
                failures.fetch_add(1);
                return;
            }
            char buf[64];
            uint64_t offset = static_cast<uint64_t>(t) * 64;
            while (!stop.load(std::memory_order_relaxed)) {
                if (!ReadAtExact(h, buf, offset, sizeof buf) ||
                    content.compare(offset, sizeof buf, buf, sizeof buf)) {
                    failures.fetch_add(1);
                }
                FileInfo info{};
                if (!GetPathInfo(path.c_str(), &info) || info.size != content.size()) {
                    failures.fetch_add(1);
                }
            }
            Close(h);
        });
    }
    for (int i = 0; i < 10000; ++i) {
        PushFileStackLayer(GetFileStack(), gCountingTable);
        if (!PopFileStackLayer(GetFileStack(), gCountingTable)) {
            failures.fetch_add(1);
        }
    }
    stop.store(true);
    for (std::thread& r : readers) {
        r.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(FindGlobalFileStackLayer(gCountingTable), nullptr);
}

std::latch* gEntered = nullptr;
std::latch* gGo = nullptr;
std::atomic<int32_t> gCountSeen{-1};
bool BlockingReadAt(FileStackLayer** self, OpParams* p) {
    gEntered->count_down();
    gGo->wait();
    // Still alive after the pop: the global holder's reference is gone; the
    // wrapper's and the dispatcher's remain.
    gCountSeen.store(std::atomic_ref<int32_t>((*self)->refCount).load());
    return ForwardToLowerLayer(self, p);
}
FileStackOp gBlockingTable[kFileStackSlots] = {};

TEST(FileStackThreads, ALayerPoppedUnderARunningOperationLivesUntilItReturns) {
    zn::test::TempDir dir;
    std::string path = dir / "f";
    ASSERT_TRUE(zn::test::WriteFile(path, "payload"));
    FileHandle* h = nullptr;
    ASSERT_TRUE(Open(path.c_str(), OpenFlag::ReadExisting, &h));
    gBlockingTable[Op::ReadAt / 4] = BlockingReadAt;
    std::latch entered(1), go(1);
    gEntered = &entered;
    gGo = &go;
    PushFileStackLayer(GetFileStack(), gBlockingTable);
    bool ok = false;
    char buf[8] = {};
    std::thread reader([&] { ok = ReadAtExact(h, buf, 0, 7); });
    entered.wait();
    EXPECT_TRUE(PopFileStackLayer(GetFileStack(), gBlockingTable));
    EXPECT_EQ(FindGlobalFileStackLayer(gBlockingTable), nullptr);
    go.count_down();
    reader.join();
    EXPECT_TRUE(ok);
    EXPECT_STREQ(buf, "payload");
    EXPECT_EQ(gCountSeen.load(), 2);
    EXPECT_TRUE(Close(h));
}

std::atomic<int> gPrivateOps{0};
std::atomic<int> gGlobalOps{0};
bool CountPrivate(FileStackLayer** self, OpParams* p) {
    gPrivateOps.fetch_add(1, std::memory_order_relaxed);
    return ForwardToLowerLayer(self, p);
}
bool CountGlobal(FileStackLayer** self, OpParams* p) {
    gGlobalOps.fetch_add(1, std::memory_order_relaxed);
    return ForwardToLowerLayer(self, p);
}
constexpr FileStackTable kPrivateCounting = MakeFilledFileStackTable(CountPrivate, {});
constexpr FileStackTable kGlobalCounting = MakeFilledFileStackTable(CountGlobal, {});

TEST(FileStackThreads, CopiesOnPrivateStacksStayThereWhileTheGlobalTopChanges) {
    zn::test::TempDir dir;
    std::string source = dir / "source";
    ASSERT_TRUE(zn::test::WriteFile(source, std::string(3000, 's')));
    GetPathType("/");
    gPrivateOps.store(0);
    gGlobalOps.store(0);
    std::atomic<int> finished{0};
    std::atomic<int> failures{0};
    // Each copier's own stack, cloned before the global top starts to change.
    FileStackLayer* stacks[4] = {};
    for (FileStackLayer*& stack : stacks) {
        CloneFileStack(GetFileStack(), &stack);
        PushFileStackLayer(&stack, kPrivateCounting);
    }
    std::latch started(5);
    std::vector<std::thread> copiers;
    for (int t = 0; t < 4; ++t) {
        copiers.emplace_back([&, t] {
            started.arrive_and_wait();
            std::string target = dir / ("copy" + std::to_string(t));
            for (int i = 0; i < 100; ++i) {
                if (!CopyOnStack(&stacks[t], source.c_str(), target.c_str(), true)) {
                    failures.fetch_add(1);
                }
            }
            ReleaseFileStackLayer(stacks[t]);
            finished.fetch_add(1);
        });
    }
    started.arrive_and_wait();
    while (finished.load() < 4) {
        PushFileStackLayer(GetFileStack(), kGlobalCounting);
        if (!PopFileStackLayer(GetFileStack(), kGlobalCounting)) {
            failures.fetch_add(1);
        }
    }
    for (std::thread& c : copiers) {
        c.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(gPrivateOps.load(), 4 * 100 * 8);  // each copy: itself, 2 opens, info, read, write, 2 closes
    EXPECT_EQ(gGlobalOps.load(), 0);  // no nested operation of a private copy reached the global stack
}

TEST(FileStackThreads, ConcurrentFirstOperationsLeaveOneWorkingStack) {
    zn::test::ChildStatus s = zn::test::RunInChild([] {
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                if (GetPathType("/") != PathKind::Directory) {
                    bad.fetch_add(1);
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        FileStackLayer* top = nullptr;
        AcquireFileStack(&top);
        bool shape = top != nullptr && top->sourceTable == FileStack_Posix && top->next != nullptr &&
                     top->next->sourceTable == FileStack_Default && top->next->next == nullptr;
        ReleaseFileStackLayer(top);
        return bad.load() == 0 && shape ? 0 : 1;
    });
    EXPECT_TRUE(s.ExitedWith(0)) << s.Describe();
}

}  // namespace
