// The walker: frame records from the unwinder's capture or from the
// frame-pointer chain, through one window rule.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/util/MD5.h"
#include "crash/StackCrawl.h"
#include "platform/LoadedImages.h"
#include "platform/MemoryRead.h"
#include "platform/SignalFrame.h"
#include "platform/ThreadList.h"
#include "platform/ThreadStop.h"

namespace {

using zn::platform::CapturedFrame;
using zn::platform::StackCapture;
using zn::platform::ThreadSnapshot;

constexpr uint64_t kWord = 8;
// A frame holds the saved frame pointer and the return address.
constexpr size_t kFrameBytes = 16;

// Stores records by the window rule: the innermost max − keep stay where they
// are, the outermost keep slide down as more arrive.
class Window {
  public:
    Window(FrameRecord* frames, uint32_t max) : frames_(frames), max_(max) {
        keep_ = static_cast<uint32_t>(static_cast<float>(max) * 0.75f);
        fixed_ = max - keep_;
    }

    void Store(uint64_t pc, uint64_t fp, uint64_t sp) {
        FrameRecord record{pc, fp, sp, stored_};
        if (stored_ < max_) {
            frames_[stored_] = record;
        } else if (keep_ > 0) {
            std::memmove(&frames_[fixed_], &frames_[fixed_ + 1], (keep_ - 1) * sizeof(FrameRecord));
            frames_[max_ - 1] = record;
        }
        ++stored_;
    }

    // Counts a frame that is known to slide out of the window before the walk
    // ends, without moving anything.
    void CountPassing() { ++stored_; }

    bool Full() const { return stored_ >= max_; }
    uint32_t Result() const { return stored_ < max_ ? stored_ : max_; }

  private:
    FrameRecord* frames_;
    uint32_t max_;
    uint32_t keep_;
    uint32_t fixed_;
    uint32_t stored_ = 0;
};

uint32_t WalkChain(FrameRecord current, uint32_t skip, FrameRecord* frames, uint32_t max) {
    Window window(frames, max);
    for (;;) {
        if (skip > 0)
            --skip;
        else
            window.Store(current.pc, current.framePointer, current.stackPointer);
        FrameRecord next{};
        if (!GetNextFrame(&current, &next))
            break;
        current = next;
    }
    return window.Result();
}

uint32_t WalkCapture(const StackCapture& capture, uint32_t skip, FrameRecord* frames, uint32_t max) {
    Window window(frames, max);
    for (uint32_t i = 0; i < capture.total; ++i) {
        if (skip > 0) {
            --skip;
            continue;
        }
        CapturedFrame frame{};
        if (capture.Get(i, &frame))
            window.Store(frame.pc, frame.fp, frame.sp);
        else if (window.Full())
            // A middle frame neither end of the capture kept: the outermost
            // frames that follow push it out of the window anyway.
            window.CountPassing();
        else
            window.Store(0, 0, 0);
    }
    return window.Result();
}

// The snapshot of another thread: its park, or a sample taken now.
const ThreadSnapshot* SnapshotOf(uint32_t thread, ThreadSnapshot* sample) {
    if (const ThreadSnapshot* parked = zn::platform::FindParkedThread(thread))
        return parked;
    if (zn::platform::SampleThread(thread, sample) == 0)
        return sample;
    return nullptr;
}

}  // namespace

