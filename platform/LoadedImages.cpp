/*
 * Answers questions about loaded images by walking the loader's list with dl_iterate_phdr, whose
 * callbacks keep their state in a small search struct on the caller's stack. A callback returns 0
 * to go on and 1 to end the walk, and the public function then reads the outcome from the struct.
 * Finding an image by address takes repeated walks or a scan of segments. Lookups by name go
 * through dlsym, or parse the image's ELF file and add the load bias. An index can shift when
 * images are loaded or unloaded between two walks.
 */
#include "platform/LoadedImages.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <strings.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zn::platform {
namespace {

// Cuts text that does not fit and always terminates it. `size` must be at least 1, since `size -
// 1` would wrap at 0.
void CopyText(char* out, size_t size, const char* text) {
    size_t length = std::strlen(text);
    if (length > size - 1)
        length = size - 1;
    std::memcpy(out, text, length);
    out[length] = '\0';
}

// The first 16 bytes of the GNU build-id note among the image's note segments.
bool FindBuildId(const dl_phdr_info* info, uint8_t out[16]) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_NOTE)
            continue;
        const char* at = reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr);
        const char* end = at + segment.p_memsz;
        // A note is a header, a name and a descriptor, the last two padded to 4 bytes: a 5-byte
        // name takes (5 + 3) & ~3 = 8. The loop needs room for a whole header before it reads one.
        while (at + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
            const char* name = at + sizeof(ElfW(Nhdr));
            const char* desc = name + ((note->n_namesz + 3) & ~3u);
            const char* next = desc + ((note->n_descsz + 3) & ~3u);
            // Checked before the name or descriptor is read, so a note that claims to run past the
            // segment ends the scan of that segment.
            if (next > end)
                break;
            // The 4 bytes compared include the terminator of "GNU".
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                // Cleared first, so that an id shorter than 16 bytes ends in zeros.
                std::memset(out, 0, 16);
                std::memcpy(out, desc, note->n_descsz < 16 ? note->n_descsz : 16);
                return true;
            }
            at = next;
        }
    }
    return false;
}

struct Search {
    uint32_t wanted;  // the index asked for
    uint32_t seen;    // images from a file passed so far
    LoadedImage* out;
    bool found;
    bool first;  // the loader lists the program first
};

// Measures one image, then decides whether it counts and whether it is the wanted one. `out` is
// written only on a match.
int VisitImage(dl_phdr_info* info, size_t, void* argument) {
    auto* search = static_cast<Search*>(argument);
    bool isProgram = search->first;
    // Cleared before any return, so that only the first image visited can pass as the program.
    search->first = false;
    // UINT64_MAX doubles as the mark for an image without loadable segments.
    uint64_t lowest = UINT64_MAX, loadEnd = 0, textEnd = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD)
            continue;
        uint64_t start = info->dlpi_addr + segment.p_vaddr;
        uint64_t end = start + segment.p_memsz;
        if (start < lowest)
            lowest = start;
        if (end > loadEnd)
            loadEnd = end;
        if ((segment.p_flags & PF_X) && end > textEnd)
            textEnd = end;
    }
    const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    // The kernel's virtual library has no file.
    uint64_t vdso = getauxval(AT_SYSINFO_EHDR);
    // A nameless image counts only when it is the program, which the loader lists with an empty
    // name.
    if (lowest == UINT64_MAX || (vdso != 0 && lowest == vdso) || (name[0] == '\0' && !isProgram))
        return 0;
    // `seen` grows for each image that counts, matched or not. With `wanted` 2, the images met at
    // 0 and 1 are passed over and the third one matches.
    if (search->seen++ != search->wanted)
        return 0;
    LoadedImage* out = search->out;
    std::memset(out, 0, sizeof *out);
    out->loadBias = info->dlpi_addr;
    out->headerAddress = lowest;
    // Without an executable segment textEnd is still 0; using `lowest` makes the text range empty
    // instead of negative.
    out->textEnd = textEnd > lowest ? textEnd : lowest;
    out->loadEnd = loadEnd;
    if (name[0] == '\0') {
        // readlink does not terminate its result, so one byte is held back for the zero. A failure
        // leaves an empty path.
        ssize_t length = ::readlink("/proc/self/exe", out->path, sizeof out->path - 1);
        out->path[length > 0 ? length : 0] = '\0';
    } else {
        CopyText(out->path, sizeof out->path, name);
    }
    out->hasBuildId = FindBuildId(info, out->buildId);
    search->found = true;
    return 1;
}

