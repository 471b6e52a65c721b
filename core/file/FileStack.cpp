#include "core/file/FileStack.h"

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/base/Time.h"
#include "core/file/internal/GlobalTop.h"
#include "core/thread/Thread.h"
#include "platform/SpinPause.h"

namespace Corvanth::File {
namespace {

// The global holder: one reference to the global top. Taking a reference to the
// top from the holder and replacing it happen under `gTopLock`, so a reader
// never increments the count of a layer that a concurrent pop has just freed.
constinit FileStackLayer* gTop = nullptr;
constinit bool gHolderLive = false;
constinit std::atomic<bool> gTopLock{false};
// Bumped under the lock by every replacement of the global top, so a thread can
// tell without the lock whether the top it took last is still the top.
alignas(64) constinit std::atomic<uint64_t> gGeneration{0};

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

// After a store into `slot` under the lock: a new global top.
void NoteReplaced(FileStackLayer** slot) {
    if (IsGlobal(slot)) {
        gGeneration.fetch_add(1, std::memory_order_release);
    }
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
        NoteReplaced(&gTop);
    }
}

// A new reference to the slot's layer; the global holder is read under the lock.
FileStackLayer* LoadRetained(FileStackLayer** slot) {
    TopLock lock(IsGlobal(slot));
    return RetainFileStackLayer(*slot);
}

// The references to the global top that one thread holds and lends to its own
// running operations, so that an operation on an unchanged top takes no lock
// and changes no count that other threads' operations change too. Each lent
// reference is a real count on the layer, owned by the operation while it
// runs; one that the operation gives away (its slot assigned, popped or
// swapped) leaves the thread's hold. The thread gives its references back on
// its first dispatch after a replacement of the top and when it ends.
struct ThreadTop {
    FileStackLayer* layer;  // the top this thread took last; null when it holds none
    uint64_t generation;    // gGeneration when it was taken
    int32_t held;           // counts this thread holds on `layer`
    int32_t lent;           // of those, how many its running operations hold now
    bool armed;             // the releaser below is registered for this thread
    bool ending;            // the thread is ending: hold nothing more
};
constinit thread_local ThreadTop tTop{};

void GiveBackThreadTop(ThreadTop& t) {
    FileStackLayer* layer = t.layer;
    int32_t held = t.held;
    t.layer = nullptr;
    t.held = 0;
    while (held-- > 0) {
        ReleaseFileStackLayer(layer);
    }
}

// Gives the thread's references back when the thread ends (its thread-local
// destructors run).
struct ThreadTopReleaser {
    bool registered = false;
    ~ThreadTopReleaser() {
        tTop.ending = true;
        if (tTop.lent == 0) {
            GiveBackThreadTop(tTop);
        }
    }
};
thread_local ThreadTopReleaser tReleaser;

// A counted reference for one operation: lent from the thread's hold when
// `lent`, else its own.
struct Lease {
    FileStackLayer* layer;
    bool lent;
};

// A reference to `layer`, which the caller keeps alive meanwhile.
Lease LeaseOf(FileStackLayer* layer) {
    ThreadTop& t = tTop;
    if (layer == nullptr || layer != t.layer) {
        return {RetainFileStackLayer(layer), false};
    }
    if (t.lent == t.held) {  // one more operation of this thread at a time than ever before
        RetainFileStackLayer(layer);
        ++t.held;
    }
    ++t.lent;
    return {layer, true};
}

// A reference to the global top.
Lease LeaseGlobalTop() {
    ThreadTop& t = tTop;
    if (t.layer != nullptr && t.generation == gGeneration.load(std::memory_order_acquire)) {
        return LeaseOf(t.layer);
    }
    if (t.lent == 0) {
        GiveBackThreadTop(t);  // replaced since: let it go
    }
    FileStackLayer* layer;
    uint64_t generation;
    {
        TopLock lock(true);
        EnsureHolderLocked();
        layer = RetainFileStackLayer(gTop);
        generation = gGeneration.load(std::memory_order_relaxed);
    }
    // An operation of this thread still runs on the old top: this one keeps its own.
    if (layer == nullptr || t.layer != nullptr || t.ending) {
        return {layer, false};
    }
    if (!t.armed) {
        tReleaser.registered = true;
        t.armed = true;
    }
    t.layer = layer;
    t.generation = generation;
    t.held = 1;
    t.lent = 1;
    return {layer, true};
}

// Ends a lease; `now` is what the operation's slot holds at its end.
void EndLease(const Lease& lease, FileStackLayer* now) {
    if (!lease.lent) {
        ReleaseFileStackLayer(now);
        return;
    }
    ThreadTop& t = tTop;
    --t.lent;
    if (now != lease.layer) {
        --t.held;  // given away; what the slot holds now is the operation's own
        ReleaseFileStackLayer(now);
    }
    if (t.lent == 0 &&
        (t.held == 0 || t.ending || t.generation != gGeneration.load(std::memory_order_relaxed))) {
        GiveBackThreadTop(t);
    }
}

// The reference that a handler's `self` points at, ended with the call, also
// when the handler ends by an exception.
class RunReference {
  public:
    explicit RunReference(Lease lease) : lease_(lease), layer_(lease.layer) {}
    ~RunReference() { EndLease(lease_, layer_); }
    RunReference(const RunReference&) = delete;
    RunReference& operator=(const RunReference&) = delete;
    FileStackLayer** get() { return &layer_; }

  private:
    Lease lease_;
    FileStackLayer* layer_;
};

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
            NoteReplaced(&gTop);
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

GlobalTopReference::GlobalTopReference() {
    Lease lease = LeaseGlobalTop();
    layer_ = lease.layer;
    taken_ = lease.layer;
    lent_ = lease.lent;
}

GlobalTopReference::~GlobalTopReference() {
    EndLease(Lease{taken_, lent_}, layer_);
}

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
        NoteReplaced(slot);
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
        NoteReplaced(a);
        NoteReplaced(b);
    }
}

void ClearFileStackLayer(FileStackLayer** slot) {
    FileStackLayer* old;
    {
        TopLock lock(IsGlobal(slot));
        old = *slot;
        *slot = nullptr;
        NoteReplaced(slot);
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
    NoteReplaced(stack);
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
        NoteReplaced(stack);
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
    Lease top = IsGlobal(stack) ? LeaseGlobalTop() : LeaseOf(*stack);
    for (FileStackLayer* layer = top.layer; layer != nullptr; layer = layer->next) {
        FileStackOp handler = LoadSlot(layer, slot);
        if (handler == nullptr) {
            continue;
        }
        // The running layer keeps its own reference for the whole call.
        Lease run = top;
        if (layer != top.layer) {
            run = LeaseOf(layer);
            EndLease(top, top.layer);
        }
        RunReference self(run);
        EntryScope entry(stack, params);
        return handler(self.get(), params);
    }
    EndLease(top, top.layer);
    return false;
}

bool IsTopOfFileStack(FileStackLayer** stack, const FileStackLayer* layer) {
    if (stack == nullptr) {
        return false;
    }
    TopLock lock(IsGlobal(stack));
    return *stack == layer;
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
    NoteReplaced(&gTop);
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
        NoteReplaced(&gTop);
    }
    ReleaseFileStackLayer(old);
}

}  // namespace Corvanth::File
