// The table-driven walker: the i386 row on crafted bytes through the read
// callback, the x86-64 row on real stacks (a signal frame among them), the
// capture's trimming, and the thread crawl over parked workers.
#include "crash/coredebug/MoreBacktrace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "crash/coredebug/StackSymbols.h"
#include "crash/walk/tests/ReturnAddresses.h"
#include "platform/SignalFrame.h"
#include "platform/ThreadList.h"
#include "platform/ThreadStop.h"

namespace MoreBacktrace {
namespace {

// ---- The i386 row on crafted memory ----------------------------------------

// A small 32-bit address space: bytes at chosen addresses, zero elsewhere in
// its regions, unreadable outside them.
class FakeMemory {
  public:
    // Regions must not overlap: At looks only at the nearest one starting at or below an address.
    // The bytes start as 0, which as a saved frame pointer ends a chain.
    void Region(uint64_t base, size_t size) { regions_[base] = std::vector<uint8_t>(size, 0); }
    // Every target byte must lie in a region made before; outside them At gives null, which is not
    // checked here.
    void Bytes(uint64_t address, const std::vector<uint8_t>& bytes) {
        for (size_t i = 0; i < bytes.size(); ++i)
            *At(address + i) = bytes[i];
    }
    void Word(uint64_t address, uint32_t value) {
        Bytes(address, {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
    }
    // Goes byte by byte, so a read that runs over a region's end returns kReadShort with the bytes
    // before the end already copied.
    int Read(uint64_t address, void* out, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            uint8_t* byte = At(address + i);
            if (byte == nullptr)
                return kReadShort;
            static_cast<uint8_t*>(out)[i] = *byte;
        }
        return 0;
    }

  private:
    uint8_t* At(uint64_t address) {
        // upper_bound finds the first region starting above the address, so the one before it is
        // the only candidate. The difference below cannot wrap because that base is at or below
        // the address: 0x20000 against the region at 0x10000 gives 0x10000, past its 0x1000 bytes,
        // hence null.
        auto it = regions_.upper_bound(address);
        if (it == regions_.begin())
            return nullptr;
        --it;
        if (address - it->first >= it->second.size())
            return nullptr;
        return &it->second[address - it->first];
    }
    std::map<uint64_t, std::vector<uint8_t>> regions_;
};

// ReadFake is a plain function that ignores its context, so a test sets this before WalkContext
// and clears it afterwards, as it points to a local.
FakeMemory* g_memory = nullptr;

int ReadFake(Context*, uint64_t address, void* buffer, size_t size) {
    return g_memory->Read(address, buffer, size);
}

const ArchitectureRow* RowOf(int32_t cpuType, bool is64Bit) {
    for (const ArchitectureRow* row = kArchitectures; row->cpuType != 0; ++row)
        if (row->cpuType == cpuType && row->is64Bit == is64Bit)
            return row;
    return nullptr;
}

constexpr uint64_t kTrampoline = 0x10400;

// A walk of the i386 row over the fake memory, with the trampoline at kTrampoline.
Context I386Context(const I386ThreadState* state, Frame* frames, uint32_t maximum, uint64_t upperBound = 0) {
    Context context{};
    context.row = RowOf(kCpuTypeX86, false);
    context.state = state;
    context.read = ReadFake;
    context.trampolineStart = kTrampoline;
    context.trampolineEnd = kTrampoline + 256;
    context.upperBound = upperBound;
    context.frames = frames;
    context.maximum = maximum;
    return context;
}

struct I386Case {
    const char* what;
    uint32_t eip;
    uint32_t upperBound;
    void (*build)(FakeMemory&);
    int error;
    std::vector<Frame> frames;
};

// A chain from ebp 0x10810: the frame there returns to `pc` with `next` as
// the saved frame pointer; 0x10820 ends the chain (0) returning to 0x10220.
void Chain(FakeMemory& m, uint32_t next, uint32_t pc) {
    m.Word(0x10810, next);
    m.Word(0x10814, pc);
    m.Word(0x10820, 0);
    m.Word(0x10824, 0x10220);
}

TEST(MoreBacktraceI386, CraftedStacksWalkAsTheTableSays) {
    // A refused frame pointer in the chain is still listed, with kFrameBad, and ends the walk: 0,
    // the misaligned 0x10822, 0x10808 below the frame before it, 0x10820 when that is the upper
    // bound, and 0x20000 outside memory. Only the last also returns an error. An unreadable pc
    // gets kPcBad, but the walk goes on from its frame pointer.
    const I386Case cases[] = {
        {"plain chain",
         0x10100,
         0,
         [](FakeMemory& m) { Chain(m, 0x10820, 0x10210); },
         0,
         {{0x10100, 0x10810, 0}, {0x10210, 0x10820, 0}, {0x10220, 0, kFrameBad}}},
        {"trap bytes before eip",
         0x10105,
         0,
         [](FakeMemory& m) {
             // The code at eip is taken to have no frame of its own: it is listed with frame
             // pointer 0, its caller comes from esp (0x10700 holds 0x10200), and that caller gets
             // the unchanged ebp. Following ebp at once would lose 0x10200.
             m.Bytes(0x10100, {0x90, 0x90, 0x90, 0xCD, 0x81});
             m.Word(0x10700, 0x10200);  // the return address on top of the stack
             Chain(m, 0x10820, 0x10210);
         },
         0,
         {{0x10105, 0, kFrameBad}, {0x10200, 0x10810, 0}, {0x10210, 0x10820, 0}, {0x10220, 0, kFrameBad}}},
        {"call to the system-call stub",
         0x10105,
         0,
         [](FakeMemory& m) {
             // The displacement 0x1FB counts from the end of the 5-byte call: 0x10105 + 0x1FB =
             // 0x10300. The walker follows it and compares the bytes found there.
             m.Bytes(0x10100, {0xE8, 0xFB, 0x01, 0x00, 0x00});  // to 0x10300
             m.Bytes(0x10300, {0x5A, 0x89, 0xE1, 0x0F, 0x34});
             m.Word(0x10700, 0x10200);
             Chain(m, 0x10820, 0x10210);
         },
         0,
         {{0x10105, 0, kFrameBad}, {0x10200, 0x10810, 0}, {0x10210, 0x10820, 0}, {0x10220, 0, kFrameBad}}},
        {"call to other code",
         0x10105,
         0,
         [](FakeMemory& m) {
             // One byte of the target differs, 0x35 for 0x34, so eip counts as ordinary code and
             // the walk follows ebp without using the word at esp.
             m.Bytes(0x10100, {0xE8, 0xFB, 0x01, 0x00, 0x00});
             m.Bytes(0x10300, {0x5A, 0x89, 0xE1, 0x0F, 0x35});
             Chain(m, 0x10820, 0x10210);
         },
         0,
         {{0x10105, 0x10810, 0}, {0x10210, 0x10820, 0}, {0x10220, 0, kFrameBad}}},
        {"pc in the trampoline",
         0x10100,
         0,
         [](FakeMemory& m) {
             // Chain must come first, because the words below overwrite the chain's end that it
             // puts at 0x10820. The pc 0x10410 falls in the trampoline, so its frame is a signal
             // frame: the next pc comes from the saved context, at 0x10900 + 24 = 0x10918, and the
             // next frame pointer, 0x10840, from the word at 0x10820.
             Chain(m, 0x10820, kTrampoline + 0x10);
             m.Word(0x10820, 0x10840);  // the interrupted frame
             m.Word(0x10834, 0x10900);  // fp + 20: the saved context
             m.Word(0x10918, 0x10230);  // its eip
             m.Word(0x10840, 0);
             m.Word(0x10844, 0x10240);
         },
         0,
         {{0x10100, 0x10810, 0},
          {kTrampoline + 0x10, 0x10820, kSignalFrame},
          {0x10230, 0x10840, 0},
          {0x10240, 0, kFrameBad}}},
        {"misaligned frame pointer",
         0x10100,
         0,
         [](FakeMemory& m) { Chain(m, 0x10822, 0x10210); },
         0,
         {{0x10100, 0x10810, 0}, {0x10210, 0x10822, kFrameBad}}},
        {"lower frame pointer",
         0x10100,
         0,
         [](FakeMemory& m) { Chain(m, 0x10808, 0x10210); },
         0,
         {{0x10100, 0x10810, 0}, {0x10210, 0x10808, kFrameBad}}},
        {"unreadable frame",
         0x10100,
         0,
         [](FakeMemory& m) { Chain(m, 0x20000, 0x10210); },
         kReadShort,
         {{0x10100, 0x10810, 0}, {0x10210, 0x20000, kFrameBad}}},
        {"unreadable pc",
         0x10100,
         0,
         [](FakeMemory& m) { Chain(m, 0x10820, 0x30000); },
         0,
         {{0x10100, 0x10810, 0}, {0x30000, 0x10820, kPcBad}, {0x10220, 0, kFrameBad}}},
        {"frame pointer at the upper bound",
         0x10100,
         0x10820,
         [](FakeMemory& m) { Chain(m, 0x10820, 0x10210); },
         0,
         {{0x10100, 0x10810, 0}, {0x10210, 0x10820, kFrameBad}}},
    };
    for (const I386Case& c : cases) {
        FakeMemory memory;
        // Covers 0x10000 to 0x10FFF with code, trampoline and stack; 0x20000 and 0x30000 stay
        // unreadable.
        memory.Region(0x10000, 0x1000);
        c.build(memory);
        g_memory = &memory;
        I386ThreadState state{};
        state.eip = c.eip;
        state.ebp = 0x10810;
        state.esp = 0x10700;
        Frame frames[16] = {};
        Context context = I386Context(&state, frames, 16, c.upperBound);
        EXPECT_EQ(WalkContext(&context), c.error) << c.what;
        ASSERT_EQ(context.count, c.frames.size()) << c.what;
        for (size_t i = 0; i < c.frames.size(); ++i) {
            EXPECT_EQ(frames[i].pc, c.frames[i].pc) << c.what << " " << i;
            EXPECT_EQ(frames[i].framePointer, c.frames[i].framePointer) << c.what << " " << i;
            EXPECT_EQ(frames[i].flags, c.frames[i].flags) << c.what << " " << i;
        }
    }
    g_memory = nullptr;
}

// A bound of 0 is replaced by 4 GiB in the context itself. The frame at 0xFFFFFFF0 with its 8
// bytes lies just below that and is accepted; its saved 0 ends the walk at the second entry.
TEST(MoreBacktraceI386, UpperBoundZeroAcceptsFramesBelowFourGigabytes) {
    FakeMemory memory;
    memory.Region(0xFFFFFF00, 0x100);
    memory.Region(0x10000, 0x100);
    memory.Word(0xFFFFFFF0, 0);
    memory.Word(0xFFFFFFF4, 0x10010);
    g_memory = &memory;
    I386ThreadState state{};
    state.eip = 0x10000;
    state.ebp = 0xFFFFFFF0;
    Frame frames[4] = {};
    Context context = I386Context(&state, frames, 4);
    EXPECT_EQ(WalkContext(&context), 0);
    EXPECT_EQ(context.upperBound, 0x100000000u);
    ASSERT_EQ(context.count, 2u);
    EXPECT_EQ(frames[0].flags, 0u);
    EXPECT_EQ(frames[1].pc, 0x10010u);
    // A frame array that is full goes on counting into scratch.
    context = I386Context(&state, frames, 1);
    EXPECT_EQ(WalkContext(&context), 0);
    EXPECT_EQ(context.count, 1u);
    g_memory = nullptr;
}

TEST(MoreBacktrace, OtherRowsAreRefused) {
    Context context{};
    context.row = RowOf(kCpuTypePowerPC, false);
    EXPECT_EQ(WalkContext(&context), ENOSYS);
    EXPECT_EQ(context.count, 0u);
    I386ThreadState state{};
    Frame frames[4];
    // Starts at a value other than 0, so the check below shows that Walk sets the count also when
    // it refuses.
    uint32_t count = 9;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Walk(getpid(), RowOf(kCpuTypeX86, false), &state, 0, 0, frames, 4, &count), ENOTSUP);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "MoreBacktrace: Cross architecture backtrace not supported because of problems finding _sigtramp.\n");
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(FindArchitecture(getpid()), RowOf(kCpuTypeX86, true));
    EXPECT_EQ(FindArchitecture(getpid() + 100000), nullptr);
    EXPECT_EQ(BacktraceThread(getpid(), zn::platform::CurrentThreadId(), 0, 0, frames, 4, &count), ESRCH);
}

// ---- The x86-64 row on real stacks -------------------------------------------

using zn::test::ReturnAddresses;

struct Captured {
    std::vector<uint64_t> pcs;
    std::vector<uint64_t> above;
    uint64_t function = 0;
};

// Sets the capture beside return addresses read separately from this function's own frame, so
// above[0] is where CaptureHere returns to. Inlined, it would have neither a frame nor an address
// range of its own.
__attribute__((noinline)) void CaptureHere(Captured* out, uint32_t asked, uint32_t flags, uint32_t skip) {
    out->function = reinterpret_cast<uint64_t>(&CaptureHere);
    out->above = ReturnAddresses(__builtin_frame_address(0), 4);
    out->pcs.assign(asked, 0);
    uint32_t count = asked;
    System_StackCrawl::CaptureCurrentBacktrace(flags, out->pcs.data(), &count, skip);
    out->pcs.resize(count);
    asm volatile("" ::: "memory");
}

// Puts depth + 1 frames of itself on the stack before CaptureHere. The asm after the recursion
// keeps the compiler from making it a loop or a jump, which would take the frames away.
__attribute__((noinline)) void Nested(Captured* out, uint32_t asked, uint32_t flags, uint32_t skip,
                                      int depth) {
    if (depth == 0)
        CaptureHere(out, asked, flags, skip);
    else
        Nested(out, asked, flags, skip, depth - 1);
    asm volatile("" ::: "memory");
}

TEST(CaptureBacktrace, StartsAtTheCallerAndKeepsToTheCountAsked) {
    Captured all;
    Nested(&all, 64, 0, 0, 6);
    ASSERT_GE(all.pcs.size(), 4u);
    // The frames of the capture and of its caller's entry are left out: the
    // first is the return address into the caller of CaptureCurrentBacktrace.
    EXPECT_GT(all.pcs[0], all.function);
    EXPECT_LT(all.pcs[0], all.function + 4096);
    EXPECT_EQ(all.pcs[1], all.above[0]);
    EXPECT_EQ(all.pcs[2], all.above[1]);

    Captured ten;
    Nested(&ten, 10, 0, 0, 20);
    EXPECT_EQ(ten.pcs.size(), 10u);
    Captured skipped;
    Nested(&skipped, 64, 0, 2, 6);
    // The depth is that of the first capture, so two skipped frames make the list exactly two
    // shorter. Nested's return addresses are the same in both runs, which allows the comparison
    // with all.above.
    ASSERT_EQ(skipped.pcs.size(), all.pcs.size() - 2);
    EXPECT_EQ(skipped.pcs[0], all.above[1]);
    Captured none;
    Nested(&none, 10, 0, 500, 2);
    EXPECT_TRUE(none.pcs.empty());

    // The simple walk keeps return addresses only, starting inside the capture.
    Captured simple;
    Nested(&simple, 64, System_StackCrawl::kSimpleWalk, 0, 6);
    ASSERT_GE(simple.pcs.size(), 6u);
    bool sawCaller = false;
    for (uint64_t pc : simple.pcs)
        sawCaller |= pc == all.above[0];
    EXPECT_TRUE(sawCaller);
}

// A signal handler's walk crosses the signal frame into the interrupted code.
std::vector<Frame> g_handlerFrames;
uint64_t g_faultPc = 0;

// Saves the fault pc before moving it. ud2 is two bytes long, and without the step the return
// would run it again and fault without end. The count is limited to 64 before it serves as the
// array's end.
void OnIllegal(int, siginfo_t*, void* raw) {
    auto* context = static_cast<ucontext_t*>(raw);
    Frame frames[64];
    uint32_t count = 0;
    BacktraceSelf(0, 0, frames, 64, &count);
    g_handlerFrames.assign(frames, frames + (count < 64 ? count : 64));
    g_faultPc = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
    context->uc_mcontext.gregs[REG_RIP] += 2;  // past the ud2
}

__attribute__((noinline)) uint64_t Faulting() {
    asm volatile("ud2" ::: "memory");
    return reinterpret_cast<uint64_t>(__builtin_return_address(0));
}

TEST(MoreBacktraceX86_64, SignalFrameIsMarkedAndCrossed) {
    struct sigaction action {
    }, previous{};
    action.sa_sigaction = OnIllegal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGILL, &action, &previous), 0);
    const uint64_t returnAddress = Faulting();
    sigaction(SIGILL, &previous, nullptr);
    size_t signal = 0;
    // The handler's own frames come first and their number is not fixed, so the signal frame is
    // found by its flag. Behind it must come the ud2 itself, then Faulting's caller.
    while (signal < g_handlerFrames.size() && !(g_handlerFrames[signal].flags & kSignalFrame))
        ++signal;
    ASSERT_LT(signal + 2, g_handlerFrames.size()) << "no signal frame";
    EXPECT_EQ(g_handlerFrames[signal + 1].pc, g_faultPc);
    EXPECT_EQ(g_handlerFrames[signal + 1].flags, 0u);
    EXPECT_EQ(g_handlerFrames[signal + 2].pc, returnAddress);
}

