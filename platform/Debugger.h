// Debugger: breaking into a debugger, and the stack capture that crash and
// assertion reports use.
//
// On this platform a debugger is a ptrace tracer: breaking raises SIGTRAP only
// while one is attached (TracerPid in /proc/self/status is not 0), so that an
// untraced process is not killed by the trap. Stack capture is the C
// library's backtrace() of the calling thread. Any thread may call these.
#pragma once

namespace zn::platform {

// True when a tracer is attached to this process.
bool IsTracerAttached();

// Raises SIGTRAP when a tracer is attached; otherwise does nothing.
void Debugger();

// Fills `frames` with up to `maxFrames` return addresses of the calling
// thread's stack (at most 50), innermost first, leaving out this function and
// the `skip` frames below it. Returns the number stored.
int CaptureStack(void** frames, int maxFrames, int skip);

}  // namespace zn::platform
