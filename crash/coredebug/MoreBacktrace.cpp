// The table-driven walker and the thread crawl. Built without sibling calls:
// CaptureBacktrace finds its own frames by frame pointer (see CMakeLists.txt).
#include "crash/coredebug/MoreBacktrace.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/util/StringUtil.h"
#include "crash/coredebug/SymbolLookup.h"
#include "platform/MemoryRead.h"
#include "platform/SignalFrame.h"
#include "platform/ThreadList.h"
#include "platform/ThreadStop.h"

namespace MoreBacktrace {

namespace {

// Stands in for a frame pointer or pc that could not be read. The pc checks reject it and it is
// never below an upper bound, so a frame carrying it gets flagged.
constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr int32_t kLocalSubtype = 3;
constexpr int kParkedContextFlavor = 4;
constexpr int kI386StateFlavor = 1;

// The system version, read on the first walk; kept, not used.
int g_systemVersion[3];
std::atomic<bool> g_systemVersionRead{false};

// The four PowerPC entries only fill their table rows. FindArchitecture accepts x86 rows alone,
// and this leaf step's ENOSYS would end WalkContext before its first loop pass.
int PowerPCLeafFrame(Context*, uint64_t*, uint64_t*) {
    return ENOSYS;
}
bool PowerPCValidPc(Context*, uint64_t) {
    return false;
}
int PowerPCNextPc(Context*, uint64_t, uint64_t*) {
    return ENOSYS;
}
int PowerPCCrossSignalFrame(Context*, uint64_t, uint64_t*, uint64_t*) {
    return ENOSYS;
}

// The next frame record: the array's slot, or a scratch record when the array
// is missing or full, so that only the count grows.
Frame* AddFrame(Context* context, uint64_t pc, uint64_t fp, uint32_t flags) {
    // One scratch record per thread, overwritten by the next overflow frame. Callers set flags
    // through the returned pointer without asking whether the frame was stored.
    static thread_local Frame scratch;
    Frame* frame = context->frames != nullptr && context->count < context->maximum
                       ? &context->frames[context->count]
                       : &scratch;
    // Counts past `maximum` on purpose, so a reader of the array must clamp the count first, as
    // CaptureBacktrace does.
    ++context->count;
    *frame = Frame{pc, fp, flags};
    return frame;
}

// Runs before each walk, and a failure here makes Walk return with no frames. After the first
// success the flag short-circuits it.
int ReadSystemVersion() {
    if (g_systemVersionRead.load())
        return 0;
    utsname name{};
    if (::uname(&name) != 0)
        return errno;
    int version[3] = {0, 0, 0};
    // All three numbers are required: "6.8.0-45-generic" gives 6, 8 and 0, while "6.8" matches
    // only two and yields EINVAL.
    if (std::sscanf(name.release, "%d.%d.%d", &version[0], &version[1], &version[2]) != 3)
        return EINVAL;
    std::memcpy(g_systemVersion, version, sizeof version);
    g_systemVersionRead.store(true);
    return 0;
}

// Reads 5 bytes; false when they cannot be read.
bool ReadFive(Context* context, uint64_t address, uint8_t bytes[5]) {
    return context->read(context, address, bytes, 5) == 0;
}

}  // namespace

namespace {

// The leaf rule of both x86 rows: a thread that stopped right after a system
// call gets a frame of its own for that pc, and its caller's return address
// sits on top of its stack.
int LeafFrame(Context* context, uint64_t statePc, uint64_t stateSp, uint64_t stateFp, uint64_t* pc,
              uint64_t* fp) {
    *pc = statePc;
    // The system-call stub pushes no frame, so following the frame pointer alone would lose the
    // stub's caller. The stub's pc is stored with frame pointer 0, and the word at the stack
    // pointer becomes the pc of the next frame, which keeps the thread's frame pointer.
    if (IsSystemCallReturn(context, statePc)) {
        AddFrame(context, statePc, 0, kFrameBad);
        int error = ReadPointer(context, stateSp, pc);
        if (error != 0)
            return error;
    }
    *fp = stateFp;
    return 0;
}

}  // namespace

// FindArchitecture stops at the row whose cpuType is 0, so that row must stay last. The fifth
// column is the mask of frame-pointer bits that must be clear, and the last one is the state's
// size in 4-byte units, as the calloc calls expect.
const ArchitectureRow kArchitectures[] = {
    {kCpuTypePowerPC, 0, false, kBigEndian, 15, PowerPCLeafFrame, PowerPCValidPc, PowerPCNextPc,
     PowerPCCrossSignalFrame, 0, 0},
    {kCpuTypePowerPC, 0, true, kBigEndian, 15, PowerPCLeafFrame, PowerPCValidPc, PowerPCNextPc,
     PowerPCCrossSignalFrame, 0, 0},
    {kCpuTypeX86, 0, false, kLittleEndian, 3, I386LeafFrame, I386ValidPc, I386NextPc, I386CrossSignalFrame,
     kI386StateFlavor, sizeof(I386ThreadState) / 4},
    {kCpuTypeX86, 0, true, kLittleEndian, 7, X86_64LeafFrame, X86_64ValidPc, X86_64NextPc,
     X86_64CrossSignalFrame, kParkedContextFlavor, sizeof(zn::platform::ThreadRegisters) / 4},
    {0, 0, false, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 0},
};

int ReadMemory(Context*, uint64_t address, void* buffer, size_t size) {
    return zn::platform::ReadMemory(address, buffer, size) ? 0 : kReadShort;
}

// Reads one pointer of the row's width and widens a 32-bit one with zeros. On failure `*value`
// keeps its old content, so callers must test the error first.
int ReadPointer(Context* context, uint64_t address, uint64_t* value) {
    if (context->row->is64Bit) {
        uint64_t word = 0;
        int error = context->read(context, address, &word, sizeof word);
        if (error != 0)
            return error;
        *value = context->swap ? __builtin_bswap64(word) : word;
        return 0;
    }
    uint32_t word = 0;
    int error = context->read(context, address, &word, sizeof word);
    if (error != 0)
        return error;
    *value = context->swap ? __builtin_bswap32(word) : word;
    return 0;
}

// Tells whether the instruction ending at `pc` entered the kernel, by looking at the five bytes
// before it. The `pc < 5` test keeps the subtraction from wrapping, and unreadable bytes count as
// no.
bool IsSystemCallReturn(Context* context, uint64_t pc) {
    uint8_t before[5];
    if (pc < 5 || !ReadFive(context, pc - 5, before))
        return false;
    if (context->row->is64Bit)
        return before[3] == 0x0F && before[4] == 0x05;
    if (before[3] == 0xCD && before[4] == 0x81)
        return true;
    if (before[0] != 0xE8)
        return false;
    int32_t displacement = 0;
    std::memcpy(&displacement, before + 1, sizeof displacement);
    uint8_t target[5];
    // A call's displacement counts from the instruction after it, which is `pc` itself. Sign
    // extension lets a negative one wrap to a lower address: pc 0x2000 with displacement -0x100
    // gives 0x1F00.
    if (!ReadFive(context, pc + static_cast<uint64_t>(static_cast<int64_t>(displacement)), target))
        return false;
    static constexpr uint8_t kSystemCallStub[5] = {0x5A, 0x89, 0xE1, 0x0F, 0x34};
    return std::memcmp(target, kSystemCallStub, sizeof target) == 0;
}

int I386LeafFrame(Context* context, uint64_t* pc, uint64_t* fp) {
    const auto* state = static_cast<const I386ThreadState*>(context->state);
    return LeafFrame(context, state->eip, state->esp, state->ebp, pc, fp);
}

// Readability of a single byte is the whole test; it does not prove that the address holds code.
bool I386ValidPc(Context* context, uint64_t pc) {
    uint8_t byte = 0;
    return pc != kAllOnes && context->read(context, pc, &byte, 1) == 0;
}

// A frame record holds the caller's frame pointer first and the return address one pointer above
// it, hence 4 here and 8 in the 64-bit version.
int I386NextPc(Context* context, uint64_t fp, uint64_t* pc) {
    return ReadPointer(context, fp + 4, pc);
}

// Goes from the trampoline's frame to the interrupted code: the pointer at fp + 20 leads to the
// saved state, which yields the pc and, if needed, the stack pointer. The next frame pointer comes
// from the frame record itself.
int I386CrossSignalFrame(Context* context, uint64_t fp, uint64_t* pc, uint64_t* nextFp) {
    uint64_t saved = 0;
    int error = ReadPointer(context, fp + 20, &saved);
    if (error == 0)
        error = ReadPointer(context, saved + 24, pc);
    if (error == 0)
        error = ReadPointer(context, fp, nextFp);
    if (error != 0)
        return error;
    // The leaf rule again, for code that the signal interrupted right after a system call: the
    // stub gets its own frame and its caller is read from the interrupted stack.
    if (IsSystemCallReturn(context, *pc)) {
        AddFrame(context, *pc, 0, kFrameBad);
        uint64_t stack = 0;
        error = ReadPointer(context, saved + 36, &stack);
        if (error == 0)
            error = ReadPointer(context, stack, pc);
    }
    return error;
}

int X86_64LeafFrame(Context* context, uint64_t* pc, uint64_t* fp) {
    const auto* state = static_cast<const zn::platform::ThreadRegisters*>(context->state);
    return LeafFrame(context, state->rip, state->rsp, state->rbp, pc, fp);
}

bool X86_64ValidPc(Context* context, uint64_t pc) {
    return I386ValidPc(context, pc);
}

int X86_64NextPc(Context* context, uint64_t fp, uint64_t* pc) {
    return ReadPointer(context, fp + 8, pc);
}

int X86_64CrossSignalFrame(Context* context, uint64_t, uint64_t* pc, uint64_t* nextFp) {
    // The trampoline keeps no frame: the kernel's context follows its
    // return-address slot, just above the handler's frame (the lower bound).
    uint64_t sp = 0;
    if (!zn::platform::ReadSignalFrameRegisters(context->lowerBound + 8, pc, &sp, nextFp))
        return kReadShort;
    // Here `sp` is the interrupted stack pointer, so its top word is the return address into the
    // stub's caller. `nextFp` stays as read, since the stub set up no frame.
    if (IsSystemCallReturn(context, *pc)) {
        AddFrame(context, *pc, 0, kFrameBad);
        return ReadPointer(context, sp, pc);
    }
    return 0;
}

// Only the calling process is supported. A 64-bit build passes over the 32-bit x86 row because its
// is64Bit differs, and takes the one after it.
const ArchitectureRow* FindArchitecture(int task) {
    if (task != ::getpid())
        return nullptr;
    constexpr bool kTaskIs64Bit = sizeof(void*) == 8;
    for (const ArchitectureRow* row = kArchitectures; row->cpuType != 0; ++row)
        if (row->cpuType == kCpuTypeX86 && (row->cpuSubtype == 0 || row->cpuSubtype == kLocalSubtype) &&
            row->is64Bit == kTaskIs64Bit)
            return row;
    return nullptr;
}

// Follows the chain of frame records from the leaf outwards. Each pass stores a frame, judges its
// pc and frame pointer, then finds the next pair, until a frame pointer fails, a read fails or the
// array is full.
int WalkContext(Context* context) {
    const ArchitectureRow* row = context->row;
    // An upper bound of 0 means no limit: 4 GiB for a 32-bit row, the highest address for a 64-bit
    // one.
    if (context->upperBound == 0)
        context->upperBound = row->is64Bit ? kAllOnes : 0x100000000ULL;
    uint64_t pc = 0, fp = 0;
    int error = row->leafFrame(context, &pc, &fp);
    while (error == 0) {
        Frame* frame = AddFrame(context, pc, fp, 0);
        // A bad pc only marks the frame. The chain hangs on the frame pointer, so the walk can
        // still reach the callers.
        if (!row->validPc(context, pc))
            frame->flags |= kPcBad;
        // Stacks grow down, so callers' frames must not lie below the last one. An equal frame
        // pointer passes, because a trampoline without a frame leaves the interrupted code the
        // same one; a record linking to itself is therefore stopped only by the count test below.
        if (fp == 0 || fp >= context->upperBound || fp < context->lowerBound ||
            (fp & row->alignmentMask) != 0) {
            frame->flags |= kFrameBad;
            break;
        }
        uint64_t nextPc = 0, nextFp = 0;
        // Inside the trampoline the ordinary frame layout does not lead to the interrupted code,
        // so the row's own step takes over.
        if (!(frame->flags & kPcBad) && pc >= context->trampolineStart && pc < context->trampolineEnd) {
            frame->flags |= kSignalFrame;
            error = row->crossSignalFrame(context, fp, &nextPc, &nextFp);
        } else if ((error = ReadPointer(context, fp, &nextFp)) != 0) {
            frame->flags |= kFrameBad;
            nextPc = nextFp = kAllOnes;
        } else if (row->nextPc(context, fp, &nextPc) != 0) {
            // A missing return address is not an error: the next pass stores a frame with this pc,
            // flags it kPcBad and goes on from `nextFp`.
            nextPc = kAllOnes;
        }
        if (error != 0 || context->count >= context->maximum)
            break;
        // Must follow the signal step, since X86_64CrossSignalFrame finds the kernel's context
        // from the previous frame's address, still held in the lower bound at that point.
        context->lowerBound = fp;
        pc = nextPc;
        fp = nextFp;
    }
    return error;
}

int Walk(int task, const ArchitectureRow* row, const void* state, uint64_t lowerBound, uint64_t upperBound,
         Frame* frames, uint32_t maximum, uint32_t* count) {
    *count = 0;
    int error = ReadSystemVersion();
    if (error != 0)
        return error;
    if (row != FindArchitecture(::getpid())) {
        std::fprintf(stderr,
                     "MoreBacktrace: Cross architecture backtrace not supported because of problems finding "
                     "_sigtramp.\n");
        return ENOTSUP;
    }
    Context context{};
    context.row = row;
    context.task = task;
    context.state = state;
    context.read = ReadMemory;
    context.swap = row->byteOrder != kLittleEndian;
    context.trampolineStart = zn::platform::SignalTrampolineAddress();
    // With no known trampoline both ends are 0, an empty range that no pc falls into.
    context.trampolineEnd = context.trampolineStart != 0 ? context.trampolineStart + 256 : 0;
    context.lowerBound = lowerBound;
    context.upperBound = upperBound;
    context.frames = frames;
    context.maximum = maximum;
    // The count is passed on even when the walk fails, so the frames found before the error remain
    // usable.
    error = WalkContext(&context);
    *count = context.count;
    return error;
}

// Walks another thread from its parked registers. The thread must already be parked, otherwise the
// result is ESRCH and a count of 0.
int BacktraceThread(int task, uint32_t thread, uint64_t lowerBound, uint64_t upperBound, Frame* frames,
                    uint32_t maximum, uint32_t* count) {
    *count = 0;
    const ArchitectureRow* row = FindArchitecture(task);
    if (row == nullptr)
        return EINVAL;
    // The thread's state is what it left when it was parked.
    const zn::platform::ThreadSnapshot* parked = zn::platform::FindParkedThread(thread);
    if (parked == nullptr)
        return ESRCH;
    auto* state = static_cast<zn::platform::ThreadRegisters*>(std::calloc(row->stateCount, 4));
    if (state == nullptr)
        return ENOMEM;
    *state = parked->registers;
    int error = Walk(task, row, state, lowerBound, upperBound, frames, maximum, count);
    std::free(state);
    return error;
}

// Must not be inlined: the walk starts from this function's own frame, and CaptureBacktrace
// expects its frame to come next.
__attribute__((noinline)) int BacktraceSelf(uint64_t lowerBound, uint64_t upperBound, Frame* frames,
                                            uint32_t maximum, uint32_t* count) {
    *count = 0;
    const ArchitectureRow* row = FindArchitecture(::getpid());
    if (row == nullptr)
        return EINVAL;
    auto* state = static_cast<zn::platform::ThreadRegisters*>(std::calloc(row->stateCount, 4));
    if (state == nullptr)
        return ENOMEM;
here:
    // The label's address serves as a pc within this function. The stack pointer stays 0 from
    // calloc, as the leaf rule reads it only for a pc right after a system call.
    state->rip = reinterpret_cast<uint64_t>(&&here);
    state->rbp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    int error = Walk(::getpid(), row, state, lowerBound, upperBound, frames, maximum, count);
    std::free(state);
    return error;
}

}  // namespace MoreBacktrace