// A call through a null pointer faults with pc 0 and the return address on
// top of the stack; the handler captures, then returns to that address.
std::vector<uint64_t> g_segvPcs;
uint64_t g_callNullReturn = 0;

void OnNullCall(int, siginfo_t*, void* raw) {
    uint64_t pcs[64];
    uint32_t count = 64;
    // Must come before the context is changed below, since the walk takes the interrupted pc, here
    // 0, from that context.
    System_StackCrawl::CaptureCurrentBacktrace(0, pcs, &count, 0);
    g_segvPcs.assign(pcs, pcs + count);
    auto* context = static_cast<ucontext_t*>(raw);
    auto* sp = reinterpret_cast<uint64_t*>(context->uc_mcontext.gregs[REG_RSP]);
    // Does what a ret would: the call pushed its return address before the fault, so it goes into
    // rip and rsp moves up by 8.
    context->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(sp[0]);
    context->uc_mcontext.gregs[REG_RSP] += 8;
}

__attribute__((noinline)) void CallNull(void (*function)()) {
    // Address 0 sets up no frame, so rbp is still CallNull's during the fault. The walk therefore
    // lists this address right after the bad pc, and the return address into CallNull itself is
    // left out.
    g_callNullReturn = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    void (*volatile call)() = function;  // a real call, never folded away
    call();
    // Keeps the call from becoming a jump, which would push no return address for the handler to
    // use.
    asm volatile("" ::: "memory");
}

