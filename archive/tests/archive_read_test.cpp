// Reading the stored files of an archive through the archive layer and its IO
// handlers: every file of the archive tool's feature matrix, whole and in
// random pieces; the one-sector cache and the tables loaded once, seen by a
// spy under the handler; span queries; malformed sector data that must fail
// cleanly without writing outside the caller's buffer; byte flips in stored
// data; and the memory layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <sstream>

#include "archive/ArchiveLayer.h"
#include "archive/ArchiveOpen.h"
#include "archive/Compression.h"
#include "archive/IOHandler.h"
#include "archive/NameHash.h"
#include "archive/tests/OpenFixtures.h"
#include "archive/tests/support/BlockFiles.h"
#include "archive/tests/support/IOTestLayers.h"
#include "core/util/Hash.h"
#include "core/util/MD5.h"
#include "core/util/NumberText.h"
#include "core/util/StringUtil.h"
#include "tools/streaming-standin/StreamingStandin.h"

namespace zn::archive_test {
namespace {

using Buffer = std::vector<std::uint8_t>;
using System_Dunvex::IOOp;

// --- the tool's feature matrix ---------------------------------------------------------

struct MatrixFile {
    // Index in the block table, handed to OpenBlock, so these tests open files by block and not by
    // name lookup.
    std::uint32_t block;
    std::string md5;
    std::uint64_t size;
    // Counted from the start of the archive, not of the host file; add MatrixArchive::offset to
    // get a host file position.
    std::uint64_t position;
    // Bytes the file takes in the archive, including its sector and checksum tables where it has
    // them.
    std::uint64_t stored;
    std::uint32_t flags;
    std::string name;
};

struct MatrixArchive {
    std::string label;
    std::string path;
    // Where the archive starts in the host file; not zero when a stub or user data comes before
    // it.
    std::uint64_t offset;
    std::vector<MatrixFile> files;
};

// Runs the script once per process, on first use, and keeps the result in a static. The vector
// never changes afterwards, so pointers to its archives and files stay valid for the whole run.
const std::vector<MatrixArchive>& Matrix() {
    static const std::vector<MatrixArchive> matrix = [] {
        std::vector<MatrixArchive> out;
        std::string text;
        const zn::test::ChildStatus status =
            zn::test::RunCommand({"python3", ZN_ARCHIVE_TESTS_DIR "/read_matrix.py", ZN_TOOLS_DIR,
                                  std::string(ZN_TEST_BINARY_DIR) + "/read-matrix"},
                                 false, &text);
        EXPECT_TRUE(status.ExitedWith(0)) << status.Describe() << text;
        std::istringstream lines(text);
        // Fields are separated by tabs. An "archive" line has four and starts a new archive; a
        // "file" line has eight and belongs to the archive last started. Lines of another shape
        // are passed over, so a change in the script's columns shows up as missing files.
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string field; std::getline(fields, field, '\t');)
                f.push_back(field);
            if (f.size() == 4 && f[0] == "archive")
                out.push_back({f[1], f[2], std::stoull(f[3]), {}});
            else if (f.size() == 8 && f[0] == "file" && !out.empty())
                out.back().files.push_back({static_cast<std::uint32_t>(std::stoul(f[1])), f[2],
                                            std::stoull(f[3]), std::stoull(f[4]), std::stoull(f[5]),
                                            static_cast<std::uint32_t>(std::stoul(f[6], nullptr, 16)), f[7]});
        }
        return out;
    }();
    return matrix;
}

