// The frame-pointer walk on real stacks (our own frames keep frame pointers;
// the test framework's may not, so the chains above the test bodies are
// short) and on crafted chains in ordinary buffers.
#include "crash/walk/StackCapture.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "crash/walk/tests/ReturnAddresses.h"
#include "platform/ThreadList.h"

namespace Corvanth::Debug {
namespace {

using zn::test::ReturnAddresses;

struct Probe {
    uint32_t skip = 0;
    bool fromState = false;
    ThreadStackTrace record{};
    int count = 0;
    std::vector<uint64_t> above;  // ReturnAddresses of the capturing function
    uint64_t functionStart = 0;
};

__attribute__((noinline)) void CaptureIn(Probe* probe) {
    probe->functionStart = reinterpret_cast<uint64_t>(&CaptureIn);
    probe->above = ReturnAddresses(__builtin_frame_address(0), 6);
    CrashThreadState state{};
    state.rip = 0x1234;  // step 0 of a state: always left out
    state.rbp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    state.threadPort = 77;
    probe->count = CaptureStackTrace(&probe->record, probe->record.frames,
                                     probe->fromState ? &state : nullptr, probe->skip, 0);
    asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
}

// A few real frames above the capturing one, so that every skip has one to find.
__attribute__((noinline)) void Nest(Probe* probe, int depth) {
    if (depth == 0)
        CaptureIn(probe);
    else
        Nest(probe, depth - 1);
    asm volatile("" ::: "memory");
}

TEST(StackCapture, SkipCountsLeaveOutTheEntryPointsAndTheStateEip) {
    // From the calling thread the first frame is the capturing function's own
    // pc; from a state, skip s leaves out s + 3 steps of it (its rip first).
    struct Case {
        uint32_t skip;
        bool fromState;
        int firstAbove;  // index into `above` of the first frame; -1: inside CaptureIn
    };
    const Case cases[] = {
        {0, false, -1}, {1, false, 0}, {2, false, 1}, {0, true, 1}, {1, true, 2}, {2, true, 3},
    };
    for (const Case& c : cases) {
        Probe probe;
        probe.skip = c.skip;
        probe.fromState = c.fromState;
        Nest(&probe, 6);
        SCOPED_TRACE(testing::Message() << "skip " << c.skip << (c.fromState ? " from a state" : " live"));
        ASSERT_GE(probe.count, 2);
        const uint64_t first = probe.record.frames[0].pc;
        if (c.firstAbove < 0) {
            EXPECT_GT(first, probe.functionStart);
            EXPECT_LT(first, probe.functionStart + 4096);
            EXPECT_EQ(probe.record.frames[1].pc, probe.above[0]);
        } else {
            EXPECT_EQ(first, probe.above[c.firstAbove]);
            EXPECT_EQ(probe.record.frames[1].pc, probe.above[c.firstAbove + 1]);
        }
        EXPECT_EQ(probe.record.threadPort, c.fromState ? 77u : zn::platform::CurrentThreadId());
    }
}

__attribute__((noinline)) int Deep(ThreadStackTrace* record, int depth) {
    if (depth == 0)
        return CaptureStackTrace(record, nullptr, nullptr, 0, 0);
    int n = Deep(record, depth - 1);
    asm volatile("" ::: "memory");
    return n;
}

TEST(StackCapture, ChainDeeperThanFiftyGivesExactlyFifty) {
    ThreadStackTrace record{};
    EXPECT_EQ(Deep(&record, 80), 50);
    for (uint32_t i = 0; i + 1 < kStackTraceFrames; ++i)
        EXPECT_LT(record.frames[i].framePointer, record.frames[i + 1].framePointer) << i;
}

__attribute__((noinline)) void CompareLiveWithZeroRbp(std::vector<uint64_t>* live,
                                                      std::vector<uint64_t>* zero) {
    live->assign(20, 0);
    zero->assign(20, 0);
    CrashThreadState state{};
    state.rip = 0x1234;  // ignored: rbp 0 means the calling thread
    live->resize(WalkStackAddresses(20, live->data(), nullptr, 0));
    zero->resize(WalkStackAddresses(20, zero->data(), &state, 0));
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void NestCompare(std::vector<uint64_t>* live, std::vector<uint64_t>* zero,
                                           int depth) {
    if (depth == 0)
        CompareLiveWithZeroRbp(live, zero);
    else
        NestCompare(live, zero, depth - 1);
    asm volatile("" ::: "memory");
}

TEST(StackCapture, StateWithoutFramePointerWalksTheCallingThread) {
    std::vector<uint64_t> live, zero;
    NestCompare(&live, &zero, 4);
    ASSERT_GT(live.size(), 2u);
    ASSERT_EQ(live.size(), zero.size());
    // The first frame is the return address into the caller of the walk, which
    // differs between the two calls; the callers above are the same.
    EXPECT_NE(live[0], zero[0]);
    for (size_t i = 1; i < live.size(); ++i)
        EXPECT_EQ(live[i], zero[i]) << i;
}

// A crafted chain in a buffer: frame i at word 2i holds the next frame's
// address and the return address 0x1000 + i + 1.
struct CraftedChain {
    explicit CraftedChain(size_t frames) : words(2 * frames + 2, 0) {
        for (size_t i = 0; i + 1 < frames; ++i) {
            words[2 * i] = Address(2 * (i + 1));
            words[2 * i + 1] = 0x1000 + i + 1;
        }
    }
    uint64_t Address(size_t word) const { return reinterpret_cast<uint64_t>(&words[word]); }
    CrashThreadState State() const {
        CrashThreadState state{};
        state.rip = 0x1000;
        state.rbp = Address(0);
        return state;
    }
    std::vector<uint64_t> words;
};

TEST(StackCapture, WalkEndsAtABadSavedFramePointerAfterWritingTheFrame) {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    struct Case {
        const char* what;
        int (*bad)(CraftedChain&, uint64_t unreadable);
    };
    const Case cases[] = {
        {"lower", [](CraftedChain& c, uint64_t) { return (c.words[6] = c.Address(2)), 3; }},
        {"equal", [](CraftedChain& c, uint64_t) { return (c.words[6] = c.Address(6)), 3; }},
        {"misaligned", [](CraftedChain& c, uint64_t) { return (c.words[6] = c.Address(8) + 4), 3; }},
        {"unreadable", [](CraftedChain& c, uint64_t u) { return (c.words[6] = u), 4; }},
    };
    for (const Case& c : cases) {
        CraftedChain chain(10);
        int expected = c.bad(chain, reinterpret_cast<uint64_t>(page));
        CrashThreadState state = chain.State();
        uint64_t pcs[16] = {};
        EXPECT_EQ(WalkStackAddresses(16, pcs, &state, 0), expected) << c.what;
        // The state's rip is step 0 and left out; the rest are the return addresses.
        for (int i = 0; i < expected; ++i)
            EXPECT_EQ(pcs[i], 0x1001u + i) << c.what;
    }
    munmap(page, 4096);
}

TEST(StackCapture, WalkTakesAtMost256Steps) {
    CraftedChain chain(400);
    CrashThreadState state = chain.State();
    std::vector<uint64_t> pcs(400);
    // Step 0, the state's rip, is left out; 255 steps remain.
    EXPECT_EQ(WalkStackAddresses(400, pcs.data(), &state, 0), 255);
    EXPECT_EQ(pcs[254], 0x1000u + 255);
    std::vector<StackFrame> frames(400);
    EXPECT_EQ(WalkStackFrames(400, frames.data(), &state, 10), 245);
    EXPECT_EQ(frames[0].pc, 0x1000u + 11);
    EXPECT_EQ(frames[0].framePointer, chain.Address(22));
    EXPECT_EQ(frames[0].stackPointer, chain.Address(20) + 8);
    EXPECT_EQ(WalkStackAddresses(0, pcs.data(), &state, 0), 0);
}

TEST(StackCapture, CheckedReadsRefuseUnreadableMemory) {
    const uint64_t stored = 0x1122334455667788;
    void* page = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    auto base = reinterpret_cast<uint64_t>(page);
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(base + 4096), 4096, PROT_NONE), 0);
    *reinterpret_cast<uint64_t*>(base + 4088) = stored;
    struct Case {
        uint64_t address;
        bool readable;
    };
    const Case cases[] = {{base + 4088, true}, {base + 4092, false}, {base + 4096, false}, {0, false}};
    for (const Case& c : cases) {
        uint64_t word = c.address;
        EXPECT_EQ(SafeReadWord(&word), c.readable) << std::hex << c.address;
        EXPECT_EQ(word, c.readable ? stored : c.address);
        EXPECT_EQ(IsMemoryReadable(c.address, 8), c.readable);
    }
    EXPECT_TRUE(IsMemoryReadable(base, 4096));
    EXPECT_FALSE(IsMemoryReadable(base, 4097));
    munmap(page, 8192);
}

}  // namespace
}  // namespace Corvanth::Debug