// The pcs a capture in the handler finds while CallNull calls address 0.
std::vector<uint64_t> CaptureAcrossNullCall() {
    struct sigaction action {
    }, previous{};
    action.sa_sigaction = OnNullCall;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    EXPECT_EQ(sigaction(SIGSEGV, &action, &previous), 0);
    CallNull(nullptr);
    sigaction(SIGSEGV, &previous, nullptr);
    return g_segvPcs;
}

TEST(MoreBacktraceX86_64, SignalPcRepairsTheBadPcAboveASignalFrame) {
    const uint64_t trampoline = zn::platform::SignalTrampolineAddress();
    ASSERT_NE(trampoline, 0u);
    for (uint64_t signalPc : {uint64_t{0}, uint64_t{0x4242}}) {
        // Process-wide state, so it is set only around the capture and is back at 0 before the
        // checks, which may leave the test early.
        Corvanth::Debug::SetSignalPc(signalPc);
        std::vector<uint64_t> pcs = CaptureAcrossNullCall();
        Corvanth::Debug::SetSignalPc(0);
        size_t at = 0;
        // A capture gives pcs without flags, so the signal frame is recognised by the trampoline's
        // address range of 256 bytes.
        while (at < pcs.size() && !(pcs[at] >= trampoline && pcs[at] < trampoline + 256))
            ++at;
        ASSERT_LT(at + 2, pcs.size()) << "no signal frame";
        // The interrupted pc was 0; with a signal pc kept, that pc stands in.
        EXPECT_EQ(pcs[at + 1], signalPc);
        // The chain goes on from the interrupted frame pointer, CallNull's.
        EXPECT_EQ(pcs[at + 2], g_callNullReturn);
    }
}

