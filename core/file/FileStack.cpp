#include "core/file/FileStack.h"

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/base/Time.h"
#include "core/thread/Thread.h"
#include "platform/SpinPause.h"

namespace Corvanth::File {
namespace {

// The global holder: one reference to the global top. Taking a reference to the
// top and replacing it happen under `gTopLock`, so a reader never increments the
// count of a layer that a concurrent pop has just freed.
constinit FileStackLayer* gTop = nullptr;
constinit bool gHolderLive = false;
constinit std::atomic<bool> gTopLock{false};

void LockTop() {
    while (gTopLock.exchange(true, std::memory_order_acquire)) {
        int spins = 0;
        while (gTopLock.load(std::memory_order_relaxed)) {
            if (++spins < 128) {
                zn::platform::SpinPause();
            } else {
                sched_yield();
                spins = 0;
            }
        }
    }
}

void UnlockTop() {
    gTopLock.store(false, std::memory_order_release);
}

struct TopLock {
    explicit TopLock(bool needed) : held(needed) {
        if (held) {
            LockTop();
        }
    }
    ~TopLock() {
        if (held) {
            UnlockTop();
        }
    }
    TopLock(const TopLock&) = delete;
    TopLock& operator=(const TopLock&) = delete;
    bool held;
};

// The first dispatch of a record makes its stack the record's entry stack until
// it returns; dispatches of the same record below it (forwarding) keep it.
class EntryScope {
  public:
    EntryScope(FileStackLayer** stack, OpParams* params)
        : params_(params->entryStack == nullptr ? params : nullptr) {
        if (params_ != nullptr) {
            params_->entryStack = stack;
        }
    }
    ~EntryScope() {
        if (params_ != nullptr) {
            params_->entryStack = nullptr;
        }
    }
    EntryScope(const EntryScope&) = delete;
    EntryScope& operator=(const EntryScope&) = delete;

