// The symbol cache and the ELF symbol-table reader behind it. Image files come
// from outside the program's control (a library replaced on disk, a damaged
// file), so every offset, size and index in them is checked against the
// mapping before it is used.
#include "crash/coredebug/SymbolCache.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/util/StringUtil.h"
#include "platform/LoadedImages.h"
#include "platform/MemoryRead.h"

namespace Corvanth::Debug {

namespace {

// The name points into one of the cache's blocks, so it lives until FreeSymbolCache.
struct Entry {
    uint64_t address;
    const char* name;  // null: the last byte of a loaded segment
};

// Both ends are inclusive: a segment of 0x200 bytes at 0x1000 is kept as 0x1000 to 0x11ff.
struct LoadedRange {
    uint64_t start;
    uint64_t end;
};

struct Cache {
    std::vector<Entry> entries;
    std::vector<char*> blocks;
    size_t fill = 0;  // in the newest block
    // Segments whose entries are in: a later miss in one of them does not
    // load it again, which would add every entry a second time.
    std::vector<LoadedRange> loaded;
};

// Constant-initialised: lookups may start during static initialisation.
Cache* g_cache = nullptr;

Cache& TheCache() {
    InitSymbolCache();
    return *g_cache;
}

// Compares addresses alone, so a search can use an Entry with a null name as its key.
bool ByAddress(const Entry& a, const Entry& b) {
    return a.address < b.address;
}

// [offset, offset + size) lies inside a file of `fileSize` bytes, and the
// records there are aligned as they must be to be read in place.
bool Inside(uint64_t offset, uint64_t size, size_t fileSize, uint64_t alignment = 1) {
    // The size is compared with what is left after the offset, because offset + size could wrap.
    // With a file of 4096 bytes and offset 4000, a size of 200 fails against the 96 left.
    return offset <= fileSize && size <= fileSize - offset && offset % alignment == 0;
}

bool IsLoaded(const Cache& cache, uint64_t start, uint64_t end) {
    for (const LoadedRange& range : cache.loaded)
        if (range.start == start && range.end == end)
            return true;
    return false;
}

// Gives the first section of that type. The caller must have checked the section header table with
// Inside, since this reads all e_shnum records.
const Elf64_Shdr* FindSymbolTable(const uint8_t* file, const Elf64_Ehdr& header, uint32_t type) {
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file + header.e_shoff);
    for (uint32_t i = 0; i < header.e_shnum; ++i)
        if (sections[i].sh_type == type)
            return &sections[i];
    return nullptr;
}

}  // namespace

void InitSymbolCache() {
    if (g_cache == nullptr)
        g_cache = new Cache;
}

void FreeSymbolCache() {
    if (g_cache == nullptr)
        return;
    // The vector owns only the pointers, so the blocks are freed before the cache. Every name
    // handed out by InternSymbolName dangles afterwards; the next use starts an empty cache.
    for (char* block : g_cache->blocks)
        std::free(block);
    delete g_cache;
    g_cache = nullptr;
}

SymbolCacheCounts GetSymbolCacheCounts() {
    // Counting does not create the cache.
    if (g_cache == nullptr)
        return {};
    return {g_cache->entries.size(), g_cache->blocks.size(), g_cache->loaded.size()};
}

const char* InternSymbolName(const char* name) {
    Cache& cache = TheCache();
    if (name == nullptr)
        name = "";
    size_t length = std::strlen(name) + 1;
    // The length includes the NUL, so with this cap even the longest name fits a fresh block
    // exactly.
    if (length > kSymbolBlockSize)
        length = kSymbolBlockSize;
    // A name never spans two blocks. With 6 bytes left, "malloc" needs 7 and opens a new block;
    // the 6 bytes stay unused.
    if (cache.blocks.empty() || kSymbolBlockSize - cache.fill < length) {
        auto* block = static_cast<char*>(std::malloc(kSymbolBlockSize));
        if (block == nullptr)
            return nullptr;
        cache.blocks.push_back(block);
        cache.fill = 0;
    }
    char* copy = cache.blocks.back() + cache.fill;
    // The NUL is written separately because a name that was cut has none at that place.
    std::memcpy(copy, name, length - 1);
    copy[length - 1] = '\0';
    cache.fill += length;
    return copy;
}

