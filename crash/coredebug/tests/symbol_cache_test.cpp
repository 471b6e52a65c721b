// The ELF reader and the cache on small crafted image files, and the line
// exchange's reads on pipes.
#include "crash/coredebug/SymbolCache.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crash/coredebug/SymbolLookup.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Debug {
namespace {

// Far from any image of the process, so that no real lookup lands here.
constexpr uint64_t kSlidStart = 0xffff800000000000ULL;
// Link-time address of the crafted segment. Symbol values in the files are counted from here,
// while lookups use the slid address: alpha at 0x400010 is asked for as kSlidStart + 0x10.
constexpr uint64_t kFileAddress = 0x400000;
constexpr uint64_t kSegmentSize = 0x1000;

// One row of the crafted symbol table. `type` and `section` matter as much as the address, since
// the reader is expected to drop a row on either of them.
struct Symbol {
    const char* name;
    uint64_t value;
    unsigned type;
    uint16_t section;
};

// An x86-64 ELF file of one loadable segment and a symbol table, padded to
// `size` bytes: header, program header, symbols, names, section headers.
std::string CraftImage(const std::vector<Symbol>& symbols, size_t size = 4096,
                       uint32_t tableType = SHT_SYMTAB) {
    // A string table starts with a NUL, so that name offset 0 means the empty name. Likewise entry
    // 0 of an ELF symbol table is the reserved null symbol, which is why `table` starts with one
    // element.
    std::string names(1, '\0');
    std::vector<Elf64_Sym> table(1);
    for (const Symbol& s : symbols) {
        Elf64_Sym sym{};
        // The offset is taken before the name is appended, so it is where the name will start. A
        // nameless symbol points at the leading NUL instead.
        sym.st_name = s.name[0] != '\0' ? static_cast<uint32_t>(names.size()) : 0;
        names += s.name;
        names += '\0';
        sym.st_info = ELF64_ST_INFO(STB_GLOBAL, s.type);
        sym.st_shndx = s.section;
        sym.st_value = s.value;
        table.push_back(sym);
    }
    // The file header (64 bytes) and one program header (56) end at 120, and 128 is the next
    // multiple of 16. For kSymbols the table has 11 entries of 24 bytes, so the names start at
    // 392, take 68 bytes and end at 460. The section headers then start at 464.
    const size_t symbolsAt = 128;
    const size_t namesAt = symbolsAt + table.size() * sizeof(Elf64_Sym);
    // Rounded up to 8 because the section headers hold 64-bit fields; the misaligned case below
    // shows that the reader refuses an odd offset.
    const size_t sectionsAt = (namesAt + names.size() + 7) & ~size_t{7};
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof header;
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = 1;
    header.e_shoff = sectionsAt;
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = 3;
    header.e_ehsize = sizeof header;
    Elf64_Phdr program{};
    program.p_type = PT_LOAD;
    program.p_flags = PF_R | PF_X;
    // Address and memory size together must equal the ImageSegmentId that the tests pass, or the
    // load finds no segment.
    program.p_vaddr = kFileAddress;
    program.p_memsz = kSegmentSize;
    program.p_filesz = kSegmentSize;
    // Section 0 stays the reserved null section, 1 is the symbol table and 2 its names. The
    // sh_link of section 1 is what leads a reader from the symbols to their strings.
    Elf64_Shdr sections[3] = {};
    sections[1].sh_type = tableType;
    sections[1].sh_offset = symbolsAt;
    sections[1].sh_size = table.size() * sizeof(Elf64_Sym);
    sections[1].sh_entsize = sizeof(Elf64_Sym);
    sections[1].sh_link = 2;
    sections[2].sh_type = SHT_STRTAB;
    sections[2].sh_offset = namesAt;
    sections[2].sh_size = names.size();
    // The buffer is made large enough for the whole layout whatever `size` says, so the copies
    // below cannot run past it. The final resize then cuts or keeps the file at exactly `size`.
    std::string file(std::max(size, sectionsAt + sizeof sections), '\0');
    std::memcpy(&file[0], &header, sizeof header);
    std::memcpy(&file[sizeof header], &program, sizeof program);
    std::memcpy(&file[symbolsAt], table.data(), table.size() * sizeof(Elf64_Sym));
    std::memcpy(&file[namesAt], names.data(), names.size());
    std::memcpy(&file[sectionsAt], sections, sizeof sections);
    file.resize(size);
    return file;
}

// Only beta, alpha and data+thing should survive, and they stand out of address order so that the
// load has to sort them. Most of the others sit at offset 0x8, below alpha, where a wrongly
// accepted one would answer a lookup that must miss. The last two lie just outside the segment:
// `beyond` is at its exclusive end.
const std::vector<Symbol> kSymbols = {
    {"beta", kFileAddress + 0x100, STT_FUNC, 1},
    {"alpha", kFileAddress + 0x10, STT_FUNC, 1},
    {"data+thing", kFileAddress + 0x200, STT_OBJECT, 1},
    {"section", kFileAddress + 0x8, STT_SECTION, 1},
    {"file.cpp", kFileAddress + 0x8, STT_FILE, SHN_ABS},
    {"tls", kFileAddress + 0x8, STT_TLS, 1},
    {"undefined", kFileAddress + 0x8, STT_FUNC, SHN_UNDEF},
    {"", kFileAddress + 0x8, STT_FUNC, 1},
    {"below", kFileAddress - 0x10, STT_FUNC, 1},
    {"beyond", kFileAddress + kSegmentSize, STT_FUNC, 1},
};

class CraftedFile {
  public:
    // Members are initialized in the order of their declaration, so `dir_` must stay above
    // `path_`, which is built from it.
    explicit CraftedFile(const std::string& bytes) : bytes_(bytes), path_(dir_.path() + "/image.so") {
        zn::test::WriteFile(path_, bytes_);
    }
    const char* path() const { return path_.c_str(); }
    // The same bytes in memory play the part of the header of the loaded image. The pointer is
    // good only while this object lives.
    const void* header() const { return bytes_.data(); }

