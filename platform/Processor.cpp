#include "platform/Processor.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace zn::platform {

bool HasShaExtensions() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    const bool vectors = (ecx & bit_SSSE3) && (ecx & bit_SSE4_1);
    // Leaf 7 may be missing on old processors; __get_cpuid_count then fails.
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    return vectors && (ebx & bit_SHA);
#else
    return false;
#endif
}

}  // namespace zn::platform