// On a null return the three outputs are left unwritten, so callers must test the result before
// using them.
const void* FindImageForAddress(uint64_t address, char* path, size_t pathSize, ImageSegmentId* segment,
                                uint64_t* segmentStart) {
    zn::platform::ImageSegment found;
    if (!zn::platform::FindImageSegment(address, &found) || found.path[0] == '\0')
        return nullptr;
    Util::StrCopy(path, found.path, static_cast<int>(pathSize));
    *segment = ImageSegmentId{found.fileAddress, found.size};
    *segmentStart = found.start;
    return reinterpret_cast<const void*>(found.headerAddress);
}

bool LookupCachedSymbol(uint64_t address, char* text, int size) {
    Cache& cache = TheCache();
    // Finds the first entry above the address; the one before it is the nearest at or below. With
    // entries at 0x1000 and 0x1040, address 0x1048 takes the second and gives a distance of 8.
    auto next =
        std::upper_bound(cache.entries.begin(), cache.entries.end(), Entry{address, nullptr}, ByAddress);
    if (next == cache.entries.begin())
        return false;
    const Entry& entry = *(next - 1);
    // A nameless entry ends its segment. Without this test an address in the gap behind a segment
    // would be given that segment's last symbol.
    if (entry.name == nullptr || entry.name[0] == '\0')
        return false;
    Util::StrPrintf(text, size, "%s + %d", entry.name, static_cast<int>(address - entry.address));
    return true;
}

const void* FindImageArchitecture(const void* file, size_t fileSize, const void* loadedHeader) {
    if (file == nullptr || loadedHeader == nullptr || fileSize < sizeof(Elf64_Ehdr))
        return nullptr;
    const auto* header = static_cast<const Elf64_Ehdr*>(file);
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
        header->e_ident[EI_DATA] != ELFDATA2LSB || header->e_machine != EM_X86_64)
        return nullptr;
    // The file must be the one that is loaded, not a replacement.
    Elf64_Ehdr loaded;
    // The loaded header is read from this process's memory. A failed read counts as a mismatch,
    // and so does a single differing byte.
    if (!zn::platform::ReadMemory(reinterpret_cast<uint64_t>(loadedHeader), &loaded, sizeof loaded) ||
        std::memcmp(&loaded, header, sizeof loaded) != 0)
        return nullptr;
    return header;
}