  private:
    OpParams* params_;
};

bool IsGlobal(FileStackLayer** slot) {
    return slot == &gTop;
}

std::atomic_ref<int32_t> Count(FileStackLayer* layer) {
    return std::atomic_ref<int32_t>(layer->refCount);
}

FileStackOp LoadSlot(FileStackLayer* layer, uint32_t slot) {
    return std::atomic_ref<FileStackOp>(layer->slots[slot]).load(std::memory_order_relaxed);
}

// Creates the holder when absent. Caller holds the lock.
void EnsureHolderLocked() {
    if (!gHolderLive) {
        gTop = RetainFileStackLayer(MakeFileStackLayer(FileStack_Bootstrap));
        gHolderLive = true;
    }
}

// A new reference to the slot's layer; the global holder is read under the lock.
FileStackLayer* LoadRetained(FileStackLayer** slot) {
    TopLock lock(IsGlobal(slot));
    return RetainFileStackLayer(*slot);
}

bool Contains(FileStackLayer* stack, FileStackLayer* layer) {
    for (; stack != nullptr; stack = stack->next) {
        if (stack == layer) {
            return true;
        }
    }
    return false;
}

// The bootstrap entry: builds the Posix layer over the default layer, makes it
// the global stack and runs the record there. When another thread bootstrapped
// first (the global stack no longer holds this bootstrap layer), its stack is
// kept, so a layer pushed on it meanwhile is not dropped.
bool BootstrapEntry(FileStackLayer** self, OpParams* params) {
    FileStackLayer* stack = RetainFileStackLayer(MakeFileStackLayer(FileStack_Default));
    PushFileStackLayer(&stack, FileStack_Posix);
    FileStackLayer* old = nullptr;
    bool installed = false;
    {
        TopLock lock(true);
        EnsureHolderLocked();
        if (Contains(gTop, *self)) {
            old = gTop;
            gTop = RetainFileStackLayer(stack);
            installed = true;
        }
    }
    ReleaseFileStackLayer(old);
    if (!installed) {
        ReleaseFileStackLayer(stack);
        AcquireFileStack(&stack);
    }
    // The record now runs on the real stack: nested operations go there too.
    FileStackLayer** entry = params->entryStack;
    params->entryStack = &stack;
    bool result = DispatchFileStackOp(&stack, params);
    params->entryStack = entry;
    ReleaseFileStackLayer(stack);
    return result;
}

bool DefaultFalse(FileStackLayer**, OpParams*) {
    return false;
}
bool ShutdownTrue(FileStackLayer**, OpParams*) {
    return true;
}

// Throttle state: process-wide; atomics so concurrent readers stay defined.
constinit std::atomic<uint32_t> gThrottleRate{56888};
constinit std::atomic<uint32_t> gThrottleLatencyMs{0};
constinit std::atomic<int64_t> gThrottleBalance{0};

int64_t NowNs() {
    return Time::Now();
}

void SleepMs(int64_t ms) {
    Thread::Sleep(static_cast<uint32_t>(ms));
}

void Throttle(uint32_t bytes, int64_t elapsedNs) {
    uint32_t latency = gThrottleLatencyMs.load(std::memory_order_relaxed);
    if (latency > 0) {
        SleepMs(latency);
    }
    uint32_t rate = gThrottleRate.load(std::memory_order_relaxed);
    if (rate == 0) {
        return;
    }
    float expectedF = static_cast<float>(bytes) / static_cast<float>(rate) * 1000000000.0f;
    int64_t expected = static_cast<int64_t>(expectedF);
    int64_t balance = gThrottleBalance.load(std::memory_order_relaxed) + expected - elapsedNs;
    if (balance < -1000000000LL) {
        balance = -1000000000LL;
    }
    if (balance >= 10000001LL) {
        int64_t ms = balance / 1000000;
        SleepMs(ms);
        balance -= ms * 1000000;
    }
    gThrottleBalance.store(balance, std::memory_order_relaxed);
}

bool ThrottledForward(FileStackLayer** self, OpParams* params) {
    int64_t start = NowNs();
    bool result = ForwardToLowerLayer(self, params);
    Throttle(params->count, NowNs() - start);
    return result;
}

}  // namespace

// Every slot builds the default stack and runs the record there.
constinit const FileStackTable FileStack_Bootstrap = MakeFilledFileStackTable(BootstrapEntry, {});

// Slots 0 to 30 answer false and do nothing; Shutdown answers true.
constinit const FileStackTable FileStack_Default =
    MakeFilledFileStackTable(DefaultFalse, {{Op::Shutdown, ShutdownTrue}});

// Slots 0, 26 and 27 empty; Read and ReadAt forward, then throttle; Shutdown
// answers true without forwarding; the rest forward.
constinit const FileStackTable FileStack_Throttle = MakeFileStackTable({
    {Op::QueryLayer, nullptr},
    {Op::SetWorkingDirectory, ForwardToLowerLayer},
    {Op::Close, ForwardToLowerLayer},
    {Op::Unused12, ForwardToLowerLayer},
    {Op::GetWorkingDirectory, ForwardToLowerLayer},
    {Op::ProcessDirFast, ForwardToLowerLayer},
    {Op::GetPathType, ForwardToLowerLayer},
    {Op::Flush, ForwardToLowerLayer},
    {Op::GetInfo, ForwardToLowerLayer},
    {Op::GetFreeSpace, ForwardToLowerLayer},
    {Op::GetPosition, ForwardToLowerLayer},
    {Op::GetRootLength, ForwardToLowerLayer},
    {Op::IsAbsolutePath, ForwardToLowerLayer},
    {Op::IsFileLocked, ForwardToLowerLayer},
    {Op::GetRealPath, ForwardToLowerLayer},
    {Op::CreateDirectory, ForwardToLowerLayer},
    {Op::Move, ForwardToLowerLayer},
    {Op::Copy, ForwardToLowerLayer},
    {Op::Open, ForwardToLowerLayer},
    {Op::Read, ThrottledForward},
    {Op::ReadAt, ThrottledForward},
    {Op::RemoveDirectory, ForwardToLowerLayer},
    {Op::SetHandleFlags, ForwardToLowerLayer},
    {Op::SetFileSize, ForwardToLowerLayer},
    {Op::SetInfo, ForwardToLowerLayer},
    {Op::Seek, ForwardToLowerLayer},
    {Op::Operation104, nullptr},
    {Op::Operation108, nullptr},
    {Op::Delete, ForwardToLowerLayer},
    {Op::Write, ForwardToLowerLayer},
    {Op::WriteAt, ForwardToLowerLayer},
    {Op::Shutdown, ShutdownTrue},
});

FileStackLayer** GetFileStack() {
    TopLock lock(true);
    EnsureHolderLocked();
    return &gTop;
}

void AcquireFileStack(FileStackLayer** out) {
    TopLock lock(true);
    EnsureHolderLocked();
    *out = RetainFileStackLayer(gTop);
}

int32_t ReleaseFileStackLayer(FileStackLayer* layer) {
    if (layer == nullptr) {
        return 0;
    }
    int32_t left = Count(layer).fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left != 0) {
        return left;
    }
    // Freed layers release their next iteratively, so a deep stack needs no deep recursion.
    while (layer != nullptr) {
        FileStackLayer* next = layer->next;
        std::free(layer);
        layer = nullptr;
        if (next != nullptr && Count(next).fetch_sub(1, std::memory_order_acq_rel) == 1) {
            layer = next;
        }
    }
    return 0;
}

