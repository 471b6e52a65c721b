/*
 * Runs file operations on several threads while layers are pushed onto and popped off the file
 * stack, and checks that operations still succeed and meet just the layers they should. The layers
 * are built from tables of handlers that count, flag or hold an operation and then pass it on with
 * ForwardToLowerLayer, so the real file work still happens below them. A layer is known by its
 * table, which push, pop and find all take. Tests that push or clone first run an ordinary
 * operation, so that the default stack is there. Worker threads report through atomics that the
 * test thread compares at the end.
 */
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
// Zero-initialised, so a slot is null until a test fills it. The tests rely on a null slot letting
// its operation through to the layers below: Open and GetPathInfo must keep working while this
// layer is up.
FileStackOp gCountingTable[kFileStackSlots] = {};

TEST(FileStackThreads, ReadersKeepWorkingWhileALayerIsPushedAndPopped) {
    zn::test::TempDir dir;
    std::string content;
    for (int i = 0; i < 4096; ++i) {
        // The letters repeat every 26 bytes, and 64 % 26 is 12, so the block at offset 64 starts
        // with 'm' where the block at 0 starts with 'a'. Bytes from a neighbouring reader's offset
        // would therefore not match.
        content += static_cast<char>('a' + i % 26);
    }
    std::string path = dir / "data";
    ASSERT_TRUE(zn::test::WriteFile(path, content));
    // Op codes go up in steps of four, so dividing by 4 gives the slot index. The slot is filled
    // before the readers start and before the first push, so no thread sees the table change.
    gCountingTable[Op::ReadAt / 4] = CountingReadAt;
    GetPathType("/");

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            FileHandle* h = nullptr;
            if (!Open(path.c_str(), OpenFlag::ReadExisting, &h)) {
                // A fatal gtest assertion would only leave this lambda, so the thread counts its
                // failure and ends. The push loop has a fixed length and does not wait for
                // readers, so an early exit cannot hang the test.
                failures.fetch_add(1);
                return;
            }
            char buf[64];
            // Thread 7 reads bytes 448 to 511, well inside the 4096, so a short read is always an
            // error here.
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
    // Nothing synchronises this loop with the readers, so a pop can land at any point of a running
    // read. Only this thread changes the global stack, which is why each pop must find the layer
    // just pushed.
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

// Handlers are plain functions and cannot capture, so the latches reach them through globals. They
// point at locals of the test and must be set before the layer is pushed.
std::latch* gEntered = nullptr;
std::latch* gGo = nullptr;
// Stays at -1 if the handler never ran, which no live reference count could be mistaken for.
std::atomic<int32_t> gCountSeen{-1};
// Reports that an operation is inside the layer, then holds it there until the test has popped the
// layer. Both latches start at one, and counting a latch below zero is undefined, so only one
// ReadAt may pass through per test.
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
    // A plain bool is enough: the reader writes it before it ends, and join() orders that write
    // before the check.
    bool ok = false;
    // One byte longer than the seven that are read, and zeroed, so the string comparison finds its
    // terminator.
    char buf[8] = {};
    std::thread reader([&] { ok = ReadAtExact(h, buf, 0, 7); });
    // Without this wait the pop could come before the read reached the layer, and the handler
    // would never run.
    entered.wait();
    // The pop has to return while the read is still blocked. If it waited for running operations
    // the test would deadlock, as the reader is let go only further down.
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
// The handler fills every slot and the empty list overrides none, so nested opens, closes and info
// calls are counted as well as the copy itself.
constexpr FileStackTable kPrivateCounting = MakeFilledFileStackTable(CountPrivate, {});
constexpr FileStackTable kGlobalCounting = MakeFilledFileStackTable(CountGlobal, {});

TEST(FileStackThreads, CopiesOnPrivateStacksStayThereWhileTheGlobalTopChanges) {
    zn::test::TempDir dir;
    std::string source = dir / "source";
    // 3000 bytes fit in one round of the copy buffer, so a copy makes one read and one write. A
    // source larger than the buffer would change the expected total of 4 * 100 * 8 = 3200.
    ASSERT_TRUE(zn::test::WriteFile(source, std::string(3000, 's')));
    GetPathType("/");
    gPrivateOps.store(0);
    gGlobalOps.store(0);
    std::atomic<int> finished{0};
    std::atomic<int> failures{0};
    // Each copier's own stack, cloned before the global top starts to change.
    FileStackLayer* stacks[4] = {};
    // The loop variable is a reference to the array entry, so after the push the entry itself
    // holds the new top. The copiers later pass the address of that same entry.
    for (FileStackLayer*& stack : stacks) {
        CloneFileStack(GetFileStack(), &stack);
        PushFileStackLayer(&stack, kPrivateCounting);
    }
    // Four copiers and the test thread: all five leave the latch together, so the copies overlap
    // the pushes.
    std::latch started(5);
    std::vector<std::thread> copiers;
    for (int t = 0; t < 4; ++t) {
        copiers.emplace_back([&, t] {
            started.arrive_and_wait();
            std::string target = dir / ("copy" + std::to_string(t));
            for (int i = 0; i < 100; ++i) {
                // From the second round on the target already exists, so these copies overwrite
                // it.
                if (!CopyOnStack(&stacks[t], source.c_str(), target.c_str(), true)) {
                    failures.fetch_add(1);
                }
            }
            // Released before the thread reports that it has finished, so the private stacks are
            // also taken down while the global top keeps changing.
            ReleaseFileStackLayer(stacks[t]);
            finished.fetch_add(1);
        });
    }
    started.arrive_and_wait();
    // A failed copy is counted but does not end its thread's loop, so finished still reaches 4 and
    // this loop ends.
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

// Layers that forward everything; the watched and pushed ones mark, for the
// calling thread, that an operation ran in them.
thread_local bool tRanInWatched = false;
bool WatchedOp(FileStackLayer** self, OpParams* p) {
    tRanInWatched = true;
    return ForwardToLowerLayer(self, p);
}
constexpr FileStackTable kWatched = MakeFilledFileStackTable(WatchedOp, {});
// Forwards without leaving a mark. It needs a table of its own so that it can be found and popped
// apart from the watched layer.
constexpr FileStackTable kBelowWatched = MakeFilledFileStackTable(ForwardToLowerLayer, {});

thread_local bool tRanInPushed = false;
bool PushedOp(FileStackLayer** self, OpParams* p) {
    tRanInPushed = true;
    return ForwardToLowerLayer(self, p);
}
constexpr FileStackTable kPushed = MakeFilledFileStackTable(PushedOp, {});

constexpr int kReaders = 16;

std::string Pattern(size_t size) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // Evaluated as (i * 7) % 26, giving a, h, o, v, c and so on. The four 4096-byte blocks
        // start with a, u, o and i, so reading the wrong block shows up at its first byte.
        content[i] = static_cast<char>('a' + i * 7 % 26);
    }
    return content;
}