// Checks the image's tables first, then gathers the segment's symbols in a separate vector and
// merges them into the cache at the end. A failure on the way leaves the cache's entries as they
// were.
bool LoadSymbolsFromHeader(const void* image, size_t fileSize, uint64_t segmentStart,
                           const ImageSegmentId& segment) {
    if (image == nullptr || fileSize < sizeof(Elf64_Ehdr) || segment.size == 0)
        return false;
    const auto* file = static_cast<const uint8_t*>(image);
    const auto& header = *static_cast<const Elf64_Ehdr*>(image);
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB)
        return false;

    // The segment, by its file address and size: the last such one.
    if (header.e_phentsize != sizeof(Elf64_Phdr) ||
        !Inside(header.e_phoff, uint64_t{header.e_phnum} * sizeof(Elf64_Phdr), fileSize, 8))
        return false;
    const auto* programs = reinterpret_cast<const Elf64_Phdr*>(file + header.e_phoff);
    const Elf64_Phdr* held = nullptr;
    for (uint32_t i = 0; i < header.e_phnum; ++i)
        if (programs[i].p_type == PT_LOAD && programs[i].p_vaddr == segment.fileAddress &&
            programs[i].p_memsz == segment.size)
            held = &programs[i];
    if (held == nullptr)
        return false;

    // The static table, or the dynamic one when the file was stripped.
    if (header.e_shentsize != sizeof(Elf64_Shdr) ||
        !Inside(header.e_shoff, uint64_t{header.e_shnum} * sizeof(Elf64_Shdr), fileSize, 8))
        return false;
    const Elf64_Shdr* table = FindSymbolTable(file, header, SHT_SYMTAB);
    if (table == nullptr)
        table = FindSymbolTable(file, header, SHT_DYNSYM);
    // sh_link is the index of the string table's section, so it must be tested before it is used
    // to index the section headers below.
    if (table == nullptr || table->sh_link >= header.e_shnum ||
        !Inside(table->sh_offset, table->sh_size, fileSize, 8))
        return false;
    const Elf64_Shdr& strings = reinterpret_cast<const Elf64_Shdr*>(file + header.e_shoff)[table->sh_link];
    if (!Inside(strings.sh_offset, strings.sh_size, fileSize))
        return false;
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(file + table->sh_offset);
    // The division rounds down, so a partial record at the table's end is not read.
    const size_t count = table->sh_size / sizeof(Elf64_Sym);
    const char* names = reinterpret_cast<const char*>(file + strings.sh_offset);
    const size_t namesSize = strings.sh_size;

    Cache& cache = TheCache();
    const uint64_t vaddr = held->p_vaddr;
    const uint64_t end = segmentStart + held->p_memsz - 1;
    // A range that wraps past the top of the address space gives false; one already loaded gives
    // true without adding anything.
    if (end < segmentStart || IsLoaded(cache, segmentStart, end))
        return end >= segmentStart;
    std::vector<Entry> fresh;
    for (size_t i = 0; i < count; ++i) {
        const Elf64_Sym& symbol = symbols[i];
        const unsigned type = ELF64_ST_TYPE(symbol.st_info);
        // Undefined symbols have no address in this image, and a TLS symbol's value is an offset
        // in thread storage. Section and file symbols do not name code.
        if (symbol.st_name == 0 || symbol.st_name >= namesSize || symbol.st_shndx == SHN_UNDEF ||
            type == STT_SECTION || type == STT_FILE || type == STT_TLS)
            continue;
        const char* name = names + symbol.st_name;
        const size_t room = namesSize - symbol.st_name;
        if (name[0] == '\0' || ::strnlen(name, room) == room)
            continue;  // empty, or not ended inside the table
        // Keeps the unsigned subtraction below from wrapping.
        if (symbol.st_value < vaddr)
            continue;
        // Moves the file address to where the segment is loaded: with vaddr 0x1000 and the segment
        // at 0x7f0000005000, a value of 0x1234 becomes 0x7f0000005234.
        const uint64_t address = segmentStart + (symbol.st_value - vaddr);
        // The first test catches a sum that wrapped, the second drops symbols of later segments.
        if (address < segmentStart || address > end)
            continue;
        const char* stored = InternSymbolName(name);
        if (stored == nullptr)
            return false;
        fresh.push_back(Entry{address, stored});
    }
    // Added last and sorted stably, so the end marker comes after a symbol at the same address.
    fresh.push_back(Entry{end, nullptr});
    std::stable_sort(fresh.begin(), fresh.end(), ByAddress);

    // One block where the segment starts, merged with whatever the cache
    // already holds inside the segment's range.
    auto& entries = cache.entries;
    auto at = std::lower_bound(entries.begin(), entries.end(), Entry{segmentStart, nullptr}, ByAddress);
    // Kept as an index because the insert may move the vector's storage and invalidate `at`.
    const size_t first = static_cast<size_t>(at - entries.begin());
    entries.insert(at, fresh.begin(), fresh.end());
    // From `first` on lie the new entries, then the old ones: 3 new entries at index 10 fill 10 to
    // 12, and the old ones start at 13. Both runs are sorted, and merging them restores the order
    // that the binary searches need.
    auto middle = entries.begin() + static_cast<std::ptrdiff_t>(first + fresh.size());
    auto last = std::upper_bound(middle, entries.end(), Entry{end, nullptr}, ByAddress);
    std::inplace_merge(entries.begin() + static_cast<std::ptrdiff_t>(first), middle, last, ByAddress);
    // Recorded only once the entries are in, so a load that failed is tried again at the next
    // miss.
    cache.loaded.push_back(LoadedRange{segmentStart, end});
    return true;
}

bool LoadSymbolsFromFile(uint64_t segmentStart, const char* path, const ImageSegmentId& segment,
                         const void* loadedHeader) {
    if (path == nullptr || path[0] == '\0' || segment.size == 0)
        return false;
    const uint64_t end = segmentStart + segment.size - 1;
    // Tested before the file is opened, so repeated misses in a loaded segment cost no file
    // access. A range that wraps goes on and is refused by LoadSymbolsFromHeader.
    if (end >= segmentStart && IsLoaded(TheCache(), segmentStart, end))
        return true;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool loaded = false;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size >= static_cast<off_t>(kSmallestImageFile)) {
        const auto size = static_cast<size_t>(info.st_size);
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            const void* image = FindImageArchitecture(map, size, loadedHeader);
            // The mapping can go right after this, since the cache keeps copies of the names and
            // no pointer into the file.
            loaded = image != nullptr && LoadSymbolsFromHeader(image, size, segmentStart, segment);
            ::munmap(map, size);
        }
    }
    ::close(fd);
    return loaded;
}

}  // namespace Corvanth::Debug
