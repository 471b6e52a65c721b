// Walks of live stacks: a parked worker deep in a recursion, the calling
// thread, and a signal handler walking across the signal frame into the
// function that faulted. Names are checked against the binutils tools.
#include <gtest/gtest.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash/StackCrawl.h"
#include "platform/LoadedImages.h"
#include "platform/SignalFrame.h"
#include "platform/ThreadList.h"
#include "platform/ThreadStop.h"
#include "tools/testsupport/TestSupport.h"

#if defined(ZN_SANITIZER_ADDRESS)
// The signal tests need their own fault handler to get the fault.
extern "C" const char* __asan_default_options() {
    return "handle_segv=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0";
}
#endif

// Read and written with the compiler's atomic built-ins, which are never calls,
// so that a spinning thread stays inside its own function in every build.
bool g_release = false;
std::atomic<uint64_t> g_sink{0};

// External names, so that the loader's symbol table holds them.
__attribute__((noinline)) void CrawlTestRecurse(int depth, std::atomic<uint32_t>* ready) {
    if (depth > 1) {
        CrawlTestRecurse(depth - 1, ready);
    } else {
        ready->store(zn::platform::CurrentThreadId());
        while (!__atomic_load_n(&g_release, __ATOMIC_ACQUIRE)) {
        }
    }
    // Work after the call keeps the recursion a real one.
    g_sink.fetch_add(static_cast<uint64_t>(depth));
}

__attribute__((noinline)) uint32_t CrawlTestWalkHere(FrameRecord* frames, uint32_t max) {
    uint32_t got = WalkThreadStack(zn::platform::CurrentThreadId(), 0, frames, max);
    g_sink.fetch_add(got);
    return got;
}

namespace {

std::string SelfPath() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

uint64_t ProgramBias() {
    zn::platform::LoadedImage image;
    EXPECT_TRUE(zn::platform::GetLoadedImage(0, &image));
    return image.loadBias;
}

// For each address (less the program's load bias): the function that holds it
// as addr2line names it, the outermost of an inline chain.
std::vector<std::string> Addr2Line(const std::vector<uint64_t>& offsets) {
    std::vector<std::string> argv = {"addr2line", "-f", "-C", "-i", "-a", "-e", SelfPath()};
    for (uint64_t o : offsets) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(o));
        argv.push_back(text);
    }
    std::string out;
    auto status = zn::test::RunCommand(argv, false, &out);
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
    std::vector<std::string> names;
    std::istringstream lines(out);
    std::string line;
    bool functionNext = false;
    while (std::getline(lines, line)) {
        if (line.rfind("0x", 0) == 0) {
            names.emplace_back();
            functionNext = true;
        } else if (functionNext && !names.empty()) {
            names.back() = line;  // each inline level overwrites: the last is the outermost
            functionNext = false;
        } else {
            functionNext = true;  // a location line; a function line follows, if any
        }
    }
    return names;
}

// Start addresses of the program's defined symbols, by demangled name.
std::map<std::string, uint64_t> SymbolStarts() {
    std::string out;
    auto status = zn::test::RunCommand({"nm", "-C", "--defined-only", SelfPath()}, false, &out);
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
    std::map<std::string, uint64_t> starts;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() < 20 || line[16] != ' ')
            continue;
        starts.emplace(line.substr(19), std::stoull(line.substr(0, 16), nullptr, 16));
    }
    return starts;
}

class Worker {
  public:
    explicit Worker(int depth) {
        __atomic_store_n(&g_release, false, __ATOMIC_RELEASE);
        thread_ = std::thread([this, depth] { CrawlTestRecurse(depth, &tid_); });
        while (tid_.load() == 0) {
        }
    }
    ~Worker() {
        zn::platform::ResumeThread(tid_);
        __atomic_store_n(&g_release, true, __ATOMIC_RELEASE);
        thread_.join();
    }
    uint32_t tid() const { return tid_; }

  private:
    std::atomic<uint32_t> tid_{0};
    std::thread thread_;
};

TEST(LiveWalk, ParkedDeepRecursionShowsItsGapAndNamesEveryFrame) {
    ASSERT_EQ(InitializeStackCrawl(), 0);
    constexpr int kDepth = 130;
    Worker worker(kDepth);
    ASSERT_EQ(zn::platform::ParkThread(worker.tid()), 0);

    FrameRecord all[256];
    uint32_t total = WalkThreadStack(worker.tid(), 0, all, 256);
    ASSERT_GE(total, static_cast<uint32_t>(kDepth));
    ASSERT_LT(total, 256u);
    FrameRecord frames[100];
    ASSERT_EQ(WalkThreadStack(worker.tid(), 0, frames, 100), 100u);
    for (uint32_t i = 0; i < 25; ++i) {
        EXPECT_EQ(frames[i].depth, i);
        EXPECT_EQ(frames[i].pc, all[i].pc);
    }
    for (uint32_t i = 25; i < 100; ++i) {
        EXPECT_EQ(frames[i].depth, total - 100 + i) << i;
        EXPECT_EQ(frames[i].pc, all[total - 100 + i].pc) << i;
    }

    // Every frame in the program's own code, named as addr2line and nm name it.
    uint64_t bias = ProgramBias();
    std::vector<uint64_t> offsets;
    std::vector<FrameInfo> infos;
    for (uint32_t i = 0; i < total; ++i) {
        FrameInfo info;
        GetFrameInfo(all[i].pc, &info);
        if (i < static_cast<uint32_t>(kDepth)) {
            EXPECT_STREQ(info.symbolName, "CrawlTestRecurse(int, std::atomic<unsigned int>*)") << i;
        }
        if (info.imageIndex == 0 && info.symbolName[0] != '\0') {
            offsets.push_back(all[i].pc - bias);
            infos.push_back(info);
        }
    }
    ASSERT_GE(offsets.size(), static_cast<size_t>(kDepth));
    std::vector<std::string> names = Addr2Line(offsets);
    std::map<std::string, uint64_t> starts = SymbolStarts();
    ASSERT_EQ(names.size(), offsets.size());
    for (size_t i = 0; i < offsets.size(); ++i) {
        EXPECT_EQ(names[i], infos[i].symbolName) << i;
        auto start = starts.find(infos[i].symbolName);
        ASSERT_NE(start, starts.end()) << infos[i].symbolName;
        EXPECT_EQ(offsets[i] - infos[i].offset, start->second) << infos[i].symbolName;
    }
}