// One 4 KiB read at the reader's own offset, checked against the content.
bool ReadBlock(FileHandle* h, int reader, const std::string& content) {
    char buf[4096];
    // Sixteen readers share four blocks: reader 5 gives 5 % 4 = 1, offset 4096. The content must
    // therefore hold at least 4 * 4096 bytes.
    uint64_t offset = static_cast<uint64_t>(reader % 4) * sizeof buf;
    return ReadAtExact(h, buf, offset, sizeof buf) &&
           content.compare(offset, sizeof buf, buf, sizeof buf) == 0;
}

TEST(FileStackThreads, ALayerPoppedUnderSixteenReadersIsFreedOnceWhenTheyHaveAllReadAgain) {
    zn::test::TempDir dir;
    const std::string content = Pattern(4 * 4096);
    const std::string path = dir / "data";
    ASSERT_TRUE(zn::test::WriteFile(path, content));
    GetPathType("/");
    // The watched layer's next is a layer of its own that only this test also
    // holds: when the watched layer is freed, that count drops by one.
    PushFileStackLayer(GetFileStack(), kBelowWatched);
    // The result carries a reference that the test owns, given back at the end. It keeps the layer
    // valid, so its count can still be read after both pops.
    FileStackLayer* below = FindGlobalFileStackLayer(kBelowWatched);
    ASSERT_NE(below, nullptr);
    PushFileStackLayer(GetFileStack(), kWatched);

    std::atomic<int> readThrough{0};
    std::atomic<bool> popped{false};
    std::atomic<int> failures{0};
    std::atomic<int> ranAfterPop{0};
    std::latch idle(kReaders + 1);
    std::latch finish(1);
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&, t] {
            FileHandle* h = nullptr;
            if (!Open(path.c_str(), OpenFlag::ReadExisting, &h)) {
                failures.fetch_add(1);
                // The test thread waits on this latch for all readers, so one that gives up must
                // still count down.
                idle.count_down();
                return;
            }
            bool counted = false;
            for (;;) {
                // Loaded before the read, so late means that the read began after both pops.
                // Loading it afterwards would also catch reads that began earlier and may rightly
                // have run in the watched layer. The acquire pairs with the release store after
                // the pops.
                bool late = popped.load(std::memory_order_acquire);
                tRanInWatched = false;
                if (!ReadBlock(h, t, content)) {
                    failures.fetch_add(1);
                }
                if (late) {
                    if (tRanInWatched) {
                        ranAfterPop.fetch_add(1);
                    }
                    break;  // one read that started after the pops
                }
                // Counts a reader once however often it reads, so a total of kReaders means that
                // every one of them has been through the layer.
                if (tRanInWatched && !counted) {
                    counted = true;
                    readThrough.fetch_add(1);
                }
            }
            idle.count_down();
            // Threads that ended here could let go of the layer by ending. Holding them shows that
            // their next read was enough. Close has to wait too, as it would be one more
            // operation.
            finish.wait();  // alive, but dispatching no more
            Close(h);
        });
    }
    // A failure also ends the wait, since a reader that could not open the file never adds to
    // readThrough.
    while (readThrough.load() < kReaders && failures.load() == 0) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(PopFileStackLayer(GetFileStack(), kWatched));
    EXPECT_TRUE(PopFileStackLayer(GetFileStack(), kBelowWatched));
    popped.store(true, std::memory_order_release);
    idle.arrive_and_wait();
    // Every reader has read again since the pops and keeps running: the watched
    // layer is gone, once, and only this test's reference to the layer below is left.
    EXPECT_EQ(std::atomic_ref<int32_t>(below->refCount).load(), 1);
    finish.count_down();
    for (std::thread& r : readers) {
        r.join();
    }
    // Checked again once the threads have ended: freeing the watched layer a second time would
    // have taken another reference from the layer below.
    EXPECT_EQ(std::atomic_ref<int32_t>(below->refCount).load(), 1);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ranAfterPop.load(), 0);
    EXPECT_EQ(FindGlobalFileStackLayer(kWatched), nullptr);
    ReleaseFileStackLayer(below);
}

