// Code addresses to symbols, offsets and modules; thread names.
#include <cxxabi.h>

#include <cstdlib>
#include <cstring>

#include "core/util/StringUtil.h"
#include "crash/StackCrawl.h"
#include "platform/LoadedImages.h"
#include "platform/SignalFrame.h"
#include "platform/ThreadList.h"
#include "platform/ThreadStop.h"

namespace {

// Clamps instead of casting, because a plain cast of a size such as 0x80000000 would give StrCopy
// a negative count.
int SizeOf(size_t size) {
    return size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
}

}  // namespace

// The first two calls are made for their effects and their results are dropped, so a failure there
// does not show. The return value is that of InitializeThreadStops, where InstallExceptionHandler
// takes 0 as success.
int InitializeStackCrawl() {
    zn::platform::SignalTrampolineAddress();
    // Reads and keeps the running bundle's data.
    FindBundleForExecutable("");
    return zn::platform::InitializeThreadStops();
}

// Returns true for a demangled name and also for an empty symbol or zero size. On failure the
// buffer gets the symbol as passed, with both underscores, so callers may ignore the result.
// "__Z3foov" is tried as "_Z3foov" and gives "foo()".
bool DemangleSymbol(const char* symbol, char* buffer, size_t size) {
    if (size == 0)
        return true;
    if (symbol == nullptr || symbol[0] == '\0') {
        buffer[0] = '\0';
        return true;
    }
    // Names that carry the extra leading underscore of other systems' C names.
    const char* name = symbol[0] == '_' && symbol[1] == '_' ? symbol + 1 : symbol;
    int status = -1;
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr)
        Corvanth::Util::StrCopy(buffer, demangled, SizeOf(size));
    else
        Corvanth::Util::StrCopy(buffer, symbol, SizeOf(size));
    // __cxa_demangle allocates its result with malloc when it is given no buffer; free accepts the
    // null of a failed call.
    std::free(demangled);
    return status == 0;
}

void GetSymbolName(uint64_t address, char* buffer, size_t size, bool demangle) {
    if (size == 0)
        return;
    buffer[0] = '\0';
    zn::platform::AddressInfo info;
    if (!zn::platform::LookupAddress(address, &info) || !info.hasSymbol)
        return;
    if (demangle)
        DemangleSymbol(info.symbolName, buffer, size);
    else
        Corvanth::Util::StrCopy(buffer, info.symbolName, SizeOf(size));
}

// With an image but no symbol, the module and image index are filled while the name stays empty
// and the offset 0. Address 0x1050 in a symbol at 0x1000 gives offset 0x50.
void GetFrameInfo(uint64_t address, FrameInfo* out) {
    std::memset(out, 0, sizeof *out);
    zn::platform::AddressInfo info;
    if (!zn::platform::LookupAddress(address, &info))
        return;
    GetBundleIdentifier(FindBundleForExecutable(info.imagePath), info.imagePath, out->moduleIdentifier,
                        sizeof out->moduleIdentifier);
    out->imageIndex = info.imageIndex;
    if (info.hasSymbol) {
        DemangleSymbol(info.symbolName, out->symbolName, sizeof out->symbolName);
        out->offset = static_cast<uint32_t>(address - info.symbolAddress);
    }
}

void GetThreadName(uint32_t thread, char* buffer, size_t size) {
    if (size == 0)
        return;
    zn::platform::ReadThreadName(thread, buffer, size);
    // The second source can speak for the calling thread alone, so another thread without a name
    // keeps the empty string.
    if (buffer[0] == '\0' && thread == zn::platform::CurrentThreadId())
        zn::platform::ReadCurrentThreadControlName(buffer, size);
}

void SetCurrentThreadName(const char* name) {
    zn::platform::SetCurrentThreadKernelName(name);
}

void SetThreadNameFromAddress(uint64_t address) {
    char name[256];
    GetSymbolName(address, name, sizeof name, true);
    SetCurrentThreadName(name);
}

// Independent of where the image was loaded, which lets ComputeStackSignature hash it. An address
// outside the known images gives 0, as does the image base itself.
uint64_t GetImageOffset(uint64_t address) {
    zn::platform::AddressInfo info;
    if (!zn::platform::LookupAddress(address, &info))
        return 0;
    return address - info.imageBase;
}

// The image file is searched only when the export lookup gives 0.
uint64_t FindSymbolAddress(const char* imagePath, const char* name) {
    if (uint64_t exported = zn::platform::FindExportedSymbol(imagePath, name))
        return exported;
    return zn::platform::FindSymbolInImageFile(imagePath, name);
}