std::string Md5Hex(const Buffer& data) {
    const Corvanth::Util::MD5Digest d = Corvanth::Util::MD5::Digest(data.data(), data.size());
    // 32 hex digits and the terminating zero.
    char hex[33];
    Corvanth::Util::DigestToHex(d.data(), hex, sizeof hex);
    std::string text(hex);
    // Lower case, to compare equal with the digests the script prints.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// An open file, closed when it goes away.
struct OpenFile {
    // Owned by this object. Copying is deleted because two copies would close the same handle
    // twice.
    HSFILE handle = nullptr;
    explicit OpenFile(HSFILE h) : handle(h) {}
    ~OpenFile() { CloseHSFile(handle); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    // Dereferences the handle, so check the object with its bool conversion first.
    ArchiveFileRecord* record() const { return handle->record; }
    explicit operator bool() const { return handle != nullptr; }
};

// Reads `count` bytes at `offset` into a buffer of exactly that size, with
// guard bytes on both sides that must stay as they were.
bool GuardedRead(HSFILE file, std::uint64_t offset, std::uint32_t count, Buffer* out) {
    constexpr std::size_t kGuard = 64;
    // The block is count + 128 bytes and the read gets the address 64 bytes in, so a write of up
    // to 64 bytes past either end lands in 0xA5 bytes and is seen.
    Buffer room(count + 2 * kGuard, 0xA5);
    const bool ok = ReadAt(file, room.data() + kGuard, offset, count);
    for (std::size_t i = 0; i < kGuard; ++i) {
        EXPECT_EQ(room[i], 0xA5) << "written before the buffer";
        EXPECT_EQ(room[kGuard + count + i], 0xA5) << "written after the buffer";
    }
    // Copied whether or not the read succeeded; after a failure the bytes may be partly 0xA5
    // filler.
    out->assign(room.begin() + kGuard, room.begin() + kGuard + count);
    return ok;
}

// Random pieces of the file must match the whole.
void ExpectPiecesMatch(HSFILE file, const Buffer& whole, std::uint32_t seed, int pieces) {
    // A fixed seed gives the same pieces on every run, so a failing offset and length can be
    // reproduced.
    std::mt19937 random(seed);
    const auto size = static_cast<std::uint32_t>(whole.size());
    // The size test also keeps an empty file away from the modulo by zero below.
    for (int i = 0; i < pieces && size > 0; ++i) {
        // The piece never passes the end: with a size of 9000 and an offset of 8990 the length is
        // 1 to 10. Every third piece may be up to 20000 bytes and so cross many sectors; the
        // others stay within 64 and mostly fall inside one.
        const std::uint32_t offset = random() % size;
        const std::uint32_t length =
            1 + random() % std::min<std::uint32_t>(size - offset, i % 3 ? 64 : 20000);
        Buffer got;
        ASSERT_TRUE(GuardedRead(file, offset, length, &got)) << offset << "+" << length;
        ASSERT_TRUE(std::equal(got.begin(), got.end(), whole.begin() + offset)) << offset << "+" << length;
    }
}

TEST(ArchiveRead, EveryFileOfTheFeatureMatrixReadsBackWholeAndInPieces) {
    ASSERT_FALSE(Matrix().empty());
    int files = 0;
    std::map<std::string, int> features;
    for (const MatrixArchive& m : Matrix()) {
        SCOPED_TRACE(m.label);
        ScopedArchive archive;
        ASSERT_TRUE(SFileOpenArchive(m.path.c_str(), 0, 0, archive.out()));
        // Block numbers belong to one archive, so the files of another archive in the same host
        // file can't be opened through this one.
        if (archive.get()->archiveOffset != m.offset)
            continue;  // another archive of the same file
        for (const MatrixFile& f : m.files) {
            SCOPED_TRACE(f.name);
            OpenFile file(OpenBlock(archive.handle(), f.block, f.name.c_str()));
            ASSERT_TRUE(file);
            Buffer whole;
            ASSERT_TRUE(ReadWhole(file.handle, &whole));
            EXPECT_EQ(Md5Hex(whole), f.md5);
            // The seed depends on the block, so different blocks get different pieces.
            ExpectPiecesMatch(file.handle, whole, f.block * 7919 + 1, 300);
            ++files;
            const bool sectored = (f.flags & kBlockCompressionMask) && !(f.flags & kBlockSingleUnit);
            // Adding false still creates the entry with a count of 0. A feature that no file has
            // is therefore in the map, and the loop at the end fails on it.
            features["plain"] += !(f.flags & kBlockCompressionMask);
            features["implode"] += (f.flags & kBlockCompressionMask) == 0x100;
            features["single unit"] += (f.flags & kBlockSingleUnit) != 0;
            features["sectored"] += sectored;
            features["enciphered"] += (f.flags & kBlockEncipheredMask) != 0 && sectored;
            features["adjusted key"] += (f.flags & kBlockFlagKeyAdjusted) != 0;
            features["behind a stub or user data"] += m.offset != 0 && sectored;
        }
    }
    // Guards against a run that passes because most archives were skipped above or the script
    // listed too little.
    EXPECT_GT(files, 60);
    for (const auto& [feature, count] : features)
        EXPECT_GT(count, 0) << feature;
}

// The matrix archive of `label`, open, and its file called `name`.
struct MatrixFixture {
    ScopedArchive archive;
    // Points into the static Matrix(), so it outlives the fixture. It stays null when the label or
    // name isn't found; tests assert on it before use.
    const MatrixFile* file = nullptr;
    MatrixFixture(const std::string& label, const std::string& name) {
        for (const MatrixArchive& m : Matrix()) {
            if (m.label != label)
                continue;
            // EXPECT and not ASSERT, because a constructor can't contain the return that ASSERT
            // macros expand to.
            EXPECT_TRUE(SFileOpenArchive(m.path.c_str(), 0, 0, archive.out()));
            for (const MatrixFile& f : m.files)
                if (f.name == name)
                    file = &f;
        }
        EXPECT_NE(file, nullptr) << label << " " << name;
    }
};

TEST(ArchiveRead, ASecondByteOfADecodedSectorComesFromTheCache) {
    MatrixFixture m("sector-tables", "f2.bin");  // 512-byte sectors with checksums
    ASSERT_NE(m.file, nullptr);
    OpenFile file(OpenBlock(m.archive.handle(), m.file->block, m.file->name.c_str()));
    ASSERT_TRUE(file);
    ArchiveFileRecord* backing = GetArchiveFileRecord(m.archive.get());
    // Kept to be put back at the end: the counting layer is destroyed before the file and the
    // archive, which still close through the backing record.
    const System_Dunvex::IOLayer* real = backing->stack;
    CountingLayer counting(real);
    counting.Attach(backing);
    Buffer whole;
    std::uint8_t byte = 0;
    // Bytes 700 and 900 both lie in sector 1, which covers 512 to 1023, so the first read decodes
    // the sector and the second must find it in memory.
    ASSERT_TRUE(ReadAt(file.handle, &byte, 700, 1));
    const int afterFirst = counting.Count(IOOp::kRead);
    EXPECT_EQ(afterFirst, 3);  // the sector table, the checksum table, sector 1
    ASSERT_TRUE(ReadAt(file.handle, &byte, 900, 1));
    EXPECT_EQ(counting.Count(IOOp::kRead), afterFirst);
    // An aligned run to the file end, with its short last sector, is one raw read.
    const std::uint32_t size = static_cast<std::uint32_t>(m.file->size);
    // 1024 is the start of sector 2. Both ends of the read are therefore sector boundaries,
    // counting the file end as one, and the sectors can be fetched together.
    Buffer tail(size - 1024);
    ASSERT_TRUE(ReadAt(file.handle, tail.data(), 1024, static_cast<std::uint32_t>(tail.size())));
    EXPECT_EQ(counting.Count(IOOp::kRead), afterFirst + 1);
    backing->stack = real;
}

TEST(ArchiveRead, SpansMapOntoTheSectorTable) {
    MatrixFixture m("sector-tables", "f2.bin");
    ASSERT_NE(m.file, nullptr);
    ArchiveFileRecord* backing = GetArchiveFileRecord(m.archive.get());
    const System_Dunvex::IOLayer* real = backing->stack;
    // The raw form reads the stored bytes: the sector table comes first.
    OpenFile raw(
        OpenBlock(m.archive.handle(), m.file->block, m.file->name.c_str(), System_Dunvex::kRequestDeltaRaw));
    ASSERT_TRUE(raw);
    // The request asks for the unpacked size, which is more than is stored, so the count that
    // comes back shows the clamp. The bytes read then serve as the reference for the table entries
    // checked below.
    Buffer stored(m.file->size);
    std::uint32_t got = 0;
    ReadAt(raw.handle, stored.data(), 0, static_cast<std::uint32_t>(m.file->size), &got);
    EXPECT_EQ(got, m.file->stored) << "clamped to the stored size";
    OpenFile file(OpenBlock(m.archive.handle(), m.file->block, m.file->name.c_str()));
    ASSERT_TRUE(file);
    CountingLayer counting(real);
    counting.Attach(backing);
    std::uint64_t offset = 0;
    // Five bytes too many, to show that the length is cut to the file before it is mapped.
    std::uint64_t length = m.file->size + 5;
    ASSERT_TRUE(SFileGetPhysicalAddressSpan(file.handle, &offset, &length, 0));
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(length, m.file->stored);
    EXPECT_EQ(counting.Count(IOOp::kRead), 0) << "the whole file needs no table";
    offset = 513;
    // The last byte asked for is 513 + 600 - 1 = 1112, which is in sector 2. The span thus runs
    // from table entry 1, at byte 4, to entry 3, at byte 12, where sector 2 ends.
    length = 600;  // sectors 1 and 2
    ASSERT_TRUE(SFileGetPhysicalAddressSpan(file.handle, &offset, &length, 0));
    EXPECT_EQ(offset, Get32(std::string(stored.begin(), stored.end()), 4));
    EXPECT_EQ(offset + length, Get32(std::string(stored.begin(), stored.end()), 12));
    // A start at the very end is valid and gives an empty span at the end of the stored data.
    offset = m.file->size;
    length = 10;
    ASSERT_TRUE(SFileGetPhysicalAddressSpan(file.handle, &offset, &length, 0));
    EXPECT_EQ(offset, m.file->stored);
    EXPECT_EQ(length, 0u);
    // Must come before the counting layer goes out of scope, since the file and archive are
    // destroyed after it.
    backing->stack = real;

    MatrixFixture single("cipher", "single.bin");
    ASSERT_NE(single.file, nullptr);
    OpenFile unit(OpenBlock(single.archive.handle(), single.file->block, single.file->name.c_str()));
    ASSERT_TRUE(unit);
    // A single unit file has no sectors to choose from, so even ten bytes map onto all of its
    // stored data.
    offset = 5;
    length = 10;
    ASSERT_TRUE(SFileGetPhysicalAddressSpan(unit.handle, &offset, &length, 0));
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(length, single.file->stored);
}

TEST(ArchiveRead, APrefetchSpanNeedsItsTablesLocal) {
    const MatrixArchive* m = nullptr;
    for (const MatrixArchive& a : Matrix())
        if (a.label == "sector-tables")
            m = &a;
    ASSERT_NE(m, nullptr);
    // Taken by position in the list; the assertion on the name catches a change of order in the
    // script.
    const MatrixFile& f = m->files[2];  // f2.bin: 512-byte sectors with a checksum table
    ASSERT_EQ(f.name, "f2.bin");
    zn::test::TempDir dir;
    ASSERT_EQ(std::system(("mkdir '" + dir / "local" + "' '" + dir / "source" + "'").c_str()), 0);
    const std::string bytes = zn::test::ReadFile(m->path);
    ASSERT_TRUE(zn::test::WriteFile(dir / "source/a.dvx", bytes));
    ASSERT_TRUE(zn::test::WriteFile(dir / "local/a.dvx", bytes));
    // Host file position of the file's stored data, which begins with its sector table.
    const std::uint64_t data = m->offset + f.position;
    // Rounded up, so a short last sector counts: 1025 bytes make 3 sectors.
    const std::uint32_t sectors = static_cast<std::uint32_t>((f.size + 511) / 512);
    // Entry n of the table, at byte 4n, is where the last sector ends and the checksum table
    // begins.
    const std::uint32_t checksumAt = Get32(bytes, data + 4 * sectors);
    // Each case below takes away one table only. That works only if the checksum table starts in
    // another 512-byte chunk than both the start and the end of the sector table, which is 4n + 8
    // bytes long.
    ASSERT_NE(data / 512, (data + checksumAt) / 512) << "the two tables share a chunk";
    ASSERT_NE((data + 4 * sectors + 8) / 512, (data + checksumAt) / 512);
    struct Case {
        const char* label;
        std::uint64_t absent;  // a file position made not local
        bool spans;
    };
    for (const Case& c : {Case{"all local", 0, true}, Case{"the sector table absent", data, false},
                          Case{"the checksum table absent", data + checksumAt, false}}) {
        SCOPED_TRACE(c.label);
        zn::test::StreamingStandin standin(dir / "local", dir / "source", 512);
        ScopedArchive archive;
        // The archive's own tables are loaded while everything is still local, so a failure below
        // can only come from the file's tables.
        ASSERT_TRUE(SFileOpenArchive((dir / "local/a.dvx").c_str(), 0, kOpenLoadTables, archive.out()));
        // Zero stands for the case where nothing is taken away.
        if (c.absent != 0)
            standin.SetRangeLocal("a.dvx", c.absent, 1, false);
        OpenFile file(OpenBlock(archive.handle(), f.block, f.name.c_str()));
        ASSERT_TRUE(file);
        std::uint64_t offset = 513;
        std::uint64_t length = 600;
        const std::int32_t depth = TraceDepth();
        EXPECT_EQ(SFileGetPhysicalAddressSpan(file.handle, &offset, &length, 1), c.spans);
        if (!c.spans) {
            EXPECT_TRUE(
                Contains(PostedSince(depth), "87 GetPhysicalAddressSpan - fail to initialize sector table"));
            // Without the prefetch flag the tables are fetched and read.
            EXPECT_TRUE(SFileGetPhysicalAddressSpan(file.handle, &offset, &length, 0));
        }
        // Holds in all cases. Where the prefetch failed, the second call was given the same
        // variables, so the failed call must have left the offset in sector 1.
        EXPECT_EQ(offset, Get32(bytes, data + 4));
    }
}

TEST(ArchiveRead, OffsetsAtAndBeyondTheEnd) {
    MatrixFixture m("v1", "f0.bin");
    ASSERT_NE(m.file, nullptr);
    OpenFile file(OpenBlock(m.archive.handle(), m.file->block, m.file->name.c_str()));
    ASSERT_TRUE(file);
    std::uint8_t byte = 0;
    // Starts at 7 so that the zero expected below must have been written by the call.
    std::uint32_t got = 7;
    // An offset equal to the size is still in range and succeeds with no bytes; one byte further
    // is an error. With 9000 bytes, 9000 passes and 9001 fails.
    EXPECT_TRUE(ReadFileRecordAt(file.record(), &byte, m.file->size, 1, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(file.record()->position, m.file->size);
    const std::int32_t depth = TraceDepth();
    EXPECT_FALSE(ReadFileRecordAt(file.record(), &byte, m.file->size + 1, 1, &got));
    EXPECT_TRUE(Contains(PostedSince(depth), "87 dunvex_read - offset:9001 out of range (0, 9000)"));
    // A read past the end is cut to what the file holds.
    Buffer tail(100);
    EXPECT_TRUE(ReadFileRecordAt(file.record(), tail.data(), m.file->size - 10, 100, &got));
    EXPECT_EQ(got, 10u);
}

TEST(ArchiveRead, FilesWithoutCompressionGetThePlainHandler) {
    // Encryption bits without a compression kind: the stored bytes as they stand.
    MatrixFixture m("v1", "f1.bin");
    ASSERT_NE(m.file, nullptr);
    // Held to the end of the test, since the calls below take the archive itself and not its
    // handle. The file is declared later and so is closed before the lock is released.
    ArchiveLock lock(m.archive.handle());
    // The archive was opened without loading its tables, so they must be in place before a block
    // entry is read.
    ASSERT_TRUE(InitializeTables(lock.archive()));
    FileBlockEntry entry = GetBlockEntry(lock.archive(), m.file->block);
    // Changes the local entry that OpenBlockEntry is given, so no archive has to be built with
    // this flag combination.
    entry.flags |= 0x00010000;
    OpenFile file(OpenBlockEntry(lock.archive(), entry, static_cast<std::int32_t>(m.file->block), "f1.bin"));
    ASSERT_TRUE(file);
    EXPECT_NE(dynamic_cast<System_Dunvex::DunvexReadHandler*>(file.record()->ioHandler), nullptr);
    // A cast to a base class also succeeds for handlers derived from it, so the sector handler has
    // to be ruled out separately.
    EXPECT_EQ(dynamic_cast<System_Dunvex::SectorReadHandler*>(file.record()->ioHandler), nullptr);
    Buffer whole;
    ASSERT_TRUE(ReadWhole(file.handle, &whole));
    EXPECT_EQ(std::string(whole.begin(), whole.end()), "plain");
}

// --- crafted sector data over a memory file ---------------------------------------------------

constexpr std::uint32_t kSector = 512;
constexpr std::uint64_t kPlace = 96;  // where the file's stored data starts
constexpr std::uint32_t kSectoredFlags = kBlockExists | kBlockCompressed | kBlockSectorChecksums;

// Text from a few words, so it compresses well. The same seed gives the same bytes, and the last
// word is cut to reach exactly n.
Buffer Words(std::size_t n, std::uint32_t seed) {
    static const char* kWords[] = {"sector ", "table ", "block ", "stored ", "bytes\n", "of ", "the "};
    std::mt19937 random(seed);
    Buffer out;
    while (out.size() < n) {
        // The 7 must match the number of words in the list above.
        const char* w = kWords[random() % 7];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(n);
    return out;
}

// A sectored file as a writer lays it out, made with the library's own
// compressor; tests then break what they need.
struct Crafted {
    Buffer content;
    std::vector<Buffer> sectors;
    // Entry i is where sector i starts, counted from the start of the stored data. Entry n ends
    // the last sector and starts the checksum block; entry n + 1 ends that block.
    std::vector<std::uint32_t> table;  // n + 2 entries
    Buffer checksums;                  // the checksum block
    // Values before compression, one per sector. Tests change them here and call Pack, which
    // encodes them again.
    std::vector<std::uint32_t> sums;

    // storeAsIs may be shorter than the number of sectors; those it doesn't reach are compressed.
    Crafted(Buffer data, const std::vector<bool>& storeAsIs = {}) : content(std::move(data)) {
        const std::uint16_t zlib = System_SComp::ListEntry(System_SComp::kTypeZlib);
        // Rounded up: 2125 bytes give five sectors, the last holding 77 bytes.
        const std::size_t n = (content.size() + kSector - 1) / kSector;
        for (std::size_t i = 0; i < n; ++i) {
            Buffer plain(content.begin() + i * kSector,
                         content.begin() + std::min(content.size(), (i + 1) * kSector));
            Buffer block(plain.size());
            // Goes in as the room in the block and comes back as the bytes used. The room equals
            // the plain size, so a stored sector is never longer than its content.
            std::uint32_t length = static_cast<std::uint32_t>(block.size());
            bool noCheck = false;
            const bool asIs = i < storeAsIs.size() && storeAsIs[i];
            // With a codec count of 0 the sector is stored as it stands.
            EXPECT_TRUE(System_SComp::Compress(block.data(), &length, &noCheck, plain.data(),
                                               static_cast<std::uint32_t>(plain.size()), asIs ? 0 : 1,
                                               &zlib));
            block.resize(length);
            sectors.push_back(block);
            // Taken over the stored bytes, not the plain ones, and started from 0 instead of the
            // customary 1. A result of 0 is written as all ones because a zero entry means the
            // sector has no checksum.
            std::uint32_t sum = Corvanth::Util::Adler32(block.data(), block.size(), 0);
            sums.push_back(sum == 0 ? 0xFFFFFFFF : sum);
        }
        Pack();
    }

    // Lays the table out again from the sectors and the checksum values.
    void Pack() {
        // Call this after any change to the sectors or sums. Compression can change the length of
        // the checksum block, and the last table entry depends on it.
        const auto n = static_cast<std::uint32_t>(sectors.size());
        // The first sector follows the table itself, so entry 0 is the table's size: for five
        // sectors 4 * 5 + 8 = 28.
        table.assign(1, 4 * n + 8);
        for (const Buffer& s : sectors)
            table.push_back(table.back() + static_cast<std::uint32_t>(s.size()));
        const std::uint16_t zlib = System_SComp::ListEntry(System_SComp::kTypeZlib);
        checksums.assign(4 * n, 0);
        std::uint32_t length = 4 * n;
        bool noCheck = false;
        EXPECT_TRUE(
            System_SComp::Compress(checksums.data(), &length, &noCheck, sums.data(), 4 * n, 1, &zlib));
        checksums.resize(length);
        table.push_back(table.back() + length);
    }

    // Lays the parts out in the order the table describes: table, sectors, checksum block.
    Buffer Stored() const {
        Buffer out(table.size() * 4);
        std::memcpy(out.data(), table.data(), out.size());
        for (const Buffer& s : sectors)
            out.insert(out.end(), s.begin(), s.end());
        out.insert(out.end(), checksums.begin(), checksums.end());
        return out;
    }
};

FileBlockEntry Place(MemoryArchive& archive, const Buffer& stored, std::uint64_t fileSize,
                     std::uint32_t flags = kSectoredFlags) {
    // Replaces everything in the archive, so it holds one file at a time and stored bytes from an
    // earlier call are gone.
    archive.bytes().assign(kPlace, 0);
    archive.bytes().insert(archive.bytes().end(), stored.begin(), stored.end());
    FileBlockEntry entry{};
    entry.position = kPlace;
    entry.storedSize = stored.size();
    entry.fileSize = fileSize;
    entry.flags = flags;
    return entry;
}

TEST(ArchiveRead, ChecksumEntriesZeroAndAllOnesAreHonoured) {
    // Sector 1 is zeros stored as they are: its Adler-32 from 0 is 0, written
    // as all ones. Sector 2 has no checksum.
    Buffer content = Words(kSector, 1);
    content.resize(3 * kSector + 100, 0);
    std::fill(content.begin() + 2 * kSector, content.end(), 'x');
    // Sector 1 must not be compressed, as the checksum covers stored bytes and only raw zeros give
    // 0.
    Crafted crafted(content, {false, true});
    ASSERT_EQ(crafted.sectors[1].size(), kSector);
    ASSERT_EQ(crafted.sums[1], 0xFFFFFFFFu);
    // Sector 2 then has to be accepted unverified, while its neighbours are still checked.
    crafted.sums[2] = 0;
    crafted.Pack();
    MemoryArchive archive(kSector);
    ASSERT_TRUE(archive.ok());
    OpenFile file(archive.Open(Place(archive, crafted.Stored(), content.size()), "crafted.bin"));
    ASSERT_TRUE(file);
    Buffer whole;
    ASSERT_TRUE(ReadWhole(file.handle, &whole));
    EXPECT_EQ(whole, content);
    ExpectPiecesMatch(file.handle, whole, 5, 200);
    auto* handler = dynamic_cast<System_Dunvex::SectorReadHandler*>(file.record()->ioHandler);
    ASSERT_NE(handler, nullptr);
    // Four sectors at four bytes each: 1636 bytes are three full sectors and one of 100 bytes.
    EXPECT_EQ(handler->ChecksumTableExpectedLength(), 16u);
    EXPECT_EQ(handler->ChecksumTablePosition(), crafted.table[4]);
}

struct BadCase {
    const char* label;
    // Breaks the stored bytes; may set the entry's stored size.
    std::function<void(const Crafted&, Buffer& stored, FileBlockEntry& entry)> breakIt;
    // Sector 0 for damage to the tables, since the first read of any sector has to load them;
    // otherwise the one sector that can't be read.
    std::uint32_t brokenSector;
    std::string posted;  // code and text of a message a read of the broken sector posts
};

TEST(ArchiveRead, MalformedSectorDataFailsTheReadCleanly) {
    // 2125 bytes in five sectors, so the table has entries 0 to 6: entry 5 ends the last sector
    // and entry 6 ends the checksum block.
    const Buffer content = Words(4 * kSector + 77, 2);
    const auto size = static_cast<std::uint32_t>(content.size());
    auto setEntry = [](Buffer& stored, std::size_t i, std::uint32_t v) {
        std::memcpy(&stored[4 * i], &v, 4);
    };
    const std::vector<BadCase> cases = {
        {"an entry not above the one before",
         [&](const Crafted& c, Buffer& s, FileBlockEntry&) { setEntry(s, 2, c.table[1]); }, 0,
         "104 ValidateSectorTable - fail to validate 2 "},
        {"an entry beyond the stored size",
         [&](const Crafted&, Buffer& s, FileBlockEntry&) {
             setEntry(s, 5, static_cast<std::uint32_t>(s.size() + 1));
         },
         0, "104 ValidateSectorTable - fail to validate 5 "},
        {"a checksum area longer than n entries",
         [&](const Crafted& c, Buffer& s, FileBlockEntry&) {
             // Five checksums take at most 20 bytes, so 21 is one too many. The data is resized to
             // match, or the check against the stored size would fail first.
             setEntry(s, 6, c.table[5] + 21);
             s.resize(c.table[5] + 21, 0);
         },
         0, "104 InitializeChecksumTable - fail to validate checksum 21 20"},
        {"a checksum block that does not decode",
         [&](const Crafted& c, Buffer& s, FileBlockEntry&) {
             // Ten bytes are fewer than the 20 of plain checksums, so the block is taken as
             // compressed and its first byte selects the codec.
             setEntry(s, 6, c.table[5] + 10);
             s.resize(c.table[5] + 10, 0);
             s[c.table[5]] = 0x77;  // no such codec
         },
         0, "1006 InitializeChecksumTable - fail to decompress checksum 10"},
        {"a wrong sector checksum",
         [&](const Crafted& c, Buffer& s, FileBlockEntry&) { s[c.table[2] + 1] ^= 0x40; }, 2,
         "1006 ProcessSectors - transform error 2,"},
        {"stored bytes beyond their room",
         [&](const Crafted& c, Buffer& s, FileBlockEntry&) {
             // The last sector (77 bytes) claims 300 stored bytes; the table stays valid.
             const std::uint32_t end = c.table[4] + 300;
             s.resize(end, 0);
             // Entries 5 and 6 are set to the same place, which leaves an empty checksum area. The
             // 300 bytes are then refused for exceeding the 77 the last sector may take, not for a
             // checksum.
             setEntry(s, 5, end);
             setEntry(s, 6, end);
         },
         4, "104 ReadAndDecompressData - stored bytes exceed their room"},
        {"a stored range past the end of the backing file",
         [&](const Crafted& c, Buffer& s, FileBlockEntry& e) {
             setEntry(s, 6, c.table[5]);
             // Drops the last ten bytes of sector 4 while the entry keeps the full stored size.
             // The table therefore validates and the failure comes from the read itself.
             s.resize(c.table[5] - 10);
             e.storedSize = c.table[5];
         },
         4, "104 ReadAndDecompressData - PerformRead error"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.label);
        const Crafted crafted(content);
        Buffer stored = crafted.Stored();
        // Receives what a case wants changed in the entry. The real entry can't be passed, because
        // Place builds it from the bytes after they are broken.
        FileBlockEntry changed{};
        c.breakIt(crafted, stored, changed);
        MemoryArchive archive(kSector);
        ASSERT_TRUE(archive.ok());
        FileBlockEntry entry = Place(archive, stored, size);
        if (changed.storedSize != 0)
            entry.storedSize = changed.storedSize;
        OpenFile file(archive.Open(entry, "crafted.bin"));
        ASSERT_TRUE(file);
        // Starts five bytes into the sector, so this read covers part of one sector. The other
        // three read the whole file, from an odd offset to the end, and whole sectors from the
        // broken one on.
        const std::uint32_t broken = c.brokenSector * kSector + 5;
        for (auto [offset, count] : {std::pair<std::uint32_t, std::uint32_t>{broken, 10},
                                     {0, size},
                                     {3, size - 3},
                                     {c.brokenSector * kSector, size - c.brokenSector * kSector}}) {
            // Taken anew for each read, so messages left by the read before can't satisfy the
            // checks.
            const std::int32_t depth = TraceDepth();
            Buffer got;
            EXPECT_FALSE(GuardedRead(file.handle, offset, count, &got)) << offset;
            const std::vector<std::string> posted = PostedSince(depth);
            // Only the small read is sure to meet the expected fault; the longer ones may report
            // it in other words.
            if (offset == broken) {
                EXPECT_TRUE(Contains(posted, c.posted)) << ::testing::PrintToString(posted);
            }
            EXPECT_TRUE(Contains(posted, "87 dunvex_read - fail to repair offset"));
            EXPECT_TRUE(Contains(
                posted,
                "104 'HandleReadDVXFileError' error handler disabled for 'memory.dvx # crafted.bin'."));
        }
    }
}

TEST(ArchiveRead, APlainFileCutShortFailsInsteadOfReturningStaleBytes) {
    const Buffer content = Words(300, 7);
    MemoryArchive archive(kSector);
    FileBlockEntry entry = Place(archive, content, content.size(), kBlockExists);
    // Both sizes claim 350 bytes where the archive holds 300, so the entry agrees with itself and
    // the shortage shows only when the read reaches the end.
    entry.storedSize = entry.fileSize = content.size() + 50;  // the archive ends before the file does
    OpenFile file(archive.Open(entry, "short.bin"));
    ASSERT_TRUE(file);
    const std::int32_t depth = TraceDepth();
    Buffer got;
    EXPECT_FALSE(GuardedRead(file.handle, 0, static_cast<std::uint32_t>(entry.fileSize), &got));
    const std::vector<std::string> posted = PostedSince(depth);
    EXPECT_TRUE(Contains(posted, "104 ReadData - PerformRead error 0 350"));
    EXPECT_TRUE(Contains(posted,
                         "104 'HandleNonStreamableFileError' error handler disabled for "
                         "'memory.dvx # short.bin'."));
    // The same open file still serves what is there: one failed read must not block later ones.
    ASSERT_TRUE(GuardedRead(file.handle, 10, 100, &got));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin() + 10));
}

TEST(ArchiveRead, AFailedTableLoadIsTriedAgainOnTheNextRead) {
    const Buffer content = Words(3 * kSector, 3);
    Crafted crafted(content);
    Buffer stored = crafted.Stored();
    const std::uint32_t good = crafted.table[2];
    // Byte 8 is table entry 2. Making it equal to entry 1 breaks the rule that entries rise, so
    // the table is refused.
    std::memcpy(&stored[8], &crafted.table[1], 4);
    MemoryArchive archive(kSector);
    OpenFile file(archive.Open(Place(archive, stored, content.size()), "again.bin"));
    ASSERT_TRUE(file);
    Buffer whole;
    EXPECT_FALSE(ReadWhole(file.handle, &whole));
    // Repairs the entry under the open file. The second read succeeds only if the refused table
    // was not kept and the failure not remembered.
    std::memcpy(&archive.bytes()[kPlace + 8], &good, 4);
    ASSERT_TRUE(ReadWhole(file.handle, &whole));
    EXPECT_EQ(whole, content);
}

TEST(ArchiveRead, AnImplodeSectorThatExpandsBeyondItsSectorFails) {
    // An implode stream of two sectors' worth, stored as sector 0 of one.
    zn::test::TempDir temp;
    const std::string dir = temp.path();
    std::string source;
    // Stops at 1540 bytes, the first multiple of 7 not below 1536, so the stream expands to more
    // than the 512 bytes the sector may hold.
    while (source.size() < 3 * kSector)
        source += "sector ";
    ASSERT_TRUE(zn::test::WriteFile(dir + "/src", source));
    std::string output;
    ASSERT_TRUE(
        zn::test::RunCommand({"python3", kDunvexTool, "implode", dir + "/src", dir + "/imp"}, false, &output)
            .ExitedWith(0))
        << output;
    const std::string stream = zn::test::ReadFile(dir + "/imp");
    // Keeps the stored side valid, so that only the expanded size can be at fault.
    ASSERT_LT(stream.size(), kSector);
    Buffer stored(12);
    // One sector needs three entries, 12 bytes. The last two are equal, so there is no checksum
    // block and nothing stops the stream before it is decoded.
    const std::uint32_t table[3] = {12, static_cast<std::uint32_t>(12 + stream.size()),
                                    static_cast<std::uint32_t>(12 + stream.size())};
    std::memcpy(stored.data(), table, 12);
    stored.insert(stored.end(), stream.begin(), stream.end());
    MemoryArchive archive(kSector);
    OpenFile file(archive.Open(Place(archive, stored, kSector, kBlockExists | 0x100), "imploded.bin"));
    ASSERT_TRUE(file);
    const std::int32_t depth = TraceDepth();
    Buffer got;
    EXPECT_FALSE(GuardedRead(file.handle, 0, kSector, &got));
    EXPECT_TRUE(Contains(PostedSince(depth), "1006 ProcessSectors - transform error 0, "));
    // A small read has to go through the decoded sector as well, and must not hand out the part
    // that fitted.
    EXPECT_FALSE(GuardedRead(file.handle, 10, 20, &got));
}

TEST(ArchiveRead, SizesBeyond32BitsAreRefusedAtOpen) {
    const Buffer content = Words(2 * kSector, 5);
    Crafted crafted(content);
    MemoryArchive archive(kSector);
    // The low eight bits of the handle select the archive's slot. The reference watches the live
    // count, which a refused open must bring back to its old value.
    const auto& slot = GetArchiveGlobals()->slots[archive.get()->handle & 0xFF];
    const std::int32_t references = slot.references.load();
    // Cut to 32 bits, these sizes would look harmless: 600 for the first file and 1 for the
    // second. A stored size of 0 keeps the one Place set.
    for (auto [fileSize, storedSize] : {std::pair<std::uint64_t, std::uint64_t>{(1ull << 32) + 600, 0},
                                        {content.size(), (1ull << 32) + 1}}) {
        FileBlockEntry entry = Place(archive, crafted.Stored(), content.size());
        entry.fileSize = fileSize;
        if (storedSize != 0)
            entry.storedSize = storedSize;
        const std::int32_t depth = TraceDepth();
        OpenFile file(archive.Open(entry, "huge.bin"));
        EXPECT_FALSE(file);
        EXPECT_TRUE(Contains(PostedSince(depth), "dunvex_read - sizes beyond 32 bits"));
    }
    EXPECT_EQ(slot.references.load(), references) << "no reference left behind";
}

TEST(ArchiveRead, WritersFailUntilTheWritingSideExists) {
    const Buffer content = Words(700, 6);
    Crafted crafted(content);
    MemoryArchive archive(kSector);
    archive.get()->openFlags |= kOpenWrite;
    OpenFile file(archive.Open(Place(archive, crafted.Stored(), content.size()), "w.bin",
                               System_Dunvex::kRequestWrite));
    ASSERT_TRUE(file);
    EXPECT_NE(dynamic_cast<System_Dunvex::SectorReadWriteHandler*>(file.record()->ioHandler), nullptr);
    System_Dunvex::IOParams write = MakeIORequest(IOOp::kWrite, file.record());
    // The request has one buffer pointer for both directions and it isn't const, though a write
    // only takes bytes from it.
    write.buffer = const_cast<std::uint8_t*>(content.data());
    write.count = 10;
    const std::int32_t depth = TraceDepth();
    EXPECT_FALSE(RunIO(file.record(), &write));
    EXPECT_TRUE(Contains(PostedSince(depth), "104 'HandleWriteFileError' error handler disabled"));
    Buffer whole;
    // The refused write must leave both the handler and the stored data usable for reading.
    ASSERT_TRUE(ReadWhole(file.handle, &whole));
    EXPECT_EQ(whole, content);
}

// --- byte flips -----------------------------------------------------------------------------

TEST(ArchiveRead, FlippedStoredBytesNeverCrash) {
    for (const char* label : {"sector-tables", "implode", "cipher"}) {
        SCOPED_TRACE(label);
        const MatrixArchive* m = nullptr;
        for (const MatrixArchive& a : Matrix())
            if (a.label == label)
                m = &a;
        ASSERT_NE(m, nullptr);
        const std::string original = zn::test::ReadFile(m->path);
        for (const MatrixFile& f : m->files) {
            if (!(f.flags & kBlockCompressionMask) || f.name[0] == '(')
                continue;
            for (std::uint32_t seed = 1; seed <= 12; ++seed) {
                // Seeded from the round and the block, so a crash can be repeated from those two
                // numbers.
                std::mt19937 random(seed * 131 + f.block);
                // Declared before the archive, so it is destroyed after it; the archive reads from
                // these bytes until it is closed.
                MemoryBuffer bytes{Buffer(original.begin(), original.end())};
                const int flips = 1 + static_cast<int>(random() % 4);
                for (int i = 0; i < flips; ++i) {
                    // Flips stay within this file's stored bytes. The archive's header and tables
                    // are untouched, which is why opening is still asserted to succeed.
                    const std::uint64_t at = m->offset + f.position + random() % f.stored;
                    // The mask is 1 to 255 and never 0, so each flip changes its byte.
                    bytes.bytes[at] ^= static_cast<std::uint8_t>(1 + random() % 255);
                }
                HSFILE backing = nullptr;
                ASSERT_TRUE(OpenMemoryFile(&backing, &bytes));
                ScopedArchive archive;
                const bool opened = SFileOpenArchiveFromFile(backing, "flipped.dvx", 0, 0, archive.out());
                // The archive has to go on working after the caller's handle is closed. Closing
                // before the assertion also means a failed open leaks nothing.
                CloseHSFile(backing);
                ASSERT_TRUE(opened);
                OpenFile file(OpenBlock(archive.handle(), f.block, f.name.c_str()));
                ASSERT_TRUE(file);
                Buffer whole(f.size);
                // The result is ignored, here and below, because a flip may or may not be noticed.
                // What counts is that nothing crashes and that the guarded reads stay inside their
                // buffer.
                ReadAt(file.handle, whole.data(), 0, static_cast<std::uint32_t>(f.size));
                for (int i = 0; i < 20; ++i) {
                    const std::uint32_t offset = random() % static_cast<std::uint32_t>(f.size);
                    const std::uint32_t length = 1 + random() % static_cast<std::uint32_t>(f.size - offset);
                    Buffer piece;
                    GuardedRead(file.handle, offset, length, &piece);
                }
            }
        }
    }
}

// --- the memory layer -----------------------------------------------------------------------

TEST(MemoryFile, GrowsOnWritesAndReadsZerosWhereNothingWasWritten) {
    HSFILE file = nullptr;
    // Without a buffer from the caller the layer provides its own, which starts at 32768 bytes.
    ASSERT_TRUE(OpenMemoryFile(&file, nullptr));
    EXPECT_EQ(GetHSFileSize(file), 32768);
    System_Dunvex::IOParams write = MakeIORequest(IOOp::kWrite, file->record);
    const char text[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    write.buffer = const_cast<char*>(text);
    // Leaves a gap of 7232 bytes after the old end. The file grows to 40010, and the gap must read
    // as zeros.
    write.offset = 40000;
    write.count = 10;
    ASSERT_TRUE(RunIO(file->record, &write));
    EXPECT_EQ(GetHSFileSize(file), 40010);
    // Filled with 0xEE so that the zeros checked below must come from the read.
    Buffer all(40010, 0xEE);
    ASSERT_TRUE(ReadAt(file, all.data(), 0, 40010));
    EXPECT_TRUE(std::all_of(all.begin(), all.begin() + 40000, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(std::memcmp(all.data() + 40000, text, 10), 0);
    std::uint32_t got = 1;
    EXPECT_TRUE(ReadFileRecordAt(file->record, all.data(), 40010, 5, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(ReadFileRecordAt(file->record, all.data(), 40011, 5, &got));
    // Past 4 GiB, writes and sizes fail and change nothing.
    write.offset = 0xFFFFFFF8;
    // The offset is 8 below 4 GiB and the count is 10, so the write would end 2 bytes past the
    // limit although it starts under it.
    EXPECT_FALSE(RunIO(file->record, &write));
    System_Dunvex::IOParams setSize = MakeIORequest(IOOp::kSetSize, file->record);
    // Shifted as a 64-bit value; a 32-bit int can't hold the result.
    setSize.offset = std::int64_t{1} << 32;
    EXPECT_FALSE(RunIO(file->record, &setSize));
    EXPECT_EQ(GetHSFileSize(file), 40010);
    setSize.offset = 50000;
    ASSERT_TRUE(RunIO(file->record, &setSize));
    Buffer grown(10000, 0xEE);
    ASSERT_TRUE(ReadAt(file, grown.data(), 40000, 10000));
    // The first ten bytes are the digits written at 40000; the rest, up to 50000, was added by the
    // size change.
    EXPECT_TRUE(std::all_of(grown.begin() + 10, grown.end(), [](std::uint8_t b) { return b == 0; }));
    CloseHSFile(file);
}

TEST(MemoryFile, TheCallersBufferIsUsedAndKept) {
    MemoryBuffer buffer{{1, 2, 3}};
    HSFILE file = nullptr;
    ASSERT_TRUE(OpenMemoryFile(&file, &buffer));
    EXPECT_EQ(GetHSFileSize(file), 3);
    System_Dunvex::IOParams write = MakeIORequest(IOOp::kWrite, file->record);
    const std::uint8_t nine = 9;
    write.buffer = const_cast<std::uint8_t*>(&nine);
    // Two bytes past the end of a three-byte buffer: it grows to six, with zeros at indexes 3 and
    // 4.
    write.offset = 5;
    write.count = 1;
    ASSERT_TRUE(RunIO(file->record, &write));
    CloseHSFile(file);
    // Checked after the close, which shows that the writes went into the caller's own vector and
    // that closing leaves it alone.
    EXPECT_EQ(buffer.bytes, (Buffer{1, 2, 3, 0, 0, 9}));
}

}  // namespace
}  // namespace zn::archive_test
