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
            if (!Open(path.c_str(), 0x1005, &h)) {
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
    ASSERT_TRUE(Open(path.c_str(), 0x1005, &h));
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

TEST(FileStackThreads, ConcurrentFirstOperationsLeaveOneWorkingStack) {
    zn::test::ChildStatus s = zn::test::RunInChild([] {
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                if (GetPathType("/") != 2) {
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