struct SegmentSearch {
    uint64_t address;
    ImageSegment* out;
    bool first;
    bool found;
};

// Looks in one pass for the segment holding the address and for the image's file header. `out`
// stays untouched unless both are found in an image that has a file.
int VisitSegments(dl_phdr_info* info, size_t, void* argument) {
    auto* search = static_cast<SegmentSearch*>(argument);
    bool isProgram = search->first;
    search->first = false;
    const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    if (name[0] == '\0' && !isProgram)
        return 0;
    uint64_t header = 0;
    const ElfW(Phdr)* holder = nullptr;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD)
            continue;
        // The segment mapped from file offset 0 begins with the ELF header.
        if (segment.p_offset == 0 && header == 0)
            header = info->dlpi_addr + segment.p_vaddr;
        uint64_t start = info->dlpi_addr + segment.p_vaddr;
        // The first test keeps the subtraction from wrapping, and subtracting avoids an overflow
        // in start + size. With start 0x1000 and size 0x200, 0x11ff is inside and 0x1200 is not.
        if (holder == nullptr && search->address >= start && search->address - start < segment.p_memsz)
            holder = &segment;
    }
    if (holder == nullptr)
        return 0;
    uint64_t vdso = getauxval(AT_SYSINFO_EHDR);
    if (header == 0 || (vdso != 0 && header == vdso))
        return 1;  // the holder, but without a file
    ImageSegment* out = search->out;
    std::memset(out, 0, sizeof *out);
    out->headerAddress = header;
    out->fileAddress = holder->p_vaddr;
    out->size = holder->p_memsz;
    out->start = info->dlpi_addr + holder->p_vaddr;
    if (name[0] == '\0') {
        ssize_t length = ::readlink("/proc/self/exe", out->path, sizeof out->path - 1);
        out->path[length > 0 ? length : 0] = '\0';
    } else {
        CopyText(out->path, sizeof out->path, name);
    }
    search->found = true;
    return 1;
}

// Reads `length` bytes at `offset` of `fd`; false when they are not all there.
bool ReadAt(int fd, uint64_t offset, void* out, size_t length) {
    auto* to = static_cast<char*>(out);
    // pread may deliver less than asked, so the loop continues from where it stopped. End of file
    // gives 0 and counts as failure.
    while (length > 0) {
        ssize_t got = ::pread(fd, to, length, static_cast<off_t>(offset));
        if (got <= 0)
            return false;
        to += got;
        offset += static_cast<uint64_t>(got);
        length -= static_cast<size_t>(got);
    }
    return true;
}

// The value of `name` in the file's static or dynamic symbol table; 0 when
// absent. Defined symbols only.
uint64_t FindInSymbolTables(int fd, const char* name) {
    ElfW(Ehdr) header;
    // The tables are read straight into 64-bit ELF structs, so the class and the entry size must
    // match them.
    if (!ReadAt(fd, 0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(ElfW(Shdr)))
        return 0;
    std::vector<ElfW(Shdr)> sections(header.e_shnum);
    if (sections.empty() ||
        !ReadAt(fd, header.e_shoff, sections.data(), sections.size() * sizeof(ElfW(Shdr))))
        return 0;
    size_t nameLength = std::strlen(name);
    // The full symbol table goes first because it can also hold local symbols; a stripped file
    // usually keeps just the dynamic one.
    for (uint32_t type : {static_cast<uint32_t>(SHT_SYMTAB), static_cast<uint32_t>(SHT_DYNSYM)}) {
        for (const ElfW(Shdr) & table : sections) {
            if (table.sh_type != type || table.sh_entsize != sizeof(ElfW(Sym)) ||
                table.sh_link >= sections.size())
                continue;
            // For a symbol table, sh_link is the index of the section with its names.
            const ElfW(Shdr)& strings = sections[table.sh_link];
            // The extra zero byte ends the last name even if the table itself does not.
            std::vector<char> text(strings.sh_size + 1, '\0');
            if (!ReadAt(fd, strings.sh_offset, text.data(), strings.sh_size))
                continue;
            std::vector<ElfW(Sym)> symbols(table.sh_size / sizeof(ElfW(Sym)));
            if (!ReadAt(fd, table.sh_offset, symbols.data(), symbols.size() * sizeof(ElfW(Sym))))
                continue;
            for (const ElfW(Sym) & symbol : symbols) {
                // The offset check keeps the name inside `text`. A value of 0 is passed over
                // because 0 means "absent" to the caller.
                if (symbol.st_name >= strings.sh_size || symbol.st_shndx == SHN_UNDEF || symbol.st_value == 0)
                    continue;
                const char* candidate = text.data() + symbol.st_name;
                // Comparing one byte past the name includes its terminator, so "foo" does not
                // match "foobar".
                if (std::strncmp(candidate, name, nameLength + 1) == 0)
                    return symbol.st_value;
            }
        }
    }
    return 0;
}

}  // namespace