TEST(LiveWalk, CallingThreadStartsAtTheWalkersCaller) {
    FrameRecord frames[16];
    uint32_t got = CrawlTestWalkHere(frames, 16);
    ASSERT_GE(got, 2u);
    char name[512];
    GetSymbolName(frames[0].pc, name, sizeof name, true);
    EXPECT_STREQ(name, "CrawlTestWalkHere(FrameRecord*, unsigned int)");
    EXPECT_EQ(frames[0].depth, 0u);
    EXPECT_EQ(frames[1].depth, 1u);
}

TEST(LiveWalk, SampledThreadRunsOn) {
    ASSERT_EQ(InitializeStackCrawl(), 0);
    Worker worker(3);
    for (int i = 0; i < 200; ++i) {
        FrameRecord frames[8];
        ASSERT_GE(WalkThreadStack(worker.tid(), 0, frames, 8), 3u);
        char name[512];
        GetSymbolName(frames[0].pc, name, sizeof name, true);
        ASSERT_STREQ(name, "CrawlTestRecurse(int, std::atomic<unsigned int>*)");
    }
    EXPECT_EQ(zn::platform::FindParkedThread(worker.tid()), nullptr);
}

// ---- A fault walked from its signal handler ---------------------------------

sigjmp_buf g_back;
FrameRecord g_unwound[64];
uint32_t g_unwoundCount = 0;
FrameRecord g_chained[64];
uint32_t g_chainedCount = 0;
uint64_t g_faultPc = 0;

}  // namespace

void CrawlTestOnFault(int, siginfo_t*, void* context) {
    g_faultPc = static_cast<uint64_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
    g_unwoundCount = WalkThreadStack(zn::platform::CurrentThreadId(), 0, g_unwound, 64);
    FrameRecord first;
    g_chainedCount =
        GetFirstFrame(zn::platform::CurrentThreadId(), &first) ? WalkFrameChain(first, 0, g_chained, 64) : 0;
    siglongjmp(g_back, 1);
}

__attribute__((noinline)) void CrawlTestKeep(int value) {
    g_sink.fetch_add(static_cast<uint64_t>(value));
}

// Not a leaf, so that it keeps a frame of its own for the frame-pointer walk;
// the read comes after the call, when that frame is surely set up.
__attribute__((noinline)) int CrawlTestFault(volatile int* where) {
    CrawlTestKeep(1);
    int value = *where;
    CrawlTestKeep(value);
    return value + 1;
}

__attribute__((noinline)) int CrawlTestCallFault(volatile int* where) {
    int value = CrawlTestFault(where);
    g_sink.fetch_add(static_cast<uint64_t>(value));
    return value;
}

namespace {

std::vector<std::string> Names(const FrameRecord* frames, uint32_t count) {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
        char name[512];
        GetSymbolName(frames[i].pc, name, sizeof name, true);
        names.emplace_back(name);
    }
    return names;
}

TEST(LiveWalk, FaultHandlerWalksAcrossTheSignalFrameIntoTheFaultingFunction) {
    ASSERT_EQ(InitializeStackCrawl(), 0);
    struct sigaction action {
    }, old{};
    action.sa_sigaction = CrawlTestOnFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGSEGV, &action, &old), 0);
    // A page that cannot be read (rather than null, which the sanitizers
    // would report before the fault).
    void* guard = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guard, MAP_FAILED);
    if (sigsetjmp(g_back, 1) == 0)
        CrawlTestCallFault(static_cast<volatile int*>(guard));
    ::sigaction(SIGSEGV, &old, nullptr);
    ::munmap(guard, 4096);

    uint64_t trampoline = zn::platform::SignalTrampolineAddress();
    struct Walk {
        const char* source;
        const FrameRecord* frames;
        uint32_t count;
    } walks[] = {{"unwind tables", g_unwound, g_unwoundCount}, {"frame pointers", g_chained, g_chainedCount}};
    for (const Walk& walk : walks) {
        std::vector<std::string> names = Names(walk.frames, walk.count);
        size_t fault = 0;
        while (fault < names.size() && names[fault] != "CrawlTestFault(int volatile*)")
            ++fault;
        ASSERT_LT(fault + 2, names.size()) << walk.source;
        EXPECT_EQ(walk.frames[fault].pc, g_faultPc) << walk.source;
        EXPECT_EQ(names[fault + 1], "CrawlTestCallFault(int volatile*)") << walk.source;
        // Just inside: the handler's return into the trampoline.
        ASSERT_GT(fault, 0u);
        uint64_t before = walk.frames[fault - 1].pc;
        EXPECT_TRUE(before >= trampoline && before - trampoline < zn::platform::kSignalTrampolineSpan)
            << walk.source;
        EXPECT_STREQ(names[0].c_str(), "CrawlTestOnFault(int, siginfo_t*, void*)") << walk.source;
    }
}

}  // namespace
