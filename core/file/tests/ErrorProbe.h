// What the file layer left in the calling thread's error state, for tests.
#pragma once

#include <string>

#include "core/debug/ThreadErrorState.h"

namespace zn::test {

inline int LastCode() {
    return Corvanth::Debug::GetLastError();
}
inline void SetLastCode(int code) {
    Corvanth::Debug::SetLastError(code);
}
inline int SystemError() {
    return Corvanth::Debug::GetSystemErrorCode();
}
// The newest posted message ("" when nothing was posted on this thread).
inline std::string LastMessage() {
    Corvanth::Debug::ErrorTraceEntry* e = Corvanth::Debug::GetErrorTrace();
    return e != nullptr && e->message != nullptr ? e->message : "";
}
// How many errors this thread has posted (the trace's depth keeps counting).
inline int PostCount() {
    Corvanth::Debug::ErrorTraceEntry* e = Corvanth::Debug::GetErrorTrace();
    return e != nullptr ? e->depth + 1 : 0;
}
inline int LastSeverity() {
    Corvanth::Debug::ErrorTraceEntry* e = Corvanth::Debug::GetErrorTrace();
    return e != nullptr ? e->severity : -1;
}

}  // namespace zn::test
