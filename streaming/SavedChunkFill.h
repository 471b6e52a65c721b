// The process-wide record of unfinished chunk counts that survives closing and
// reopening a partial file within one run: normalised file name -> the tracker's
// map of chunk index to filled bytes.
//
// Set up empty by the core start-up and destroyed at exit; after that it is
// never touched again (`IsDestroyed`). Callers serialise access themselves (the
// storage thread).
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

}  // namespace Corvanth::Storage
