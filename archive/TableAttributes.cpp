// The table-loading steps that open files inside the archive: the per-file
// columns of "(attributes)" and the extended tables built from "(listfile)".
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "archive/FileLookup.h"
#include "archive/FileOpen.h"
#include "archive/HashTable.h"
#include "archive/HetBet.h"
#include "archive/ListfileNames.h"
#include "archive/StreamingSeam.h"
#include "archive/TableLoading.h"

namespace Corvanth::Dunvex {
namespace {

enum AttributeKind : std::uint32_t {
    kAttributeCrc = 0x1,
    kAttributeTime = 0x2,
    kAttributeMd5 = 0x4,
    kAttributeDelta = 0x8,
};

std::uint32_t Read32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Parses the whole "(attributes)" text into the archive's columns.
bool StoreAttributes(DvxArchive* archive, const std::vector<std::uint8_t>& data) {
    // LoadAttributes has made sure of at least 8 bytes, so the flags at offset 4 can be read and
    // size - 8 below cannot wrap.
    const std::uint64_t size = data.size();
    const std::uint64_t n = archive->header.blockEntryCount;
    const std::uint32_t flags = Read32(data.data() + 4);
    std::uint64_t expected = 0;
    if (flags & kAttributeCrc)
        expected += 4 * n;
    if (flags & kAttributeTime)
        expected += 8 * n;
    if (flags & kAttributeMd5)
        expected += 16 * n;
    std::uint64_t deltaBytes = 0;
    if (flags & kAttributeDelta) {
        // The bitmap has one bit for each file but the last, rounded up to bytes: (n - 1 + 7) / 8.
        // For n = 10 that is 9 bits in 2 bytes. When the size does not match that form, 4 bytes a
        // file are counted instead.
        deltaBytes = size == 8 + expected + (n + 6) / 8 ? (n + 6) / 8 : 4 * n;
        expected += deltaBytes;
    }
    archive->attributeKinds |= flags & (kAttributeCrc | kAttributeTime | kAttributeMd5 | kAttributeDelta);
    const bool unknownBits = (flags & ~std::uint32_t{0xF}) != 0;
    // Extra bytes are accepted only with unknown flag bits. With CRC and MD5 for 10 files, 40 +
    // 160 bytes are expected, so without such bits the size must be exactly 208.
    if (size - 8 < expected || (size != expected + 8 && !unknownBits))
        return false;
    // Only rows that have a block are stored, while p still advances by n rows, because the
    // columns in the data are n long.
    const std::uint32_t count =
        std::min<std::uint32_t>(static_cast<std::uint32_t>(n), BlockEntryCount(archive));
    const std::uint8_t* p = data.data() + 8;
    if (flags & kAttributeCrc) {
        for (std::uint32_t i = 0; i < count; ++i)
            SetFileCrc(archive, i, Read32(p + 4 * i));
        p += 4 * n;
    }
    if (flags & kAttributeTime) {
        for (std::uint32_t i = 0; i < count; ++i)
            SetFileTime(archive, i, Read32(p + 8 * i), Read32(p + 8 * i + 4));
        p += 8 * n;
    }
    if (flags & kAttributeMd5) {
        for (std::uint32_t i = 0; i < count; ++i)
            SetFileMd5(archive, i, p + 16 * i);
        p += 16 * n;
    }
    // Bits run from the high end of each byte: file 10 is in byte 1 under mask 0x20.
    if (flags & kAttributeDelta) {
        // The last entry is the attributes file itself, which has no bit.
        for (std::uint32_t i = 0; i + 1 < count && i / 8 < deltaBytes; ++i)
            SetDeltaFlag(archive, i, (p[i / 8] & (0x80 >> (i % 8))) != 0 ? 1 : 0);
    }
    return true;
}

}  // namespace

int IsFileDataLocal(HSFILE file, bool wholeFile) {
    ArchiveFileRecord* record = file != nullptr ? file->record : nullptr;
    if (record == nullptr)
        return 1;
    // A flagged file is judged by name, through the archive it was found in when that is set. The
    // answer can then be -1, so a caller has to compare with 1 and not just test for nonzero.
    if (record->entry.deltaFlag != 0 && !wholeFile && record->archive != nullptr) {
        const ArchiveHandle through = record->foundIn != 0 ? record->foundIn : record->archive->handle;
        return IsArchiveFileLocal(through, record->name);
    }
    if (record->archive != nullptr) {
        const ArchiveHandle owner = record->archive->handle;
        // The storage holds the MD5s of each chunk after it: positions and lengths grow by them.
        return IsRangeLocal(
            GetArchiveFileHandle(record->archive),
            record->archive->archiveOffset + ArchiveToStorageOffset(owner, record->entry.position),
            ArchiveToStorageOffset(owner, record->entry.storedSize));
    }
    return IsRangeLocal(record->fileHandle, record->entry.position, record->entry.storedSize);
}

bool LoadAttributes(DvxArchive* archive, bool checkLocality) {
    const std::uint8_t zeroLocale[24] = {};
    HSFILE file = nullptr;
    if (SFileOpenFileEx(archive->handle, kAttributesName, zeroLocale, kLookupIgnoreCounts, &file, nullptr,
                        -1) == kFileOpenFailed) {
        // A missing or deleted attributes file is no error, and the archive simply has no such
        // columns. With a different lookup result the failed open counts as a failed load.
        const int kind = GetFileBlockEntry(archive->handle, kAttributesName, nullptr, kLookupIgnoreCounts,
                                           nullptr, nullptr, nullptr, nullptr, -1);
        return kind == kLookupNotFound || kind == kLookupDeleted;
    }
    const std::int64_t size = GetHSFileSize(file);
    const std::uint64_t n = archive->header.blockEntryCount;
    // Caps the buffer at 512 bytes a block before it is allocated; the known columns need at most
    // 4 + 8 + 16 + 4 = 32 a block.
    bool ok = size >= 8 && static_cast<std::uint64_t>(size) <= 512 * n + 8 &&
              (!checkLocality || IsFileDataLocal(file, false) == 1);
    std::vector<std::uint8_t> data;
    if (ok) {
        data.resize(static_cast<std::size_t>(size));
        std::uint32_t got = 0;
        ok = SFileReadFile(file, data.data(), static_cast<std::uint32_t>(size), &got) && got == data.size();
    }
    SFileCloseFile(file);
    if (!ok || !StoreAttributes(archive, data))
        return false;
    // Reached only once the columns are stored; a failed load leaves the marks alone.
    for (std::uint32_t i = 0, count = BlockEntryCount(archive); i < count; ++i)
        SetSignatureMark(archive, i, 0);
    return true;
}

// LoadClassicTables runs this through g_hooks once the classic tables are in memory, for opens
// that ask for extended tables and not for writing.
void BuildExtendedTablesFromListfile(DvxArchive* archive) {
    BuildBetTable(archive, true);
    BuildHetTable(archive, nullptr, 0, true);
}

}  // namespace Corvanth::Dunvex