  private:
    zn::test::TempDir dir_;
    std::string bytes_;
    std::string path_;
};

// The cache's text for an address is the name, " + " and the decimal distance from the symbol's
// start. A miss becomes "(none)", so one string comparison covers both outcomes.
std::string Cached(uint64_t address) {
    char text[128];
    return LookupCachedSymbol(address, text, sizeof text) ? text : "(none)";
}

TEST(SymbolCache, CraftedImageGivesItsSegmentsSymbolsAndNothingElse) {
    // The cache is shared by the whole process. Without this, entries from an earlier test would
    // change the counts and could answer for the same slid addresses.
    FreeSymbolCache();
    CraftedFile file(CraftImage(kSymbols));
    const ImageSegmentId segment{kFileAddress, kSegmentSize};
    ASSERT_TRUE(LoadSymbolsFromFile(kSlidStart, file.path(), segment, file.header()));
    // Offsets are hexadecimal but the expected distances are decimal: 0x150 - 0x100 is 0x50, or
    // 80, and 0xffe - 0x200 is 0xdfe, or 3582.
    const std::pair<uint64_t, const char*> cases[] = {
        {0x0, "(none)"},  // before the first symbol; the left-out ones are not there
        {0x8, "(none)"},
        {0x10, "alpha + 0"},
        {0x11, "alpha + 1"},
        {0x150, "beta + 80"},
        {0x200, "data+thing + 0"},
        {kSegmentSize - 2, "data+thing + 3582"},  // past the last symbol: still it
        {kSegmentSize - 1, "(none)"},             // the segment's last byte: the end marker
        {kSegmentSize, "(none)"},
    };
    for (auto [offset, expected] : cases)
        EXPECT_EQ(Cached(kSlidStart + offset), expected) << std::hex << offset;
    const SymbolCacheCounts counts = GetSymbolCacheCounts();
    EXPECT_EQ(counts.entries, 4u);  // three names and the end marker
    EXPECT_EQ(counts.segments, 1u);
    // A second load of the same segment adds nothing.
    ASSERT_TRUE(LoadSymbolsFromFile(kSlidStart, file.path(), segment, file.header()));
    EXPECT_EQ(GetSymbolCacheCounts().entries, counts.entries);
    // Another segment's entries go beside, in order.
    CraftedFile other(CraftImage({{"gamma", kFileAddress + 0x20, STT_FUNC, 1}}));
    // This segment starts at the very address where the first one ends, so the end marker of the
    // first must not hide it. Gamma is at 0x20, so 0x30 is 16 bytes into it.
    ASSERT_TRUE(LoadSymbolsFromFile(kSlidStart + kSegmentSize, other.path(), segment, other.header()));
    EXPECT_EQ(Cached(kSlidStart + kSegmentSize + 0x30), "gamma + 16");
    EXPECT_EQ(Cached(kSlidStart + 0x11), "alpha + 1");
    FreeSymbolCache();
    EXPECT_EQ(Cached(kSlidStart + 0x11), "(none)");
    EXPECT_EQ(GetSymbolCacheCounts().entries, 0u);
}

// The same layout with the table marked SHT_DYNSYM. Only the section type differs, so a hit shows
// that the reader falls back to that type.
TEST(SymbolCache, DynamicTableServesWhenThereIsNoStaticOne) {
    FreeSymbolCache();
    CraftedFile file(CraftImage({{"exported", kFileAddress + 0x40, STT_FUNC, 1}}, 4096, SHT_DYNSYM));
    ASSERT_TRUE(LoadSymbolsFromFile(kSlidStart, file.path(), {kFileAddress, kSegmentSize}, file.header()));
    EXPECT_EQ(Cached(kSlidStart + 0x44), "exported + 4");
    FreeSymbolCache();
}

TEST(SymbolCache, FilesOfAnotherFormOrDamagedGiveNoSymbols) {
    struct Case {
        const char* what;
        std::function<void(std::string&)> change;
        bool headerAsLoaded;  // the loaded header is the changed one (else the original)
    };
    // Builds a change that overwrites the bytes of `value` at offset `at`. The width comes from
    // the type of the argument, so each case must spell the exact type of the ELF field or it
    // would spill into the neighbouring one.
    auto field = [](size_t at, auto value) {
        return [at, value](std::string& f) { std::memcpy(&f[at], &value, sizeof value); };
    };
    // Each case breaks one thing and leaves the rest valid. The misaligned offset 0x301 is 769,
    // and three headers of 64 bytes from there end at 961, well inside the file, so only the
    // alignment can be the reason to refuse it.
    const Case cases[] = {
        {"32-bit class", [](std::string& f) { f[EI_CLASS] = ELFCLASS32; }, true},
        {"big-endian", [](std::string& f) { f[EI_DATA] = ELFDATA2MSB; }, true},
        {"another machine", field(offsetof(Elf64_Ehdr, e_machine), uint16_t{EM_386}), true},
        {"not an image", [](std::string& f) { f[0] = 'X'; }, true},
        {"replaced on disk", field(offsetof(Elf64_Ehdr, e_entry), uint64_t{0x1234}), false},
        {"under 4096 bytes", [](std::string& f) { f.resize(4095); }, true},
        {"sections past the end", field(offsetof(Elf64_Ehdr, e_shoff), uint64_t{0x10000}), true},
        {"misaligned sections", field(offsetof(Elf64_Ehdr, e_shoff), uint64_t{0x301}), true},
        {"programs past the end", field(offsetof(Elf64_Ehdr, e_phnum), uint16_t{0xffff}), true},
        {"no such segment", field(sizeof(Elf64_Ehdr) + offsetof(Elf64_Phdr, p_memsz), uint64_t{0x2000}),
         true},
    };
    const std::string good = CraftImage(kSymbols);
    for (const Case& c : cases) {
        FreeSymbolCache();
        std::string bytes = good;
        c.change(bytes);
        CraftedFile file(bytes);
        // With the changed header on both sides the two agree, and the refusal must come from the
        // damage itself. For the replaced file they differ in e_entry alone, so it must come from
        // the comparison.
        const void* loaded = c.headerAsLoaded ? file.header() : good.data();
        EXPECT_FALSE(LoadSymbolsFromFile(kSlidStart, file.path(), {kFileAddress, kSegmentSize}, loaded))
            << c.what;
        // A refused file must leave nothing behind, not even an end marker.
        EXPECT_EQ(Cached(kSlidStart + 0x10), "(none)") << c.what;
        EXPECT_EQ(GetSymbolCacheCounts().entries, 0u) << c.what;
    }
    // The control: the unchanged file loads.
    CraftedFile file(good);
    EXPECT_TRUE(LoadSymbolsFromFile(kSlidStart, file.path(), {kFileAddress, kSegmentSize}, file.header()));
    EXPECT_EQ(FindImageArchitecture(good.data(), good.size(), good.data()), good.data());
    // One byte less than a full file header is refused before its fields can count.
    EXPECT_EQ(FindImageArchitecture(good.data(), sizeof(Elf64_Ehdr) - 1, good.data()), nullptr);
    FreeSymbolCache();
    EXPECT_FALSE(
        LoadSymbolsFromFile(kSlidStart, "/nonexistent/image.so", {kFileAddress, kSegmentSize}, good.data()));
}

TEST(SymbolCache, LongNamesArePackedIntoBlocksAndCutToOne) {
    FreeSymbolCache();
    // With its NUL the name takes 40001 bytes, and two of those exceed one block.
    const std::string name(40000, 'n');
    const char* a = InternSymbolName(name.c_str());
    // Interning does not look for an equal name: the second call stores a second copy, hence two
    // blocks.
    const char* b = InternSymbolName(name.c_str());  // does not fit beside the first
    EXPECT_EQ(GetSymbolCacheCounts().blocks, 2u);
    EXPECT_EQ(std::string(a), name);
    EXPECT_EQ(std::string(b), name);
    const char* small = InternSymbolName("small");  // fits after the second
    // Packing is tight, with the next name starting right behind the NUL of the previous one.
    EXPECT_EQ(small, b + name.size() + 1);
    const std::string huge(100000, 'h');
    // A name longer than a block is cut so that the text and its NUL fill one block exactly.
    EXPECT_EQ(std::strlen(InternSymbolName(huge.c_str())), kSymbolBlockSize - 1);
    EXPECT_EQ(GetSymbolCacheCounts().blocks, 3u);
    FreeSymbolCache();
}

// One end of a pipe holding `text`, with its writing end closed when `close`.
struct Pipe {
    // The text is written before anyone reads, so it must fit the pipe's buffer or the constructor
    // would block. The parameter hides the function of the same name, hence `::close`.
    explicit Pipe(const std::string& text, bool close = true) {
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        if (close) {
            ::close(fds[1]);
            // Marks the end as closed, so that the destructor does not close a number that may by
            // then belong to another file.
            fds[1] = -1;
        }
    }
    ~Pipe() {
        ::close(fds[0]);
        if (fds[1] >= 0)
            ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

constexpr char kReadFailure[] = "System_StackCrawl::ReadLine: *** unable to read from file descriptor\n";

TEST(LineExchange, LongLineIsCutAndTheNextLineStartsClean) {
    Pipe pipe("abcdefghij\nnext\n");
    // Six bytes hold "abcd", the line end and the NUL. The remaining "efghij" has to be read and
    // dropped, or the second call would return it.
    char buffer[6];
    EXPECT_TRUE(System_StackCrawl::ReadLine(pipe.fds[0], buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "abcd\n");
    EXPECT_TRUE(System_StackCrawl::ReadLine(pipe.fds[0], buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "next\n");
}

TEST(LineExchange, FailedReadsStoreALineEndAndSaySo) {
    // Keeps the case without an answer short: its writer stays open, so there is no end of file
    // and only this bound ends the read.
    zn::test::ScopedEnv bound("ZENTROVE_CXXFILT_TIMEOUT_MS", std::string("50"));
    struct Case {
        const char* what;
        std::string text;
        bool closeWriter;
        const char* stored;
    };
    // What arrived before the failure is kept and closed with a line end. The NUL case needs the
    // explicit length 6, since a plain literal would end at the NUL.
    const Case cases[] = {
        {"end of file", "par", true, "par\n"},
        {"a NUL byte", std::string("ab\0cd\n", 6), true, "ab\n"},
        {"no answer in time", "wait", false, "wait\n"},
    };
    for (const Case& c : cases) {
        Pipe pipe(c.text, c.closeWriter);
        char buffer[32];
        testing::internal::CaptureStderr();
        EXPECT_FALSE(System_StackCrawl::ReadLine(pipe.fds[0], buffer, sizeof buffer)) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), kReadFailure) << c.what;
        EXPECT_STREQ(buffer, c.stored) << c.what;
    }
}

TEST(LineExchange, ReplaceTextRemovesEveryOccurrence) {
    char out[32];
    System_StackCrawl::ReplaceText("a\nb\n\n", out, sizeof out, "\n", "");
    EXPECT_STREQ(out, "ab");
    // With nothing to replace, the input is still copied, over the "ab" left by the first call.
    System_StackCrawl::ReplaceText("plain", out, sizeof out, "\n", "");
    EXPECT_STREQ(out, "plain");
}

TEST(LineExchange, MissingToolIsNotStarted) {
    // Captured to show that a tool that cannot be started is reported by the -1 alone, without a
    // message.
    testing::internal::CaptureStderr();
    EXPECT_EQ(System_StackCrawl::CreatePseudoTTY("/nonexistent/tool", nullptr, nullptr, nullptr, nullptr),
              -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace Corvanth::Debug
