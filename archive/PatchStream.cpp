#include "archive/PatchStream.h"

#include <new>

namespace Corvanth::Dunvex {
namespace {

// Raw storage, so that no static destructor ends the stream before exit handlers
// that may still read from it.
alignas(NullStream) constinit unsigned char g_nullStreamStorage[sizeof(NullStream)] = {};
constinit NullStream* g_nullStream = nullptr;

}  // namespace

void InitNullStream() {
    if (!g_nullStream)
        g_nullStream = new (g_nullStreamStorage) NullStream();
}

NullStream* GetNullStream() {
    return g_nullStream;
}

}  // namespace Corvanth::Dunvex
