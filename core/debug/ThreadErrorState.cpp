/*
 * Stores errors in a record reached through a thread-local slot and keeps the trace behind it as a
 * hand-managed linked list. PostError takes the list from the record, has PushErrorTrace extend
 * it, and hands the returned head back through SwapErrorTrace, which frees nothing when the head
 * is unchanged. The list functions work on the pointer they are given, though PushErrorTrace also
 * reads the process-wide switch. The queries are thin filters over one shared walk, Visit.
 */
#include "core/debug/ThreadErrorState.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/thread/ThreadLocalStorage.h"
#include "core/util/Memory.h"
#include "core/util/StringUtil.h"

namespace Corvanth::Debug {
namespace {

namespace TLS = Corvanth::ThreadLocalStorage;

constinit TLS::Slot gStateSlot;
// Relaxed order is enough: the flag publishes no other data, it just decides whether an error is
// recorded.
constinit std::atomic<bool> gTracing{true};

// text must not be null; PushErrorTrace has replaced null with an empty string by then.
char* CopyText(const char* text) {
    const size_t size = strlen(text) + 1;
    auto* copy = static_cast<char*>(Memory::Alloc(size));
    if (copy)
        memcpy(copy, text, size);
    return copy;
}

// Text and message are separate allocations, freed while the entry that points to them still
// exists. Older entries behind it are left alone.
void FreeEntry(ErrorTraceEntry* entry) {
    Memory::Free(entry->text);
    Memory::Free(entry->message);
    Memory::Free(entry);
}

// No constructor runs: the zero fill is what gives a fresh record its zero codes and null trace.
void* MakeState(void*) {
    return Memory::Alloc(sizeof(ThreadErrorState), Memory::kAllocZeroFill);
}

void DestroyState(void* value) {
    auto* state = static_cast<ThreadErrorState*>(value);
    FreeErrorTrace(state->trace);
    Memory::Free(state);
}

// The callback's boolean answer is ignored, so a callback cannot stop the walk. next is read after
// the callback returns, so the callback must leave the entry alive.
template <typename Match>
bool Visit(ErrorTraceEntry* entry, Match match, ErrorTraceCallback callback, void* userValue) {
    bool any = false;
    for (; entry; entry = entry->next) {
        if (!match(entry))
            continue;
        any = true;
        if (callback)
            callback(entry, userValue);
    }
    return any;
}

}  // namespace

ThreadErrorState* GetThreadErrorState() {
    return static_cast<ThreadErrorState*>(TLS::GetOrCreate(&gStateSlot, MakeState, nullptr, DestroyState));
}

void PostError(int32_t code, const char* message, int32_t severity) {
    // Tested before the push, because PushErrorTrace answers null when tracing is off, and
    // swapping that in would free the existing trace.
    if (!gTracing.load(std::memory_order_relaxed))
        return;
    ThreadErrorState* state = GetThreadErrorState();
    if (!state)
        return;
    SwapErrorTrace(PushErrorTrace(state->trace, code, message, severity));
}

// Without a record the answer is 0, the same as for a thread that has set nothing.
int32_t GetLastError() {
    ThreadErrorState* state = GetThreadErrorState();
    return state ? state->lastError : 0;
}

void SetLastError(int32_t code) {
    if (ThreadErrorState* state = GetThreadErrorState())
        state->lastError = code;
}

int32_t GetSystemErrorCode() {
    ThreadErrorState* state = GetThreadErrorState();
    return state ? state->systemError : 0;
}

void SetSystemErrorCode(int32_t value) {
    if (ThreadErrorState* state = GetThreadErrorState())
        state->systemError = value;
}

ErrorTraceEntry* GetErrorTrace() {
    ThreadErrorState* state = GetThreadErrorState();
    return state ? state->trace : nullptr;
}

// Takes ownership of entry, unless there is no record to hold it. entry must be the current head
// or lie outside the current list, because a different list is freed whole before entry is stored.
void SwapErrorTrace(ErrorTraceEntry* entry) {
    ThreadErrorState* state = GetThreadErrorState();
    if (!state)
        return;
    if (state->trace != entry)
        FreeErrorTrace(state->trace);
    state->trace = entry;
}

void SetErrorTracing(bool on) {
    gTracing.store(on, std::memory_order_relaxed);
}

ErrorTraceEntry* PushErrorTrace(ErrorTraceEntry* newest, int32_t code, const char* message,
                                int32_t severity) {
    if (!gTracing.load(std::memory_order_relaxed))
        return nullptr;
    if (!message)
        message = "";
    const int32_t depth = newest ? newest->depth + 1 : 0;
    const char* previousText = newest ? newest->text : "";
    // The 101 extra bytes cover the fixed characters, two numbers of up to 11 characters and the
    // terminator. A first message "open failed" gets 11 + 0 + 101 = 112 bytes.
    const size_t size = std::min<size_t>(strlen(message) + strlen(previousText) + 101, kMaxErrorTraceText);

    auto* text = static_cast<char*>(Memory::Alloc(size));
    char* messageCopy = CopyText(message);
    auto* block = static_cast<ErrorTraceEntry*>(Memory::Alloc(sizeof(ErrorTraceEntry)));
    if (!text || !messageCopy || !block) {
        // Posting never fails: without memory the trace stays as it was.
        Memory::Free(text);
        Memory::Free(messageCopy);
        Memory::Free(block);
        return newest;
    }
    // The new line comes first, so a cut at size loses the oldest lines; messageCopy stays whole.
    Util::StrPrintf(text, static_cast<int>(size), "[%d] err=%d text=%s\n%s", depth, code, message,
                    previousText);

    // After the push, a held pointer to the newest entry shows the new error; the previous one is
    // reached through next.
    ErrorTraceEntry* head = block;
    ErrorTraceEntry* older = nullptr;
    if (newest) {
        // The newest entry keeps its address: its data moves into the new block behind it.
        *block = *newest;
        head = newest;
        older = block;
    }
    *head = ErrorTraceEntry{older, depth, text, messageCopy, code, severity};

    // Depth 15 means 16 entries, so depth 16 means a seventeenth has just gone in. Depth keeps
    // rising, so later pushes drop one entry too.
    if (head->depth >= kMaxErrorTraceEntries) {
        ErrorTraceEntry* beforeOldest = head;
        while (beforeOldest->next && beforeOldest->next->next)
            beforeOldest = beforeOldest->next;
        if (beforeOldest->next) {
            FreeEntry(beforeOldest->next);
            beforeOldest->next = nullptr;
        }
    }
    return head;
}

void FreeErrorTrace(ErrorTraceEntry* entry) {
    while (entry) {
        ErrorTraceEntry* next = entry->next;
        FreeEntry(entry);
        entry = next;
    }
}

bool ForEachErrorTrace(ErrorTraceEntry* entry, int32_t severity, int32_t code, ErrorTraceCallback callback,
                       void* userValue) {
    return Visit(
        entry, [&](ErrorTraceEntry* e) { return e->severity == severity && e->code == code; }, callback,
        userValue);
}

// Matches are appended newest first; what the list already holds stays.
bool CollectErrorTrace(ErrorTraceEntry* entry, int32_t severity, int32_t code, ErrorTraceList* list) {
    return ForEachErrorTrace(entry, severity, code, CollectErrorTraceEntry, list);
}

bool ForEachErrorTraceBySeverity(ErrorTraceEntry* entry, int32_t severity, ErrorTraceCallback callback,
                                 void* userValue) {
    return Visit(
        entry, [&](ErrorTraceEntry* e) { return e->severity == severity; }, callback, userValue);
}

bool CollectErrorTraceBySeverity(ErrorTraceEntry* entry, int32_t severity, ErrorTraceList* list) {
    return ForEachErrorTraceBySeverity(entry, severity, CollectErrorTraceEntry, list);
}

bool ForEachErrorTraceByCode(ErrorTraceEntry* entry, int32_t code, ErrorTraceCallback callback,
                             void* userValue) {
    return Visit(
        entry, [&](ErrorTraceEntry* e) { return e->code == code; }, callback, userValue);
}

bool CollectErrorTraceByCode(ErrorTraceEntry* entry, int32_t code, ErrorTraceList* list) {
    return ForEachErrorTraceByCode(entry, code, CollectErrorTraceEntry, list);
}

bool HasErrorTraceCode(ErrorTraceEntry* entry, int32_t code) {
    return ForEachErrorTraceByCode(entry, code, nullptr, nullptr);
}

bool CollectErrorTraceEntry(ErrorTraceEntry* entry, void* list) {
    static_cast<ErrorTraceList*>(list)->push_back(entry);
    return true;
}

}  // namespace Corvanth::Debug
