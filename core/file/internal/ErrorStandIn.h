// Until the per-thread error state lands in core/debug: a private stand-in with
// the same behaviour the file layer needs (last code, system error, last posted
// message). Removed when the real one is on main.
#pragma once

#include <string>

namespace Corvanth::File::internal::standin {

void SetLastError(int code);
int GetLastError();
void SetSystemErrorCode(int error);
int GetSystemErrorCode();
void PostError(int code, const char* message, int severity);
// The newest posted message and its code on this thread ("" / 0 when none).
std::string LastPostedMessage();
int LastPostedCode();
int PostCount();

}  // namespace Corvanth::File::internal::standin
