// A careful stack walker that knows each processor's frame layout from a
// table: it recognises the signal trampoline and system-call returns, and
// reads every word through a checked read. Beside it, the thread crawl: every
// thread's call stack as a readable text with symbol names.
//
// Only the own process can be walked (a task is a process id). Another
// thread's state is its parked context (zn::platform::ParkThread), so a walk of
// another thread needs it parked for the whole walk; CrawlThreads with flag 1
// parks every other thread itself. Frame arrays belong to the caller. The
// signal pc pair and the system version are read without a lock. Any thread
// may walk; the crawl's lookups take the lookup mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace MoreBacktrace {

struct Frame {
    uint64_t pc;
    uint64_t framePointer;
    uint32_t flags;
};
inline constexpr uint32_t kFrameBad = 1;  // the chain ends at or after it
inline constexpr uint32_t kPcBad = 2;
inline constexpr uint32_t kSignalFrame = 4;  // its pc lies in the signal trampoline

struct Context;
using LeafHandler = int (*)(Context* context, uint64_t* pc, uint64_t* fp);
using PcTest = bool (*)(Context* context, uint64_t pc);
using NextPcReader = int (*)(Context* context, uint64_t fp, uint64_t* pc);
using SignalCrosser = int (*)(Context* context, uint64_t fp, uint64_t* pc, uint64_t* nextFp);
using MemoryReader = int (*)(Context* context, uint64_t address, void* buffer, size_t size);

inline constexpr int32_t kCpuTypeX86 = 7;
inline constexpr int32_t kCpuTypePowerPC = 18;
inline constexpr int kLittleEndian = 1;
inline constexpr int kBigEndian = 2;

struct ArchitectureRow {
    int32_t cpuType;
    int32_t cpuSubtype;  // 0: any
    bool is64Bit;
    int byteOrder;
    uint64_t alignmentMask;
    LeafHandler leafFrame;
    PcTest validPc;
    NextPcReader nextPc;
    SignalCrosser crossSignalFrame;
    int stateFlavor;
    uint32_t stateCount;  // 32-bit words
};
// PowerPC (32- and 64-bit), i386, x86-64; a row of CPU type 0 ends it.
extern const ArchitectureRow kArchitectures[];

// The i386 thread state, 16 words.
struct I386ThreadState {
    uint32_t eax, ebx, ecx, edx, edi, esi, ebp, esp, ss, eflags, eip, cs, ds, es, fs, gs;
};

struct Context {
    const ArchitectureRow* row;
    int task;
    const void* state;  // I386ThreadState, or zn::platform::ThreadRegisters for x86-64
    MemoryReader read;
    bool swap;  // the row's byte order is not this machine's
    uint64_t trampolineStart;
    uint64_t trampolineEnd;
    uint64_t lowerBound;
    uint64_t upperBound;
    Frame* frames;
    uint32_t maximum;
    uint32_t count;
};

// Error codes: 0, or an errno value (EINVAL, ENOMEM, ENOTSUP, ENOSYS, ESRCH:
// the thread is not parked), or kReadShort when a read returned fewer bytes.
inline constexpr int kReadShort = 5;

int BacktraceThread(int task, uint32_t thread, uint64_t lowerBound, uint64_t upperBound, Frame* frames,
                    uint32_t maximum, uint32_t* count);
int BacktraceSelf(uint64_t lowerBound, uint64_t upperBound, Frame* frames, uint32_t maximum, uint32_t* count);
// An upper bound of 0 means the whole address space of the row.
int Walk(int task, const ArchitectureRow* row, const void* state, uint64_t lowerBound, uint64_t upperBound,
         Frame* frames, uint32_t maximum, uint32_t* count);
// The walk itself over a prepared context (row, state, reader, trampoline and
// bounds set; count 0): the leaf frame and the chain. Returns the error.
int WalkContext(Context* context);
const ArchitectureRow* FindArchitecture(int task);

int ReadPointer(Context* context, uint64_t address, uint64_t* value);
bool IsSystemCallReturn(Context* context, uint64_t pc);
// The checked read of the own process.
int ReadMemory(Context* context, uint64_t address, void* buffer, size_t size);

int I386LeafFrame(Context* context, uint64_t* pc, uint64_t* fp);
bool I386ValidPc(Context* context, uint64_t pc);
int I386NextPc(Context* context, uint64_t fp, uint64_t* pc);
int I386CrossSignalFrame(Context* context, uint64_t fp, uint64_t* pc, uint64_t* nextFp);

int X86_64LeafFrame(Context* context, uint64_t* pc, uint64_t* fp);
bool X86_64ValidPc(Context* context, uint64_t pc);
int X86_64NextPc(Context* context, uint64_t fp, uint64_t* pc);
int X86_64CrossSignalFrame(Context* context, uint64_t fp, uint64_t* pc, uint64_t* nextFp);

}  // namespace MoreBacktrace

namespace Corvanth::Debug {
// Keeps the faulting pc of a signal, for the repair of the frame above a
// signal frame in System_StackCrawl::CaptureBacktrace.
void SetSignalPc(uint64_t pc);
}  // namespace Corvanth::Debug

namespace System_StackCrawl {

inline constexpr uint32_t kCrawlAllThreads = 1;
inline constexpr uint32_t kSimpleWalk = 2;

// Up to `*count` program counters of `thread` (0: the calling thread, with
// this call's own frames and `skip` more left out) into `pcs`; `*count`
// becomes the number stored.
void CaptureBacktrace(uint32_t flags, uint64_t* pcs, uint32_t* count, uint32_t thread, uint32_t skip);
void CaptureCurrentBacktrace(uint32_t flags, uint64_t* pcs, uint32_t* count, uint32_t skip);
// Every thread's (flag 1) or the calling thread's stack as a text with symbol
// names; at most `maximumFrames` frames a thread when it is not 0. The text
// is malloc'd; the caller frees it.
char* CrawlThreads(uint32_t flags, uint32_t maximumFrames, uint32_t skip);
// "Thread <index> <name>", one line per pc, and three line ends.
std::string FormatThread(const uint64_t* pcs, uint32_t count, int index, const char* name);
// The return addresses of the calling thread's frame-pointer chain.
int WalkCallerFrames(MoreBacktrace::Frame* frames, uint32_t maximum, uint32_t* count);

}  // namespace System_StackCrawl