int FormatText(char* buffer, size_t size, const char* format, ...) {
    if (buffer == nullptr || size == 0)
        return 0;
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    if (length < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(length) < size ? length : static_cast<int>(size - 1);
}

bool IsReadableMemory(uint64_t address, size_t length) {
    return zn::platform::IsMemoryReadable(address, length);
}

__attribute__((noinline)) bool GetFirstFrame(uint32_t thread, FrameRecord* out) {
    *out = FrameRecord{};
    if (thread == zn::platform::CurrentThreadId()) {
        auto fp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
        uint64_t words[2];
        if (!zn::platform::ReadMemory(fp, words, sizeof words))
            return false;
        *out = FrameRecord{words[1], words[0], fp + kWord, 0};
        return true;
    }
    ThreadSnapshot sample;
    if (const ThreadSnapshot* snapshot = SnapshotOf(thread, &sample)) {
        const auto& r = snapshot->registers;
        *out = FrameRecord{r.rip, r.rbp, r.rsp, 0};
    }
    // A thread whose state cannot be read still gives its one record of zeros.
    return true;
}

__attribute__((noinline)) bool GetNextFrame(const FrameRecord* current, FrameRecord* next) {
    uint64_t fp = current->framePointer;
    if (!IsReadableMemory(fp, kFrameBytes))
        return false;
    uint64_t words[2];
    if (!zn::platform::ReadMemory(fp, words, sizeof words))
        return false;
    uint64_t nextFp = words[0];
    if (nextFp <= fp || nextFp % kWord != 0)
        return false;
    uint64_t trampoline = zn::platform::SignalTrampolineAddress();
    uint64_t pc = current->pc;
    if (trampoline != 0 && pc >= trampoline && pc - trampoline < zn::platform::kSignalTrampolineSpan) {
        // The trampoline keeps no frame: the context the kernel saved sits
        // above the return-address slot and holds the interrupted registers.
        uint64_t nextPc = 0, nextSp = 0, savedFp = 0;
        if (!zn::platform::ReadSignalFrameRegisters(current->stackPointer, &nextPc, &nextSp, &savedFp))
            return false;
        *next = FrameRecord{nextPc, savedFp, nextSp, 0};
        return true;
    }
    *next = FrameRecord{words[1], nextFp, fp + kWord, 0};
    return true;
}

uint32_t WalkFrameChain(const FrameRecord& first, uint32_t skip, FrameRecord* frames, uint32_t max) {
    if (frames == nullptr || max == 0)
        return 0;
    return WalkChain(first, skip, frames, max);
}

__attribute__((noinline)) uint32_t WalkThreadStack(uint32_t thread, uint32_t skip, FrameRecord* frames,
                                                   uint32_t max) {
    if (thread == 0 || max == 0 || frames == nullptr)
        return 0;
    if (thread == zn::platform::CurrentThreadId()) {
        ++skip;  // the walker's own frame
        StackCapture capture;
        // The capture starts at this function's frame; beyond it lie the callers.
        if (zn::platform::CaptureCurrentStack(&capture, 0) > 1)
            return WalkCapture(capture, skip, frames, max);
        FrameRecord first{};
        if (!GetFirstFrame(thread, &first))
            return 0;
        return WalkChain(first, skip, frames, max);
    }
    ThreadSnapshot sample;
    const ThreadSnapshot* snapshot = SnapshotOf(thread, &sample);
    if (snapshot != nullptr && snapshot->stack.total > 0)
        return WalkCapture(snapshot->stack, skip, frames, max);
    FrameRecord first{};
    if (snapshot != nullptr)
        first = FrameRecord{snapshot->registers.rip, snapshot->registers.rbp, snapshot->registers.rsp, 0};
    return WalkChain(first, skip, frames, max);
}

__attribute__((noinline)) uint32_t BacktraceCurrentThread(uint64_t* addresses, uint32_t max) {
    auto fp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    uint32_t count = 0;
    while (count < max) {
        uint64_t words[2];
        // Checked, although nothing else is asked: a system library's rbp is
        // an ordinary register, and the chain may point anywhere.
        if (!zn::platform::ReadMemory(fp, words, sizeof words))
            break;
        uint64_t next = words[0];
        if (next == 0 || next <= fp || next % kWord != 0)
            break;
        addresses[count++] = words[1];
        fp = next;
    }
    return count;
}

void ComputeStackSignature(uint32_t thread, uint8_t out[16]) {
    constexpr uint32_t kSignatureFrames = 50;
    FrameRecord frames[kSignatureFrames];
    uint32_t count = WalkThreadStack(thread, 0, frames, kSignatureFrames);
    std::memset(out, 0, 16);
    Corvanth::Util::MD5 md5;
    Corvanth::Util::MD5::Init(md5);
    for (uint32_t i = 0; i < count; ++i) {
        auto offset = static_cast<uint32_t>(GetImageOffset(frames[i].pc));
        uint8_t bytes[4] = {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                            static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 24)};
        Corvanth::Util::MD5::Update(md5, bytes, sizeof bytes);
    }
    Corvanth::Util::MD5::Final(md5, out);
}
