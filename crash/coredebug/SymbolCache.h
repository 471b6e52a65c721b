// The process's symbol cache: the nearest symbol at or below a code address,
// read from the symbol tables of the loaded images' own files, one loadable
// segment at a time, the first time an address in it is looked up.
//
// One cache per process, created on first use and never shrunk (until
// FreeSymbolCache). Entries are kept sorted by address; an entry without a
// name marks the last byte of a loaded segment. Names are packed into 64 KB
// blocks that are never freed one by one. Nothing here locks: callers hold
// the lookup mutex (System_StackCrawl::LookupSymbol does).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanth::Debug {

// A loadable segment as its image's program headers name it.
struct ImageSegmentId {
    uint64_t fileAddress;  // p_vaddr
    uint64_t size;         // p_memsz
};

inline constexpr size_t kSymbolBlockSize = 65536;
inline constexpr size_t kSmallestImageFile = 4096;

// The image holding `address`: its loaded file header (null when none), its
// path into `path` (of `pathSize`), the segment and where it is loaded.
const void* FindImageForAddress(uint64_t address, char* path, size_t pathSize, ImageSegmentId* segment,
                                uint64_t* segmentStart);

// "<name> + <distance>" of the nearest named entry at or below `address` into
// `text`; false when there is none (before the first entry, or in the gap
// after a segment's last byte).
bool LookupCachedSymbol(uint64_t address, char* text, int size);

// Loads the symbols of `segment`, loaded at `segmentStart`, from the image file
// at `path`, whose header must match `loadedHeader` (the image as loaded).
// True when its entries were added. A segment already loaded is not loaded
// again (true).
bool LoadSymbolsFromFile(uint64_t segmentStart, const char* path, const ImageSegmentId& segment,
                         const void* loadedHeader);

// The image in a mapped file of `fileSize` bytes: its header when it is a
// 64-bit, little-endian x86-64 ELF file whose header equals `loadedHeader`;
// null otherwise.
const void* FindImageArchitecture(const void* file, size_t fileSize, const void* loadedHeader);

// Adds the symbols that fall in `segment` (loaded at `segmentStart`) from the
// mapped ELF image at `header` (`fileSize` bytes); false when the image does
// not have that segment or has no symbol table. Reads only inside the file.
bool LoadSymbolsFromHeader(const void* header, size_t fileSize, uint64_t segmentStart,
                           const ImageSegmentId& segment);

void InitSymbolCache();
// A copy of `name` in the newest block (a new one when it is full); a name
// longer than a block is cut to fit one.
const char* InternSymbolName(const char* name);
void FreeSymbolCache();

// What the cache holds, for its callers' checks.
struct SymbolCacheCounts {
    size_t entries;
    size_t blocks;
    size_t segments;  // segments loaded
};
SymbolCacheCounts GetSymbolCacheCounts();

}  // namespace Corvanth::Debug
