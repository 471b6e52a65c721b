// The load-time step of the crash capture, linked only into the programs that
// install it: the termination signals are blocked in the main thread, and so
// in every thread it starts, so that they reach the capture's own thread.
#include "crash/CrashCapture.h"

namespace {

__attribute__((constructor)) void CaptureAtLoad() {
    CaptureMainThread();
}

}  // namespace
