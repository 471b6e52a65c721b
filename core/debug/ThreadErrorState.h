// Per-thread core error state: the last core error code, the system error
// number behind it, and an error trace of recent posted errors.
//
// Flat core functions answer with a boolean or an integer and leave the reason
// here. Each thread has its own `ThreadErrorState`, made on its first access and
// freed with its trace when the thread ends; no lock is taken. The trace is a
// singly linked list, newest first, of at most 16 entries; each entry's text
// accumulates the texts of the entries before it. A pointer to a trace's newest
// entry stays valid across later pushes (the newest entry keeps its address).
// PostError never changes the last error. Entries and their texts are owned by
// the trace; the query lists hold borrowed pointers. Call everything from the
// thread whose state it is, except the pure list operations (Push, Free and the
// queries), which work on whatever list they are given.
#pragma once

#include <cstdint>
#include <vector>

namespace Corvanth::Debug {

struct ErrorTraceEntry {
    ErrorTraceEntry* next;  // the next older entry
    int32_t depth;          // 0 for a trace's first entry; keeps counting after old ones are dropped
    char* text;             // "[depth] err=code text=message\n" followed by the previous entry's text
    char* message;          // "" when none was given
    int32_t code;
    int32_t severity;
};

struct ThreadErrorState {
    int32_t lastError;
    int32_t systemError;
    ErrorTraceEntry* trace;  // newest entry, or null
};

inline constexpr int kMaxErrorTraceEntries = 16;
inline constexpr int kMaxErrorTraceText = 4096;  // bytes, terminator included

// Records an error on the calling thread's trace (when tracing is on).
void PostError(int32_t code, const char* message, int32_t severity);

int32_t GetLastError();
void SetLastError(int32_t code);
int32_t GetSystemErrorCode();
void SetSystemErrorCode(int32_t value);
// The calling thread's record, made on first use (null only without memory).
ThreadErrorState* GetThreadErrorState();

ErrorTraceEntry* GetErrorTrace();
// Makes `entry` the thread's trace; a different current list is freed first.
void SwapErrorTrace(ErrorTraceEntry* entry);
// The process-wide trace switch, on from the start.
void SetErrorTracing(bool on);

// Pushes an entry onto the list whose newest entry is `newest` (may be null) and
// returns the list's newest entry; null when tracing is off.
ErrorTraceEntry* PushErrorTrace(ErrorTraceEntry* newest, int32_t code, const char* message, int32_t severity);
// Frees `entry` and every older one.
void FreeErrorTrace(ErrorTraceEntry* entry);

// Trace queries over the list from `entry`; each answers whether any entry
// matched. A callback, when given, is called for every match.
using ErrorTraceCallback = bool (*)(ErrorTraceEntry* entry, void* userValue);
using ErrorTraceList = std::vector<ErrorTraceEntry*>;

bool ForEachErrorTrace(ErrorTraceEntry* entry, int32_t severity, int32_t code, ErrorTraceCallback callback,
                       void* userValue);
bool CollectErrorTrace(ErrorTraceEntry* entry, int32_t severity, int32_t code, ErrorTraceList* list);
bool ForEachErrorTraceBySeverity(ErrorTraceEntry* entry, int32_t severity, ErrorTraceCallback callback,
                                 void* userValue);
bool CollectErrorTraceBySeverity(ErrorTraceEntry* entry, int32_t severity, ErrorTraceList* list);
bool ForEachErrorTraceByCode(ErrorTraceEntry* entry, int32_t code, ErrorTraceCallback callback,
                             void* userValue);
bool CollectErrorTraceByCode(ErrorTraceEntry* entry, int32_t code, ErrorTraceList* list);
bool HasErrorTraceCode(ErrorTraceEntry* entry, int32_t code);
// Appends `entry` to the ErrorTraceList that `list` points to; true. Usable as a callback.
bool CollectErrorTraceEntry(ErrorTraceEntry* entry, void* list);

}  // namespace Corvanth::Debug