// ---- Symbolised walks ------------------------------------------------------

__attribute__((noinline)) int SymbolWalkHere(Corvanth::Debug::StackWalkEntry* entries, uint32_t flags,
                                             bool capture) {
    // The result is returned only after the asm, so the walk runs with this function's frame still
    // in place. 8 is the size of the caller's array.
    int n = capture ? Corvanth::Debug::CaptureStackSymbols(entries, 8, nullptr, 0, flags)
                    : Corvanth::Debug::WalkStackSymbols(8, entries, nullptr, 0, flags);
    asm volatile("" ::: "memory");
    return n;
}

TEST(StackSymbols, WalksNameTheirFramesUnlessAskedNotTo) {
    const std::string here = "MoreBacktrace::(anonymous namespace)::SymbolWalkHere";
    for (bool capture : {false, true}) {
        Corvanth::Debug::StackWalkEntry entries[8];
        // The walk's first frame is its caller's pc; the capture leaves out its own entry too.
        ASSERT_GE(SymbolWalkHere(entries, 0, capture), 1);
        EXPECT_EQ(std::string(entries[0].symbol.symbol).rfind(here, 0), 0u) << entries[0].symbol.symbol;
        EXPECT_GT(entries[0].symbol.offset, 0u);
        EXPECT_STREQ(entries[0].symbol.module, "");
        EXPECT_STREQ(entries[0].symbol.name, "");
        // Uses the same array again without clearing it, so the walk itself must empty the names
        // left by the run before.
        ASSERT_GE(SymbolWalkHere(entries, Corvanth::Debug::kWalkWithoutSymbols, capture), 1);
        EXPECT_STREQ(entries[0].symbol.symbol, "");
        EXPECT_EQ(entries[0].symbol.offset, 0u);
        EXPECT_NE(entries[0].frame.pc, 0u);
    }
    char text[16] = "ab";
    Corvanth::Debug::AppendIndented(3, "cd", text, sizeof text);
    EXPECT_STREQ(text, "ab   cd");
}

