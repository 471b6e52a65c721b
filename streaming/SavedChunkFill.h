// The process-wide record of unfinished chunk counts that survives closing and
// reopening a partial file within one run: normalised file name -> the tracker's
// map of chunk index to filled bytes.
//
// Set up empty by the core start-up and destroyed at exit; after that it is
// never touched again (`IsDestroyed`). Callers serialise access themselves:
// every use runs under the storage mutex.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Corvanth::Storage {

using ChunkFillMap = std::map<uint32_t, uint32_t>;
using SavedChunkFillMap = std::map<std::string, ChunkFillMap>;

void InitSavedChunkFill();
void DestroySavedChunkFill();
bool IsSavedChunkFillDestroyed();
// The map, or null before set-up and after destruction.
SavedChunkFillMap* GetSavedChunkFill();
// Forgets every entry (the storage thread's stop); nothing after destruction.
void ClearSavedChunkFill();
// The key of a name: every '\\' made '/', at most 1023 characters.
std::string NormaliseChunkFillName(const std::string& name);

}  // namespace Corvanth::Storage
