// The process's file-mode creation mask, read without changing it. Setting the
// umask is the only portable way to read it and would race with other threads
// creating files, so this reads the kernel's report of it instead.
//
// Any thread may call it.
#pragma once

#include <sys/types.h>

namespace zn::platform {

// The current umask; 022 when the system does not report it.
mode_t GetUmask();

}  // namespace zn::platform
