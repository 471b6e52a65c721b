// Built without sibling calls, like the walk itself: the entry points' skip
// counts need their own frames (see CMakeLists.txt).
#include "crash/coredebug/StackSymbols.h"

#include <cstring>

#include "core/util/StringUtil.h"
#include "crash/coredebug/SymbolLookup.h"
#include "platform/ThreadList.h"

namespace Corvanth::Debug {

namespace {

// The name and module buffers are far larger than the 257 and 81 bytes the record keeps, so a long
// name is cut on the copy into the record.
constexpr size_t kLookupName = 8192;
constexpr size_t kLookupModule = 1024;

struct SymbolWalk {
    StackWalkEntry* entries;
    uint32_t flags;
};

// The walk calls this for a frame with the SymbolWalk as its context. The index is not checked
// here, so the caller's array must have room for `maximum` entries.
void StoreEntry(void* context, uint32_t index, uint64_t pc, uint64_t fp, uint64_t sp) {
    auto* walk = static_cast<SymbolWalk*>(context);
    StackWalkEntry& entry = walk->entries[index];
    entry.frame = StackFrame{};
    entry.frame.pc = pc;
    entry.frame.framePointer = fp;
    entry.frame.stackPointer = sp;
    SymbolizeFrame(&entry.symbol, pc, walk->flags);
}

}  // namespace

void SymbolizeFrame(FrameSymbol* record, uint64_t address, uint32_t flags) {
    // The zeroes must come first: LookupSymbol leaves offset and value unwritten when no image
    // holds the address.
    std::memset(record, 0, sizeof *record);
    if (flags & kWalkWithoutSymbols)
        return;
    static_assert(kLookupName + kLookupModule < 16384, "the buffers live on the walking thread's stack");
    char name[kLookupName];
    char module[kLookupModule];
    System_StackCrawl::LookupSymbol(address, name, sizeof name, &record->offset, module, sizeof module,
                                    &record->value);
    Util::StrCopy(record->symbol, name, sizeof record->symbol);
    Util::StrCopy(record->module, module, sizeof record->module);
}

__attribute__((noinline)) int WalkStackSymbols(uint32_t maximum, StackWalkEntry* entries,
                                               const CrashThreadState* state, uint32_t skip, uint32_t flags) {
    // StoreEntry writes through the array without a test, so a null one has to stop here.
    if (entries == nullptr)
        return 0;
    SymbolWalk walk{entries, flags};
    return WalkStackWith(maximum, state, skip, StoreEntry, &walk);
}

__attribute__((noinline)) int CaptureThreadSymbols(uint32_t* thread, StackWalkEntry* entries,
                                                   uint32_t maximum, const CrashThreadState* state,
                                                   uint32_t skip, uint32_t flags) {
    if (thread != nullptr)
        *thread = state != nullptr ? state->threadPort : zn::platform::CurrentThreadId();
    // One more frame is skipped for this function itself, which lies between WalkStackSymbols and
    // the caller: a skip of 2 goes on as 3. Inlining would remove that frame, hence the noinline.
    return WalkStackSymbols(maximum, entries, state, skip + 1, flags);
}

__attribute__((noinline)) int CaptureStackSymbols(StackWalkEntry* entries, uint32_t maximum,
                                                  const CrashThreadState* state, uint32_t skip,
                                                  uint32_t flags) {
    int count = WalkStackSymbols(maximum, entries, state, skip + 1, flags);
    if (flags & kWalkWithoutSymbols)
        return count;
    // A count of 0 or less runs no round. The module and value of each entry stay as
    // SymbolizeFrame left them.
    for (int i = 0; i < count; ++i) {
        char name[kLookupName];
        char module[kLookupModule];
        uint32_t offset = 0;
        System_StackCrawl::LookupSymbol(entries[i].frame.pc, name, sizeof name, &offset, module,
                                        sizeof module, nullptr);
        Util::StrCopy(entries[i].symbol.symbol, name, sizeof entries[i].symbol.symbol);
        entries[i].symbol.offset = offset;
    }
    return count;
}

void AppendIndented(int indent, const char* text, char* string, int size) {
    // `size` is the whole buffer's, not the room left, and `string` must already hold an ended
    // text. An indent of 0 or less adds no space.
    for (int i = 0; i < indent; ++i)
        Util::StrAppend(string, " ", size);
    Util::StrAppend(string, text, size);
}

}  // namespace Corvanth::Debug
