// The images (the program and its shared libraries) loaded into this process:
// their address ranges, files and build ids, which image holds an address and
// which exported symbol is nearest below it, and symbol lookups by name.
//
// Images are listed in the loader's order; an image's index is its position in
// that order, counting only images that come from a file (the kernel's virtual
// library is left out). The program's own image is named by /proc/self/exe.
// Listing asks the loader each time, holding its lock for the moment of the
// walk. Results are copied into buffers the caller owns. Any thread may call
// these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zn::platform {

inline constexpr size_t kImagePathSize = 1025;

struct LoadedImage {
    uint64_t loadBias;          // what the loader added to the file's addresses
    uint64_t headerAddress;     // where the lowest loadable segment starts
    uint64_t textEnd;           // where the highest executable segment ends
    uint64_t loadEnd;           // where the highest loadable segment ends
    char path[kImagePathSize];  // the file as loaded (not resolved)
    bool hasBuildId;
    uint8_t buildId[16];  // the first 16 bytes of the build-id note, else zero
};

// The number of images from a file.
uint32_t CountLoadedImages();

// Image `index`; false when there is none.
bool GetLoadedImage(uint32_t index, LoadedImage* out);

// What the loader knows of a code address.
struct AddressInfo {
    uint32_t imageIndex;  // position as GetLoadedImage counts
    uint64_t imageBase;   // the image's load bias
    char imagePath[kImagePathSize];
    bool hasSymbol;
    const char* symbolName;  // the loader's own text, valid while the image stays loaded
    uint64_t symbolAddress;
};

// The image holding `address` and the exported symbol at or below it. False
// when no image holds it.
bool LookupAddress(uint64_t address, AddressInfo* out);

// The loadable segment of an image that holds a code or data address.
struct ImageSegment {
    uint64_t headerAddress;     // where the image's file header is loaded
    uint64_t fileAddress;       // the segment's address in the file (p_vaddr)
    uint64_t size;              // its size in memory (p_memsz)
    uint64_t start;             // where it is loaded
    char path[kImagePathSize];  // the image's file; the program's from /proc/self/exe
};

// The first loadable segment, in the loader's order, whose loaded range holds
// `address`. False when none does (the kernel's virtual library included, as
// it has no file).
bool FindImageSegment(uint64_t address, ImageSegment* out);

// The address of exported symbol `name` in the already loaded image `path`
// (never loaded by this call); 0 when either is not there.
uint64_t FindExportedSymbol(const char* path, const char* name);

// The address of `name` in the symbol tables of the loaded image whose file is
// `path` (compared with the image's real path, ignoring case), read from the
// file itself; 0 when there is no such image or symbol.
uint64_t FindSymbolInImageFile(const char* path, const char* name);

}  // namespace zn::platform
