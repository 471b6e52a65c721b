#include "streaming/SavedChunkFill.h"

#include <new>

namespace Corvanth::Storage {
namespace {

// Raw storage, destroyed by an exit handler of the start-up rather than by a
// static destructor whose place in the exit order is not ours to choose.
alignas(SavedChunkFillMap) constinit unsigned char g_storage[sizeof(SavedChunkFillMap)] = {};
constinit SavedChunkFillMap* g_map = nullptr;
constinit bool g_destroyed = false;

}  // namespace

void InitSavedChunkFill() {
    if (!g_map && !g_destroyed)
        g_map = new (g_storage) SavedChunkFillMap();
}

void DestroySavedChunkFill() {
    if (!g_map)
        return;
    g_map->~SavedChunkFillMap();
    g_map = nullptr;
    g_destroyed = true;
}

bool IsSavedChunkFillDestroyed() {
    return g_destroyed;
}
SavedChunkFillMap* GetSavedChunkFill() {
    return g_map;
}

void ClearSavedChunkFill() {
    if (g_map)
        g_map->clear();
}

std::string NormaliseChunkFillName(const std::string& name) {
    std::string key = name.substr(0, 1023);
    for (char& c : key) {
        if (c == '\\')
            c = '/';
    }
    return key;
}

}  // namespace Corvanth::Storage
