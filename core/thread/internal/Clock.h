// The short wait that the thread folder's polling loops make between looks.
#pragma once

#include <ctime>

namespace Corvanth::Lock::internal {

inline void SleepOneMillisecond() {
    timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
}

}  // namespace Corvanth::Lock::internal
