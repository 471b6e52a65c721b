// What the file layer left in the calling thread's error state, for tests.
#pragma once

#include <string>

#include "core/file/internal/ErrorStandIn.h"

namespace zn::test {

inline int LastCode() {
    return Corvanth::File::internal::standin::GetLastError();
}
inline void SetLastCode(int code) {
    Corvanth::File::internal::standin::SetLastError(code);
}
inline int SystemError() {
    return Corvanth::File::internal::standin::GetSystemErrorCode();
}
inline std::string LastMessage() {
    return Corvanth::File::internal::standin::LastPostedMessage();
}
inline int PostCount() {
    return Corvanth::File::internal::standin::PostCount();
}

}  // namespace zn::test