namespace {
// The faulting pc of the last signal, and a second word that stays 0.
std::atomic<uint64_t> g_signalPc[2];
}  // namespace

namespace Corvanth::Debug {
// Leaves the faulting pc for CaptureBacktrace, which puts it in place of an unreadable pc behind a
// signal frame. Storing 0 turns that repair off.
void SetSignalPc(uint64_t pc) {
    g_signalPc[0].store(pc);
    g_signalPc[1].store(0);
}
}  // namespace Corvanth::Debug

namespace System_StackCrawl {

using MoreBacktrace::Frame;

namespace {
constexpr uint32_t kMaxRoom = 256;
constexpr uint32_t kCrawlFrames = 256;
constexpr size_t kFormatName = 1024;
}  // namespace

// The simple walk, with no signal or system-call handling. It ends at a frame pointer that is low,
// misaligned or unreadable, or at a return address below 4096. Frame pointers are stored as 0, so
// CaptureBacktrace cannot find its own frame in the result.
__attribute__((noinline)) int WalkCallerFrames(Frame* frames, uint32_t maximum, uint32_t* count) {
    auto fp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    uint32_t stored = 0;
    while (stored < maximum) {
        uint64_t words[2];
        if (fp < 4096 || fp % 8 != 0 || !zn::platform::ReadMemory(fp, words, sizeof words))
            break;
        if (words[1] < 4096)
            break;
        frames[stored++] = Frame{words[1], 0, 0};
        fp = words[0];
    }
    *count = stored;
    return 0;
}

// On entry `*count` is the capacity of `pcs`, on return the number written. Thread 0 means the
// calling thread. Walk errors are ignored and whatever frames were found are used.
__attribute__((noinline)) void CaptureBacktrace(uint32_t flags, uint64_t* pcs, uint32_t* count,
                                                uint32_t thread, uint32_t skip) {
    const uint32_t asked = *count;
    // Eight spare slots make up for the frames dropped below: asking for 10 walks up to 18. At the
    // cap there is no spare, so asking for 256 on the calling thread leaves at most 253 after its
    // three own frames.
    uint32_t room = asked + 8 < kMaxRoom ? asked + 8 : kMaxRoom;
    Frame frames[kMaxRoom];
    uint32_t found = 0;
    if (thread != 0)
        MoreBacktrace::BacktraceThread(::getpid(), thread, 0, 0, frames, room, &found);
    else if (flags & kSimpleWalk)
        WalkCallerFrames(frames, room, &found);
    else
        MoreBacktrace::BacktraceSelf(0, 0, frames, room, &found);
    if (found > room)
        found = room;  // the walk counts frames past the array too
    // Drops the tail where the chain broke, but keeps at least one frame. System-call frames carry
    // the same flag and survive when a good frame follows them.
    while (found > 1 && (frames[found - 1].flags & MoreBacktrace::kFrameBad))
        --found;
    const uint64_t signalPc = g_signalPc[0].load();
    if (!(flags & kSimpleWalk) && (signalPc != 0 || g_signalPc[1].load() != 0)) {
        // After a jump to an unreadable address the interrupted pc is flagged bad. The first such
        // frame directly behind a signal frame gets the recorded pc instead; starting at 1 makes
        // the look back at i - 1 valid.
        for (uint32_t i = 1; i < found; ++i) {
            if ((frames[i].flags & MoreBacktrace::kPcBad) &&
                (frames[i - 1].flags & MoreBacktrace::kSignalFrame)) {
                frames[i].pc = signalPc;
                frames[i].flags &= ~MoreBacktrace::kPcBad;
                break;
            }
        }
    }
    uint32_t first = 0;
    if (thread == 0) {
        const auto own = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
        for (uint32_t i = 0; i < found; ++i) {
            if (frames[i].framePointer == own) {
                // BacktraceSelf is frame 0 and this function frame 1, so the result starts at 3,
                // past this function's direct caller as well. That is why neither this function
                // nor its callers may be inlined or turned into sibling calls.
                first = i + 2;
                break;
            }
        }
    }
    first += skip;
    // With 20 found, first 3 and 10 asked, 17 remain and 10 are copied. A skip beyond the end
    // gives 0 instead of wrapping.
    uint32_t left = found > first ? found - first : 0;
    if (left > asked)
        left = asked;
    for (uint32_t i = 0; i < left; ++i)
        pcs[i] = frames[first + i].pc;
    *count = left;
}

__attribute__((noinline)) void CaptureCurrentBacktrace(uint32_t flags, uint64_t* pcs, uint32_t* count,
                                                       uint32_t skip) {
    CaptureBacktrace(flags, pcs, count, 0, skip);
}

std::string FormatThread(const uint64_t* pcs, uint32_t count, int index, const char* name) {
    std::string text;
    // The 64 bytes beyond the symbol hold the index, the 18-character address, the plus sign, an
    // offset of up to ten digits and the line end.
    char line[kFormatName + 64];
    Corvanth::Util::StrPrintf(line, 64, "Thread %d %s\n", index, name);
    text += line;
    for (uint32_t i = 0; i < count; ++i) {
        char symbol[kFormatName];
        uint32_t offset = 0;
        System_StackCrawl::LookupSymbol(pcs[i], symbol, sizeof symbol, &offset, nullptr, 0, nullptr);
        const auto pc = static_cast<unsigned long long>(pcs[i]);
        if (symbol[0] != '\0')
            Corvanth::Util::StrPrintf(line, 1088, "%3d 0x%016llx %s+%u\n", static_cast<int>(i), pc, symbol,
                                      offset);
        else
            Corvanth::Util::StrPrintf(line, 1088, "%3d 0x%016llx\n", static_cast<int>(i), pc);
        text += line;
    }
    text += "\n\n\n";
    return text;
}

// Returns the stacks as one text, in a copy handed to the caller. Without kCrawlAllThreads no
// thread is parked and only the calling one is printed, under its position in the thread list.
__attribute__((noinline)) char* CrawlThreads(uint32_t flags, uint32_t maximumFrames, uint32_t skip) {
    const uint32_t self = zn::platform::CurrentThreadId();
    constexpr uint32_t kMaxThreads = 1024;
    auto* threads = static_cast<uint32_t*>(std::calloc(kMaxThreads, sizeof(uint32_t)));
    uint32_t listed = threads != nullptr ? zn::platform::ListThreadIds(threads, kMaxThreads) : 0;
    const bool all = (flags & kCrawlAllThreads) != 0;
    if (all && listed == 0) {
        std::free(threads);
        return Corvanth::Util::StrDup("");
    }
    if (all) {
        // Parking must come before the loop, since BacktraceThread reads the registers each thread
        // left when it was parked.
        zn::platform::InitializeThreadStops();
        zn::platform::ParkOtherThreads(nullptr, 0);
    }
    std::string text;
    for (uint32_t i = 0; i < listed; ++i) {
        const bool current = threads[i] == self;
        if (!all && !current)
            continue;
        char name[32];
        Corvanth::Util::StrPrintf(name, sizeof name, "0x%08x%s", threads[i], current ? " (Current)" : "");
        uint64_t pcs[kCrawlFrames];
        uint32_t count = kCrawlFrames;
        // A listed thread that did not get parked comes back with count 0 and prints just its
        // heading. `skip` applies to the calling thread alone, whose stack contains the crawl's
        // own callers.
        CaptureBacktrace(flags, pcs, &count, current ? 0 : threads[i], current ? skip : 0);
        // A limit of 0 means no limit beyond the 256 frames of `pcs`.
        if (maximumFrames != 0 && count > maximumFrames)
            count = maximumFrames;
        text += FormatThread(pcs, count, static_cast<int>(i), name);
    }
    // Comes after the last walk, because the threads' stacks must hold still while they are read.
    if (all)
        zn::platform::ResumeParkedThreads();
    std::free(threads);
    return Corvanth::Util::StrDup(text.c_str());
}

}  // namespace System_StackCrawl
