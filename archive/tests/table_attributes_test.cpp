// The table-loading steps that read files inside the archive: the columns of
// "(attributes)" with their size rules (tool-made attributes, and hand-made
// bytes stored as the archive's "(attributes)"), the extended tables built in
// memory from "(listfile)", and "(patch_metadata)" read on demand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/FileAccess.h"
#include "archive/FileLookup.h"
#include "archive/FileOpen.h"
#include "archive/tests/OpenFixtures.h"
#include "core/util/MD5.h"

namespace zn::archive_test {
namespace {

// Turns JSON manifests into archives through CachedArchives, opens them and checks what the open
// archive then holds in memory. For the size rules, Le32 packs words into raw bytes, HandMade puts
// them into a manifest by way of Hex, and Entry reads the loaded block entries back. A refused
// attributes file does not fail the open, so refusal is seen in the stderr text or in columns left
// at zero.
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Low byte first, so 100 becomes 64 00 00 00 in hex. Building from four chars keeps the zero
// bytes.
std::string Le32(std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

// a.txt and b.txt (blocks 0 and 1), the given bytes as "(attributes)" (block 2), the listfile (block 3).
std::string HandMade(const std::string& attributes) {
    // The bytes travel as hex because JSON text cannot carry them raw. Three files here plus the
    // listfile give the four blocks the size test counts on.
    return "{\"version\":1,\"attributes\":[],\"files\":[{\"name\":\"a.txt\",\"content\":\"aaa\"},"
           "{\"name\":\"b.txt\",\"content\":\"bbb\"},{\"name\":\"(attributes)\",\"content\":{\"hex\":\"" +
           Hex(attributes) + "\"}}]}";
}

// The entry is returned by value, so it stays usable after the lock's scope ends.
FileBlockEntry Entry(ArchiveHandle handle, std::uint32_t block) {
    ArchiveLock lock(handle);
    return GetBlockEntry(lock.archive(), block);
}

TEST(Attributes, HandMadeBytesAreAcceptedOrRefusedBySize) {
    // The row sizes rest on these four blocks: an 8-byte head plus 4 * 4 = 16 bytes of CRCs makes
    // 24. Another file in HandMade would shift every limit.
    constexpr std::uint32_t n = 4;
    const std::string crcs = Le32(0x11111111) + Le32(0x22222222) + Le32(0x33333333) + Le32(0x44444444);
    struct Row {
        const char* label;
        std::string bytes;
        bool accepted;
        std::uint32_t crcOfA;
        std::uint8_t deltaOfB;
        std::uint8_t deltaOfAttributes;
    };
    // Flag 1 announces CRCs and flag 8 delta bits. One extra byte is refused with flag 1 alone but
    // accepted when the unknown 0x10 is set too. Delta bits need (4 + 6) / 8 = 1 byte, and 0x60 is
    // 0110 0000, which marks blocks 1 and 2 but not 0. The last row has 8 + 2049 = 2057 bytes, one
    // above 512 * 4 + 8 = 2056, and is refused despite its unknown flag.
    const Row rows[] = {
        {"CRCs of exactly 4n bytes", Le32(100) + Le32(1) + crcs, true, 0x11111111, 0, 0},
        {"one byte more", Le32(100) + Le32(1) + crcs + std::string(1, '\0'), false, 0, 0, 0},
        {"one byte more with an unknown flag", Le32(100) + Le32(0x11) + crcs + std::string(1, '\0'), true,
         0x11111111, 0, 0},
        {"one byte short", Le32(100) + Le32(1) + crcs.substr(1), false, 0, 0, 0},
        {"shorter than its head", Le32(100), false, 0, 0, 0},
        {"CRCs and (n + 6) / 8 delta bytes", Le32(100) + Le32(9) + crcs + std::string(1, '\x60'), true,
         0x11111111, 1, 1},
        {"delta bytes of 4n", Le32(100) + Le32(8) + std::string(1, '\x40') + std::string(4 * n - 1, '\0'),
         true, 0, 1, 0},
        {"above 512n + 8", Le32(100) + Le32(0x10) + std::string(512 * n + 1, '\0'), false, 0, 0, 0},
    };
    std::vector<std::string> manifests;
    for (const Row& r : rows)
        manifests.push_back(HandMade(r.bytes));
    const std::vector<std::string> paths = CachedArchives(manifests);
    ASSERT_EQ(paths.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.label);
        testing::internal::CaptureStderr();
        ScopedArchive archive;
        ASSERT_TRUE(SFileOpenArchive(paths[i].c_str(), 0, kOpenLoadTables, archive.out()));
        const std::string err = testing::internal::GetCapturedStderr();
        // Unary plus gives the macro a copy of the value instead of a reference to the header
        // field.
        ASSERT_EQ(+archive.get()->header.blockEntryCount, n);
        EXPECT_EQ(err.find("Unable to read extra attributes") == std::string::npos, row.accepted) << err;
        EXPECT_EQ(Entry(archive.handle(), 0).crc32, row.crcOfA);
        // Bits are most significant first; the last entry (the listfile here) has none.
        EXPECT_EQ(Entry(archive.handle(), 1).deltaFlag, row.deltaOfB);
        EXPECT_EQ(Entry(archive.handle(), 2).deltaFlag, row.deltaOfAttributes);
        EXPECT_EQ(Entry(archive.handle(), 3).deltaFlag, 0);
        EXPECT_TRUE(Finds(archive.handle(), "a.txt")) << "a refused attributes file still loads the tables";
    }
}

TEST(Attributes, ToolMadeColumnsLandInTheBlockEntries) {
    const std::vector<std::string> paths = CachedArchives(
        {"{\"version\":1,\"attributes\":[\"crc\",\"time\",\"md5\"],\"files\":[{\"name\":\"t.txt\","
         "\"content\":\"timed\",\"time\":132000000000000000}]}",
         "{\"version\":1,\"damage\":[\"attributes_long\"],\"files\":[{\"name\":\"t.txt\",\"content\":"
         "\"timed\"}]}",
         "{\"version\":1,\"files\":[{\"name\":\"t.txt\",\"content\":\"timed\"}]}"});
    ASSERT_EQ(paths.size(), 3u);
    const auto digest = Corvanth::Util::MD5::DigestString("timed");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        testing::internal::CaptureStderr();
        ScopedArchive archive;
        ASSERT_TRUE(SFileOpenArchive(paths[static_cast<std::size_t>(i)].c_str(), 0, 0, archive.out()));
        HSFILE file = nullptr;
        ASSERT_TRUE(SFileOpenFile(archive.handle(), "t.txt", 0, &file));
        testing::internal::GetCapturedStderr();
        std::uint8_t md5[16];
        const bool has = SFileGetFileMD5(file, md5);
        SFileCloseFile(file);
        const FileBlockEntry e = Entry(archive.handle(), 0);
        if (i == 1) {
            EXPECT_FALSE(has) << "a long attributes file is refused whole";
            EXPECT_EQ(e.crc32, 0u);
            continue;
        }
        EXPECT_TRUE(has);
        EXPECT_EQ(std::memcmp(md5, digest.data(), 16), 0);
        EXPECT_NE(e.crc32, 0u);
        // The high half is widened first, because shifting a 32-bit value by 32 is undefined.
        const std::uint64_t time = std::uint64_t{e.timeHigh} << 32 | e.timeLow;
        EXPECT_EQ(time, i == 0 ? 132000000000000000ull : 0ull);
        // The kinds are a bit set: CRC 1, time 2 and MD5 4 make 7. The third manifest names no
        // attributes and gets 5, which has no time column, so its time reads 0.
        EXPECT_EQ(archive.get()->attributeKinds, i == 0 ? 7u : 5u);
    }
    // The setting switches the step off.
    SFileEnableAttributes(false);
    ScopedArchive plain;
    ASSERT_TRUE(SFileOpenArchive(paths[0].c_str(), 0, kOpenLoadTables, plain.out()));
    EXPECT_EQ(Entry(plain.handle(), 0).crc32, 0u);
    // The switch takes no archive handle, so it is turned on again for the tests that run later in
    // this process.
    SFileEnableAttributes(true);
}

TEST(ExtendedInMemory, AClassicArchiveGetsHetAndBetFromItsListfileAndKeepsItsPatchMetadata) {
    const std::string metadata = "patch metadata bytes";
    // The metadata file is marked unlisted, so the listfile does not supply its name, yet reading
    // it has to work in every row below.
    const std::vector<std::string> paths = CachedArchives(
        {"{\"version\":1,\"files\":[{\"name\":\"x\\\\one.txt\",\"content\":\"1\"},{\"name\":\"two.txt\","
         "\"content\":\"22\"},{\"name\":\"(patch_metadata)\",\"content\":\"" +
         metadata + "\",\"unlisted\":true}]}"});
    ASSERT_EQ(paths.size(), 1u);
    struct Row {
        std::uint32_t flags;
        bool extended;
    };
    // Write access keeps the classic tables even when extended ones are asked for. Loading the
    // tables at open or leaving that flag out gives the same result.
    for (const Row row : {Row{kOpenExtendedTables | kOpenLoadTables, true}, Row{kOpenExtendedTables, true},
                          Row{kOpenExtendedTables | kOpenWrite | kOpenLoadTables, false}, Row{0, false}}) {
        SCOPED_TRACE(row.flags);
        testing::internal::CaptureStderr();
        ScopedArchive archive;
        ASSERT_TRUE(SFileOpenArchive(paths[0].c_str(), 0, row.flags, archive.out()));
        for (const char* name : {"x\\one.txt", "two.txt", "(listfile)"})
            EXPECT_TRUE(Finds(archive.handle(), name)) << name;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(archive.get()->het != nullptr, row.extended);
        EXPECT_EQ(archive.get()->hashes.empty(), row.extended);
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(SFileGetPatchMetadata(archive.handle(), &bytes));
        // One zero byte follows the file's content, so the 20 characters come back as 21 bytes.
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), metadata + std::string(1, '\0'));
        void* data = nullptr;
        ASSERT_TRUE(SFileLoadFile(archive.handle(), "two.txt", &data, nullptr, 0, 0));
        EXPECT_EQ(std::string(static_cast<const char*>(data), 2), "22");
        SFileUnloadFile(data);
    }
    // Starts with one element, so an empty vector afterwards proves that the failed call cleared
    // it.
    std::vector<std::uint8_t> none{1};
    EXPECT_FALSE(SFileGetPatchMetadata(0x12345, &none));
    EXPECT_TRUE(none.empty());
}

TEST(ExtendedInMemory, PatchMetadataThatIsMissingIsTriedAgain) {
    const std::vector<std::string> paths =
        CachedArchives({"{\"version\":1,\"files\":" + FilesJson({"a.txt"}) + "}"});
    ASSERT_EQ(paths.size(), 1u);
    ScopedArchive archive;
    ASSERT_TRUE(SFileOpenArchive(paths[0].c_str(), 0, 0, archive.out()));
    std::vector<std::uint8_t> bytes;
    EXPECT_FALSE(SFileGetPatchMetadata(archive.handle(), &bytes));
    // The failed read is not remembered as a finished one, and the second call has to fail again
    // instead of succeeding with an empty buffer.
    EXPECT_FALSE(archive.get()->patchMetadataLoaded);
    EXPECT_TRUE(archive.get()->patchMetadata.empty());
    EXPECT_FALSE(SFileGetPatchMetadata(archive.handle(), &bytes));
}

}  // namespace
}  // namespace zn::archive_test