// ---- The crawl ---------------------------------------------------------------

__attribute__((noinline)) std::string CrawlHere(uint32_t flags, uint32_t maximum) {
    char* text = System_StackCrawl::CrawlThreads(flags, maximum, 0);
    std::string out = text;
    std::free(text);
    return out;
}

int CountOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(CrawlThreads, WithoutFlagOneOnlyTheCallingThread) {
    const std::string text = CrawlHere(0, 0);
    char name[32];
    std::snprintf(name, sizeof name, "0x%08x (Current)\n", zn::platform::CurrentThreadId());
    EXPECT_EQ(CountOf(text, "Thread "), 1) << text;
    EXPECT_EQ(text.rfind("Thread ", 0), 0u);
    EXPECT_NE(text.find(name), std::string::npos) << text;
    // Frame 0 must be CrawlHere, so the crawl's own frames are left out. The negated classes keep
    // the match on one line.
    EXPECT_TRUE(std::regex_search(text, std::regex("\n  0 0x[0-9a-f]{16} [^\n]*CrawlHere[^\n]*\\+[0-9]+\n")))
        << text;
    EXPECT_EQ(text.substr(text.size() - 3), "\n\n\n");
    // A maximum cuts each thread's frames.
    EXPECT_EQ(CountOf(CrawlHere(0, 1), "\n  0 0x"), 1);
    EXPECT_EQ(CountOf(CrawlHere(0, 1), "\n  1 0x"), 0);
}