FileStackLayer* RetainFileStackLayer(FileStackLayer* layer) {
    if (layer != nullptr) {
        Count(layer).fetch_add(1, std::memory_order_relaxed);
    }
    return layer;
}

void AssignFileStackLayer(FileStackLayer** slot, FileStackLayer* layer) {
    FileStackLayer* old;
    {
        TopLock lock(IsGlobal(slot));
        old = *slot;
        if (old == layer) {
            return;
        }
        *slot = RetainFileStackLayer(layer);
    }
    ReleaseFileStackLayer(old);
}

void SwapFileStackLayers(FileStackLayer** a, FileStackLayer** b) {
    if (a == b) {
        return;
    }
    TopLock lock(IsGlobal(a) || IsGlobal(b));
    if (*a != *b) {
        FileStackLayer* t = *a;
        *a = *b;
        *b = t;
    }
}

void ClearFileStackLayer(FileStackLayer** slot) {
    FileStackLayer* old;
    {
        TopLock lock(IsGlobal(slot));
        old = *slot;
        *slot = nullptr;
    }
    ReleaseFileStackLayer(old);
}

FileStackLayer* MakeFileStackLayer(const FileStackOp* table) {
    auto* layer = static_cast<FileStackLayer*>(std::malloc(sizeof(FileStackLayer)));
    if (layer == nullptr) {
        std::abort();  // nothing can run without a stack
    }
    layer->next = nullptr;
    std::memcpy(layer->slots, table, sizeof layer->slots);
    layer->sourceTable = table;
    layer->refCount = 0;
    return layer;
}

void PushFileStackLayer(FileStackLayer** stack, const FileStackOp* table) {
    FileStackLayer* layer = RetainFileStackLayer(MakeFileStackLayer(table));
    TopLock lock(IsGlobal(stack));
    layer->next = *stack;  // the stack's reference moves to the new layer
    *stack = layer;
}

bool PopFileStackLayer(FileStackLayer** stack, const FileStackOp* table) {
    FileStackLayer* top;
    {
        TopLock lock(IsGlobal(stack));
        top = *stack;
        if (top == nullptr || top->sourceTable != table) {
            return false;
        }
        *stack = RetainFileStackLayer(top->next);
    }
    ReleaseFileStackLayer(top);
    return true;
}

FileStackLayer* FindFileStackLayer(FileStackLayer** stack, const FileStackOp* table) {
    FileStackLayer* top = LoadRetained(stack);
    FileStackLayer* found = nullptr;
    for (FileStackLayer* layer = top; layer != nullptr; layer = layer->next) {
        if (layer->sourceTable == table) {
            found = RetainFileStackLayer(layer);
            break;
        }
    }
    ReleaseFileStackLayer(top);
    return found;
}