uint32_t CountLoadedImages() {
    uint32_t count = 0;
    LoadedImage scratch;
    // One pass that never matches counts every image from a file.
    Search search{UINT32_MAX, 0, &scratch, false, true};
    dl_iterate_phdr(VisitImage, &search);
    count = search.seen;
    return count;
}

// Walks from the start on each call, and leaves `out` untouched when it returns false.
bool GetLoadedImage(uint32_t index, LoadedImage* out) {
    Search search{index, 0, out, false, true};
    dl_iterate_phdr(VisitImage, &search);
    return search.found;
}

bool LookupAddress(uint64_t address, AddressInfo* out) {
    // Clears everything first, so hasSymbol stays false and symbolName null when no symbol turns
    // up.
    std::memset(out, 0, sizeof *out);
    LoadedImage image;
    bool found = false;
    uint32_t count = CountLoadedImages();
    for (uint32_t i = 0; i < count && !found; ++i) {
        // The range runs from the lowest segment to the end of the highest, so gaps between
        // segments count as part of the image. An image gone since the count just fails here.
        if (GetLoadedImage(i, &image) && address >= image.headerAddress && address < image.loadEnd) {
            out->imageIndex = i;
            found = true;
        }
    }
    if (!found)
        return false;
    out->imageBase = image.loadBias;
    CopyText(out->imagePath, sizeof out->imagePath, image.path);
    Dl_info info{};
    // dladdr can succeed with null symbol fields when it knows the image but no symbol near the
    // address.
    if (::dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_sname != nullptr &&
        info.dli_saddr != nullptr) {
        out->hasSymbol = true;
        out->symbolName = info.dli_sname;
        out->symbolAddress = reinterpret_cast<uint64_t>(info.dli_saddr);
    }
    return true;
}

bool FindImageSegment(uint64_t address, ImageSegment* out) {
    SegmentSearch search{address, out, true, false};
    dl_iterate_phdr(VisitSegments, &search);
    return search.found;
}

uint64_t FindExportedSymbol(const char* path, const char* name) {
    if (path == nullptr || name == nullptr)
        return 0;
    // RTLD_NOLOAD yields a handle only if the image is already loaded. That handle still takes a
    // reference, which the dlclose below gives back.
    void* handle = ::dlopen(path, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr)
        return 0;
    void* symbol = ::dlsym(handle, name);
    ::dlclose(handle);
    return reinterpret_cast<uint64_t>(symbol);
}

uint64_t FindSymbolInImageFile(const char* path, const char* name) {
    if (path == nullptr || name == nullptr || name[0] == '\0')
        return 0;
    char wanted[PATH_MAX];
    // Both sides are resolved, so a path through symbolic links still finds its image.
    if (::realpath(path, wanted) == nullptr)
        return 0;
    LoadedImage image;
    uint32_t count = CountLoadedImages();
    for (uint32_t i = 0; i < count; ++i) {
        char real[PATH_MAX];
        if (!GetLoadedImage(i, &image) || ::realpath(image.path, real) == nullptr ||
            ::strcasecmp(real, wanted) != 0)
            continue;
        // Opens the image's own resolved path, as `wanted` may differ from it in case.
        int fd = ::open(real, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return 0;
        uint64_t value = FindInSymbolTables(fd, name);
        ::close(fd);
        // The file's value is relative to the load bias: 0x1234 in an image loaded at
        // 0x7f0000000000 gives 0x7f0000001234. A 0 stays 0, or a missing symbol would look like
        // the bias.
        return value != 0 ? value + image.loadBias : 0;
    }
    return 0;
}

}  // namespace zn::platform
