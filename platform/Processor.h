// What the processor offers beyond the baseline instruction set, for code that
// picks a faster form of a hot loop at run time.
//
// Stateless; callable from any thread. Each call asks the processor afresh
// (cpuid); callers that ask often keep the answer.
#pragma once

namespace zn::platform {

// True when the processor has the SHA extensions together with the SSSE3 and
// SSE4.1 instructions that code using them needs; false on other processors
// and on builds for other architectures.
bool HasShaExtensions();

}  // namespace zn::platform
