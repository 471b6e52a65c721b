// Debugger: breaking into a debugger.
//
// On this platform a debugger is a ptrace tracer: breaking raises SIGTRAP only
// while one is attached (TracerPid in /proc/self/status is not 0), so that an
// untraced process is not killed by the trap. Any thread may call these.
#pragma once

namespace zn::platform {

// True when a tracer is attached to this process.
bool IsTracerAttached();

// Raises SIGTRAP when a tracer is attached; otherwise does nothing.
void Debugger();

}  // namespace zn::platform