// The worker calls nothing once it counts itself: a sanitizer build leaves std::atomic's members
// out of line, and a thread stopped on the first byte of one has no frame of
// its own yet, so a frame-pointer walk would skip WorkerSpin.
bool g_stop = false;
int g_spinning = 0;

// Counts itself first and then stays in the loop, so once the count is 3 every worker is inside
// this function. noinline keeps its name in the stack.
__attribute__((noinline)) void WorkerSpin() {
    __atomic_fetch_add(&g_spinning, 1, __ATOMIC_SEQ_CST);
    while (!__atomic_load_n(&g_stop, __ATOMIC_RELAXED))
        asm volatile("pause" ::: "memory");
}

TEST(CrawlThreads, FlagOneCrawlsEveryThreadParked) {
    ASSERT_EQ(zn::platform::InitializeThreadStops(), 0);
    // Globals keep their values when the test is repeated in one process; a g_stop still true
    // would end the workers at once.
    __atomic_store_n(&g_stop, false, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_spinning, 0, __ATOMIC_SEQ_CST);
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i)
        workers.emplace_back(WorkerSpin);
    // Without the wait a worker might still be in std::thread's start code, and its crawl would
    // lack WorkerSpin.
    while (__atomic_load_n(&g_spinning, __ATOMIC_SEQ_CST) < 3)
        std::this_thread::yield();
    const std::string text = CrawlHere(System_StackCrawl::kCrawlAllThreads, 0);
    // Ends and joins the workers before the checks; destroying a std::thread that is still
    // joinable terminates the process.
    __atomic_store_n(&g_stop, true, __ATOMIC_RELAXED);
    for (std::thread& worker : workers)
        worker.join();
    // Three workers and the calling thread, which holds only while no other thread runs in the
    // process.
    EXPECT_EQ(CountOf(text, "Thread "), 4) << text;
    EXPECT_EQ(CountOf(text, " (Current)\n"), 1) << text;
    EXPECT_EQ(CountOf(text, " MoreBacktrace::(anonymous namespace)::WorkerSpin()+"), 3) << text;
    // Every thread runs on afterwards.
    EXPECT_EQ(zn::platform::FindParkedThread(zn::platform::CurrentThreadId()), nullptr);
}

TEST(FormatThread, LinesAsWritten) {
    // The first pc is 4 bytes into WorkerSpin and so prints as +4; 0x10 has no symbol and prints
    // as the bare number, with no space after it.
    const uint64_t pcs[] = {reinterpret_cast<uint64_t>(&WorkerSpin) + 4, 0x10};
    const std::string text = System_StackCrawl::FormatThread(pcs, 2, 7, "0x0000002a");
    char first[128];
    std::snprintf(first, sizeof first,
                  "Thread 7 0x0000002a\n  0 0x%016llx MoreBacktrace::(anonymous namespace)::WorkerSpin()+4\n",
                  static_cast<unsigned long long>(pcs[0]));
    EXPECT_EQ(text, std::string(first) + "  1 0x0000000000000010\n\n\n\n");
}

}  // namespace
}  // namespace MoreBacktrace