TEST(FileStackThreads, ALayerPushedWhileSixteenThreadsReadIsSeenByEveryReadStartedAfterThePush) {
    zn::test::TempDir dir;
    const std::string content = Pattern(4 * 4096);
    const std::string path = dir / "data";
    ASSERT_TRUE(zn::test::WriteFile(path, content));
    GetPathType("/");
    // 4k: absent; 4k + 1: being pushed; 4k + 2: pushed; 4k + 3: being popped.
    std::atomic<uint32_t> phase{0};
    std::atomic<int> reads{0};
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> missed{0};
    std::atomic<int> stale{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&, t] {
            FileHandle* h = nullptr;
            if (!Open(path.c_str(), OpenFlag::ReadExisting, &h)) {
                failures.fetch_add(1);
                return;
            }
            while (!stop.load(std::memory_order_relaxed)) {
                // The phase is read on both sides of the read, and a read is judged only if the
                // two agree. The number only grows, so equal values mean that no push or pop was
                // announced in between. Reads that overlap a change prove nothing and count for
                // neither side.
                uint32_t before = phase.load(std::memory_order_acquire);
                tRanInPushed = false;
                if (!ReadBlock(h, t, content)) {
                    failures.fetch_add(1);
                }
                uint32_t after = phase.load(std::memory_order_acquire);
                if (before == after && before % 4 == 2 && !tRanInPushed) {
                    missed.fetch_add(1);
                }
                if (before == after && before % 4 == 0 && tRanInPushed) {
                    stale.fetch_add(1);
                }
                reads.fetch_add(1, std::memory_order_relaxed);
            }
            Close(h);
        });
    }
    // Waits for 64 more reads in total, so that reads have time to fall wholly inside the present
    // phase. Without it, phases could pass with no read to judge. A failure ends the wait.
    auto readSome = [&] {
        int target = reads.load() + 4 * kReaders;
        while (reads.load() < target && failures.load() == 0) {
            std::this_thread::yield();
        }
    };
    for (uint32_t cycle = 0; cycle < 200; ++cycle) {
        // Cycle 3 stores 13, 14, 15 and 16, and cycle 4 goes on with 17. Phases 2 and 0 modulo 4
        // are stored only after the push or pop has returned, and the odd ones before it starts.
        phase.store(4 * cycle + 1, std::memory_order_release);
        PushFileStackLayer(GetFileStack(), kPushed);
        phase.store(4 * cycle + 2, std::memory_order_release);
        readSome();
        phase.store(4 * cycle + 3, std::memory_order_release);
        EXPECT_TRUE(PopFileStackLayer(GetFileStack(), kPushed));
        phase.store(4 * cycle + 4, std::memory_order_release);
        readSome();
    }
    stop.store(true);
    for (std::thread& r : readers) {
        r.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(missed.load(), 0);  // reads started after a push returned that did not see the layer
    EXPECT_EQ(stale.load(), 0);   // reads started after a pop returned that still ran in it
    EXPECT_EQ(FindGlobalFileStackLayer(kPushed), nullptr);
}

// Eight threads race to make the first use of the stack. Whoever wins, the result must be the
// Posix layer over the default one and nothing more. A second set-up would show as an extra layer.
// The verdict leaves the child as its exit code.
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
        // Takes a reference, so the layers stay in place while the chain is inspected.
        AcquireFileStack(&top);
        bool shape = top != nullptr && top->sourceTable == FileStack_Posix && top->next != nullptr &&
                     top->next->sourceTable == FileStack_Default && top->next->next == nullptr;
        ReleaseFileStackLayer(top);
        return bad.load() == 0 && shape ? 0 : 1;
    });
    EXPECT_TRUE(s.ExitedWith(0)) << s.Describe();
}

}  // namespace