FileStackLayer* FindGlobalFileStackLayer(const FileStackOp* table) {
    return FindFileStackLayer(GetFileStack(), table);
}

bool DispatchFileStackOp(FileStackLayer** stack, OpParams* params) {
    if (stack == nullptr || params == nullptr) {
        return false;
    }
    uint32_t slot = params->op / 4;
    if (slot >= kFileStackSlots) {
        return false;
    }
    FileStackLayer* top = LoadRetained(stack);
    for (FileStackLayer* layer = top; layer != nullptr; layer = layer->next) {
        FileStackOp handler = LoadSlot(layer, slot);
        if (handler == nullptr) {
            continue;
        }
        // The running layer keeps its own reference for the whole call.
        FileStackLayer* run = layer;
        if (layer != top) {
            RetainFileStackLayer(layer);
            ReleaseFileStackLayer(top);
        }
        EntryScope entry(stack, params);
        bool result = handler(&run, params);
        ReleaseFileStackLayer(run);
        return result;
    }
    ReleaseFileStackLayer(top);
    return false;
}

FileStackLayer** EntryStack(FileStackLayer** self, const OpParams* params) {
    return params != nullptr && params->entryStack != nullptr ? params->entryStack : self;
}

void ReplaceFileStackTable(const FileStackOp* oldTable, const FileStackOp* newTable) {
    FileStackLayer* top;
    AcquireFileStack(&top);
    for (FileStackLayer* layer = top; layer != nullptr; layer = layer->next) {
        for (int i = 0; i < kFileStackSlots; ++i) {
            std::atomic_ref<FileStackOp> slot(layer->slots[i]);
            if (slot.load(std::memory_order_relaxed) == oldTable[i]) {
                slot.store(newTable[i], std::memory_order_relaxed);
            }
        }
        if (layer->sourceTable == oldTable) {
            layer->sourceTable = newTable;
        }
    }
    ReleaseFileStackLayer(top);
}

void CloneFileStack(FileStackLayer** stack, FileStackLayer** out) {
    FileStackLayer* top = LoadRetained(stack);
    std::vector<const FileStackOp*> tables;
    for (FileStackLayer* layer = top; layer != nullptr; layer = layer->next) {
        tables.push_back(layer->sourceTable);
    }
    ReleaseFileStackLayer(top);
    FileStackLayer* clone = nullptr;
    for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
        PushFileStackLayer(&clone, *it);
    }
    *out = clone;
}

void ExchangeFileStack(FileStackLayer** ref) {
    TopLock lock(true);
    EnsureHolderLocked();
    FileStackLayer* previous = gTop;
    gTop = *ref != nullptr ? *ref : RetainFileStackLayer(MakeFileStackLayer(FileStack_Bootstrap));
    *ref = previous;
}

bool ForwardToLowerLayer(FileStackLayer** self, OpParams* params) {
    return DispatchFileStackOp(&(*self)->next, params);
}

bool UnsupportedOperation(FileStackLayer**, OpParams*) {
    return false;
}

void SetThrottleRate(uint32_t bytesPerSecond) {
    gThrottleRate.store(bytesPerSecond, std::memory_order_relaxed);
}

void SetThrottleLatency(uint32_t milliseconds) {
    gThrottleLatencyMs.store(milliseconds, std::memory_order_relaxed);
}

void ShutdownFileModule() {
    OpParams params{};
    params.op = Op::Shutdown;
    FileStackLayer* stack;
    AcquireFileStack(&stack);
    DispatchFileStackOp(&stack, &params);
    ReleaseFileStackLayer(stack);
    FileStackLayer* old;
    {
        TopLock lock(true);
        old = gTop;
        gTop = nullptr;
        gHolderLive = false;
    }
    ReleaseFileStackLayer(old);
}

}  // namespace Corvanth::File
